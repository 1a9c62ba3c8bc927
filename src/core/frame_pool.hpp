// The frame pool between the capture thread and the caller: three frame
// buffers on a free stack and a ready queue, a count of ready frames, and the
// cache buffer every raw capture is read into. Allocated once per stream
// type; nothing here allocates while frames flow.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "KelvoraTOFCamera.hpp"

namespace Kelvora {

struct LinkNode {
    LinkNode* next = nullptr;
    std::unique_ptr<KelvoraFrameBuffer> buffer;
    // True while a caller holds the node (from requestFrame to releaseFrame);
    // guarded by the list's mutex. It lets a release of a buffer the caller
    // does not hold be refused instead of linking one node into two lists.
    bool lent = false;
};

// The nodes and their two lists. The mutex guards free_head, ready_head,
// ready_tail and every node's next link; all_nodes never changes after
// construction.
class FrameNodeList {
public:
    FrameNodeList() = default;
    FrameNodeList(const FrameNodeList&) = delete;
    FrameNodeList& operator=(const FrameNodeList&) = delete;

    // Builds a node around `buffer` and pushes it on the free stack.
    void addNode(std::unique_ptr<KelvoraFrameBuffer> buffer);

    // Returns a node to the free stack and clears the caller's pointer: 0, or
    // -1 when the node is not one of this list's or is already on the free
    // stack (a second release would link it to itself).
    int pushFree(LinkNode*& node);
    // The node whose buffer is that pointer, or null. Pointers are compared;
    // the buffer is never touched.
    LinkNode* findNode(const KelvoraFrameBuffer* buffer) const;

    LinkNode* popFree();
    void appendReady(LinkNode* node);
    LinkNode* popReady();
    // Pops the oldest ready node for a caller and marks it lent.
    LinkNode* popReadyForCaller();
    // Returns a lent node to the free stack: 0, or -1 when the node is not
    // this list's or is not lent (released twice, or never handed out).
    int releaseLent(LinkNode* node);

    LinkNode* free_head = nullptr;
    LinkNode* ready_head = nullptr;
    LinkNode* ready_tail = nullptr;
    std::vector<std::unique_ptr<LinkNode>> all_nodes;
    mutable std::mutex mutex;

private:
    bool onFreeStackLocked(const LinkNode* node) const;
    LinkNode* takeReadyLocked(bool lend);
};

class FramePool {
public:
    // `info` carries the height already multiplied by frames_per_capture and
    // the output type in `type`.
    FramePool(const CameraInfo& info, const FrameSize& size);
    ~FramePool();
    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;

    // After a node was appended to the ready queue: counts it and wakes the
    // waiters, unless the count is already past the cap.
    void signalReady();
    // Waits until a ready frame can be claimed for a caller; a negative
    // timeout waits without limit. Returns the claimed node, marked lent, or
    // null on time-out, when woken by wakeWaiters with no frame ready, or
    // once the pool is closed.
    LinkNode* claimReady(int64_t timeout_ms);
    // The stream ended (stop, close): every caller waiting now returns null
    // unless a frame is ready. Later calls wait as usual.
    void wakeWaiters();
    // The pool is about to be freed or replaced: every waiter returns null
    // at once, and so does every later claim.
    void close();
    // Waits at most `wait` for a ready frame to reclaim for the capture
    // thread; null when none became ready.
    LinkNode* reclaimOldest(std::chrono::milliseconds wait);

    FrameSize size;
    std::unique_ptr<FrameNodeList> nodes;
    std::unique_ptr<CacheData> cache;
    uint8_t buffer_count = kFrameBuffers;
    std::mutex mutex;
    std::condition_variable ready_cond;
    int32_t ready_count = 0;
    int32_t ready_cap = 3;
    // Guarded by `mutex`, like ready_count: wakeWaiters bumps the epoch a
    // waiter took when it began; close is final.
    uint64_t wake_epoch = 0;
    bool closed = false;
    // Callers blocked in claimReady now (guarded by `mutex`).
    int32_t waiting = 0;
};

}  // namespace Kelvora
