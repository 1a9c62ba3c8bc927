/*
 * Passes each requested fault on to the object that will act it out: a failing call goes to the
 * board itself, stream faults go to its video node.
 */
#include "virtual/board/requested_faults.hpp"

#include <chrono>

#include "virtual/board/failable_requests.hpp"
#include "virtual/board/virtual_video_node.hpp"

namespace Kelvora::Virtual {

namespace {

SeamCall seamCallOf(FailableRequest::Kind kind) {
    switch (kind) {
        case FailableRequest::Open: return SeamCall::Open;
        case FailableRequest::Poll: return SeamCall::Poll;
        case FailableRequest::Mmap: return SeamCall::Mmap;
        case FailableRequest::Ioctl: return SeamCall::Ioctl;
    }
    // Reached only if `kind` holds a value that the switch does not list.
    return SeamCall::Any;
}

}  // namespace

void applyRequestedFaults(const RequestedFaults& faults, VirtualBoard& board) {
    // There is no break, so every row with the requested name is armed; a name that matches no row
    // arms nothing and reports nothing.
    for (const FailableRequest& r : kFailableRequests)
        if (faults.fail_request == r.name)
            board.failCall(seamCallOf(r.kind), static_cast<uint64_t>(faults.fail_nth),
                           faults.fail_errno, r.ioctl);
    // Fetched after the loop, so a board without a video node still gets its failing call.
    VirtualVideoNode* node = board.videoNode();
    if (!node) return;
    // Zero or less leaves a fault off; the test also keeps a negative count from wrapping to a
    // huge one in the unsigned cast, -1 becoming 2^64 - 1.
    if (faults.stall_after > 0)
        node->stallAfter(static_cast<uint64_t>(faults.stall_after),
                         std::chrono::milliseconds(faults.stall_ms));
    if (faults.queue_error_after > 0)
        node->queueErrorAfter(static_cast<uint64_t>(faults.queue_error_after));
    if (faults.error_frame > 0) node->flagErrorFrames(static_cast<uint64_t>(faults.error_frame));
    // Only the first argument comes from the request; the other two are fixed.
    if (faults.short_frame > 0)
        node->shortenFrames(static_cast<uint64_t>(faults.short_frame), 1,
                            VirtualVideoNode::kHalfFrame);
}

}  // namespace Kelvora::Virtual
