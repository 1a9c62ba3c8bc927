/*
 * Moves a fixed set of frame buffers between a free stack, a first-in first-out ready queue and
 * the callers they are lent to. The list owns every node throughout; the stack and the queue only
 * link them through next. The capture thread calls appendReady and then signalReady, while takers
 * lower ready_count before they pop, so a count taken always has a queued node behind it. The list
 * and the pool each have a mutex, and neither is held while the other is taken.
 */
#include "core/frame_pool.hpp"

#include <chrono>

namespace Kelvora {

void FrameNodeList::addNode(std::unique_ptr<KelvoraFrameBuffer> buffer) {
    auto node = std::make_unique<LinkNode>();
    node->buffer = std::move(buffer);
    std::lock_guard<std::mutex> lock(mutex);
    node->next = free_head;
    free_head = node.get();
    all_nodes.push_back(std::move(node));
}

// The caller must already hold the mutex; taking it again here would deadlock.
bool FrameNodeList::onFreeStackLocked(const LinkNode* node) const {
    for (const LinkNode* n = free_head; n; n = n->next)
        if (n == node) return true;
    return false;
}

// Refuses a foreign node or one already free: pushing the stack's head twice would link it to
// itself. On success the caller's pointer is cleared, so it cannot go on using the node.
int FrameNodeList::pushFree(LinkNode*& node) {
    std::lock_guard<std::mutex> lock(mutex);
    bool owned = false;
    for (const auto& n : all_nodes) owned = owned || n.get() == node;
    if (!owned || onFreeStackLocked(node)) return KelvoraUnkownError;
    node->next = free_head;
    free_head = node;
    node = nullptr;
    return KelvoraSuccess;
}

// Takes no lock, because the pool adds its nodes while it is being constructed; adding any later
// would race with this walk.
LinkNode* FrameNodeList::findNode(const KelvoraFrameBuffer* buffer) const {
    for (const auto& n : all_nodes)
        if (n->buffer.get() == buffer) return n.get();
    return nullptr;
}

LinkNode* FrameNodeList::popFree() {
    std::lock_guard<std::mutex> lock(mutex);
    LinkNode* node = free_head;
    if (node) {
        free_head = node->next;
        node->next = nullptr;
    }
    return node;
}

void FrameNodeList::appendReady(LinkNode* node) {
    std::lock_guard<std::mutex> lock(mutex);
    node->next = nullptr;
    if (ready_tail)
        ready_tail->next = node;
    else
        ready_head = node;
    ready_tail = node;
}

LinkNode* FrameNodeList::takeReadyLocked(bool lend) {
    LinkNode* node = ready_head;
    if (node) {
        ready_head = node->next;
        // Without this, the next appendReady would link its node behind one that has left the
        // queue, and ready_head would stay null.
        if (!ready_head) ready_tail = nullptr;
        node->next = nullptr;
        node->lent = lend;
    }
    return node;
}

LinkNode* FrameNodeList::popReady() {
    std::lock_guard<std::mutex> lock(mutex);
    return takeReadyLocked(false);
}

LinkNode* FrameNodeList::popReadyForCaller() {
    std::lock_guard<std::mutex> lock(mutex);
    return takeReadyLocked(true);
}

int FrameNodeList::releaseLent(LinkNode* node) {
    std::lock_guard<std::mutex> lock(mutex);
    bool owned = false;
    for (const auto& n : all_nodes) owned = owned || n.get() == node;
    // Ownership is tested first, so a foreign pointer is never dereferenced. Clearing lent below
    // makes a second release of the same frame fail.
    if (!owned || !node->lent || onFreeStackLocked(node)) return KelvoraUnkownError;
    node->lent = false;
    node->next = free_head;
    free_head = node;
    return KelvoraSuccess;
}

FramePool::FramePool(const CameraInfo& info, const FrameSize& frame_size) {
    // setOutputType has already multiplied height by the frames per capture: 240 x 180 with four
    // frames arrives as 240 x 720 and needs 345600 bytes.
    const uint32_t cache_bytes = 2u * info.height * info.width;
    cache = std::make_unique<CacheData>(info.width, 2u * info.height, cache_bytes);
    const auto w = static_cast<uint32_t>(frame_size.width);
    const auto h = static_cast<uint32_t>(frame_size.height);
    if (info.type == FrameType::RAW) {
        nodes = std::make_unique<FrameNodeList>();
        for (int i = 0; i < buffer_count; ++i) nodes->addNode(std::make_unique<RawData>(w, h));
    } else if (info.type == FrameType::DEPTH) {
        nodes = std::make_unique<FrameNodeList>();
        for (int i = 0; i < buffer_count; ++i) nodes->addNode(std::make_unique<DepthData>(w, h));
    }
    size = frame_size;
}

FramePool::~FramePool() = default;

void FramePool::signalReady() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (ready_count > ready_cap) return;
        ++ready_count;
    }
    // Notified after the unlock, so a woken caller does not block at once on
    // the mutex this thread still holds. The pool outlives every waiter (they
    // leave before it is freed), so the condition variable is still there.
    ready_cond.notify_all();
}

LinkNode* FramePool::claimReady(int64_t timeout_ms) {
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Only callers already waiting see the epoch change; one that arrives after wakeWaiters
        // waits as usual.
        const uint64_t epoch = wake_epoch;
        const auto woken = [&] { return ready_count > 0 || closed || wake_epoch != epoch; };
        ++waiting;
        // A poll (time-out 0) only looks: a timed wait on a deadline already
        // passed would still cost a trip through the kernel's timers.
        if (timeout_ms < 0) {
            ready_cond.wait(lock, woken);
        } else if (timeout_ms > 0) {
            auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
            ready_cond.wait_until(lock, deadline, woken);
        }
        --waiting;
        // A closed pool gives null even with frames queued, whereas a caller woken by wakeWaiters
        // still gets a frame if one is ready.
        if (closed || ready_count <= 0) return nullptr;
        --ready_count;
    }
    return nodes ? nodes->popReadyForCaller() : nullptr;
}

void FramePool::wakeWaiters() {
    std::lock_guard<std::mutex> lock(mutex);
    ++wake_epoch;
    ready_cond.notify_all();
}

// Unlike wakeWaiters this is permanent: later claims return null at once too.
void FramePool::close() {
    std::lock_guard<std::mutex> lock(mutex);
    closed = true;
    ready_cond.notify_all();
}

// Competes with callers for the same count, so a frame goes to one side only. The node comes back
// not lent, and null means that no frame was queued within the wait, as when callers hold every
// buffer.
LinkNode* FramePool::reclaimOldest(std::chrono::milliseconds wait) {
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!ready_cond.wait_for(lock, wait, [this] { return ready_count > 0; })) return nullptr;
        --ready_count;
    }
    return nodes ? nodes->popReady() : nullptr;
}

}  // namespace Kelvora
