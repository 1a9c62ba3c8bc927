/*
 * Routes system calls either to the seam behind or to scripted maps, after checking the injected
 * errors. Descriptors are tracked by path from open() to close(), and calls that take one answer
 * -EBADF when it is not in that table. An ioctl meets an injected failure first, then a hook, then
 * the seam behind. One recursive mutex guards the state; ioctl() and poll() release it before they
 * run a test's handler or the seam behind.
 */
#include "fake_seam.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace KelvoraTest {

using Lock = std::lock_guard<std::recursive_mutex>;

FakeSeam::FakeSeam(std::shared_ptr<Kelvora::SystemSeam> behind) : behind_(std::move(behind)) {}

// ------------------------------------------------------------ injection

void FakeSeam::failOpen(const std::string& path, int err) {
    Lock lock(mutex_);
    open_errors_[path] = err;
}

void FakeSeam::failIoctl(unsigned long request, int err, int times) {
    Lock lock(mutex_);
    // Replaces what is left of an earlier failure for this request; the counts do not add up.
    failures_[request] = Failure{err, times};
}

void FakeSeam::onIoctl(unsigned long request, Handler handler) {
    // An empty handler must become an empty hook here. Wrapped in the lambda below it would count
    // as set, and calling it would throw std::bad_function_call.
    if (!handler) return onIoctl(request, Hook());
    onIoctl(request, [handler = std::move(handler)](const std::string& path, void* arg,
                                                    const Next&) { return handler(path, arg); });
}

void FakeSeam::onIoctl(unsigned long request, Hook hook) {
    Lock lock(mutex_);
    if (hook)
        hooks_[request] = std::move(hook);
    else
        hooks_.erase(request);
}

void FakeSeam::onPoll(std::function<int(const std::string&, int)> handler) {
    Lock lock(mutex_);
    poll_handler_ = std::move(handler);
}

// ------------------------------------------------------------ scripting

void FakeSeam::addFile(const std::string& path, std::string content) {
    Lock lock(mutex_);
    files_[path] = std::move(content);
}

void FakeSeam::addDirectory(const std::string& path, std::vector<std::string> names) {
    Lock lock(mutex_);
    dirs_[path] = std::move(names);
}

void FakeSeam::addSymlink(const std::string& path, std::string target) {
    Lock lock(mutex_);
    links_[path] = std::move(target);
}

void FakeSeam::addNode(const std::string& path, mode_t mode, dev_t rdev) {
    Lock lock(mutex_);
    nodes_[path] = Node{mode, rdev};
}

uint8_t* FakeSeam::memoryAt(int64_t offset, size_t length) {
    Lock lock(mutex_);
    std::vector<uint8_t>& mem = memory_[offset];
    // Only grows: a shorter request keeps the existing bytes, and added bytes are zero. Growing
    // may move the buffer, so ask for the largest length before keeping a pointer.
    if (mem.size() < length) mem.resize(length);
    return mem.data();
}

// ------------------------------------------------------------ inspection

std::vector<FakeSeam::Call> FakeSeam::calls() const {
    Lock lock(mutex_);
    return calls_;
}

int FakeSeam::countCalls(unsigned long request) const {
    Lock lock(mutex_);
    return static_cast<int>(std::count_if(calls_.begin(), calls_.end(),
                                          [&](const Call& c) { return c.request == request; }));
}

std::vector<std::string> FakeSeam::opened() const {
    Lock lock(mutex_);
    return opened_;
}

int FakeSeam::openDescriptors() const {
    Lock lock(mutex_);
    return static_cast<int>(fds_.size());
}

int FakeSeam::activeMappings() const {
    Lock lock(mutex_);
    return static_cast<int>(mappings_.size());
}

uint8_t* FakeSeam::mappingAt(int64_t offset) const {
    Lock lock(mutex_);
    // Mappings are keyed by address, so finding one by offset takes a scan.
    for (const auto& [addr, mapping] : mappings_)
        if (mapping.offset == offset) return static_cast<uint8_t*>(addr);
    return nullptr;
}

std::vector<int> FakeSeam::pollTimeouts() const {
    Lock lock(mutex_);
    return poll_timeouts_;
}

// ------------------------------------------------------------ the seam

int FakeSeam::open(const char* path, int flags) {
    Lock lock(mutex_);
    auto err = open_errors_.find(path);
    // Unlike an ioctl failure this has no count: each later open of the path fails too, and none
    // is listed in `opened_`.
    if (err != open_errors_.end()) return -err->second;
    int fd;
    if (behind_) {
        fd = behind_->open(path, flags);
        if (fd < 0) return fd;
    } else {
        if (!nodes_.count(path)) return -ENOENT;
        // Scripted descriptors are not reused: after 100 is closed the next open gives 101, so a
        // stale 100 still gets -EBADF.
        fd = next_fd_++;
    }
    fds_[fd] = path;
    opened_.push_back(path);
    return fd;
}

int FakeSeam::close(int fd) {
    Lock lock(mutex_);
    // The entry goes before the seam behind is asked, so a second close gets -EBADF whatever the
    // first one returned.
    if (!fds_.erase(fd)) return -EBADF;
    return behind_ ? behind_->close(fd) : 0;
}

int FakeSeam::ioctl(int fd, unsigned long request, void* arg) {
    // Both are copied out under the lock, so the hook runs unlocked and stays valid even if it
    // replaces itself through onIoctl().
    Hook hook;
    std::string path;
    {
        Lock lock(mutex_);
        auto it = fds_.find(fd);
        if (it == fds_.end()) return -EBADF;
        path = it->second;
        // Recorded before the failure check, so countCalls() includes requests that were made to
        // fail.
        calls_.push_back(Call{path, request});
        auto fail = failures_.find(request);
        if (fail != failures_.end() && fail->second.times > 0) {
            // With `times` 2, two calls fail and the third goes on to the hook; the spent entry
            // stays at 0.
            --fail->second.times;
            return -fail->second.err;
        }
        auto h = hooks_.find(request);
        if (h != hooks_.end()) hook = h->second;
    }
    // A hook may call this several times or not at all; it adds nothing to `calls_` and uses up no
    // injected failure.
    const Next next = [this, fd, request](void* a) {
        return behind_ ? behind_->ioctl(fd, request, a) : -ENOTTY;
    };
    return hook ? hook(path, arg, next) : next(arg);
}

int FakeSeam::mmap(void** addr, size_t length, int prot, int flags, int fd, int64_t offset) {
    Lock lock(mutex_);
    if (!fds_.count(fd)) return -EBADF;
    void* p = nullptr;
    if (behind_) {
        const int rc = behind_->mmap(&p, length, prot, flags, fd, offset);
        if (rc < 0) return rc;
    } else {
        // memoryAt() locks the mutex again, which works because it is recursive.
        p = memoryAt(offset, length);
        if (mappings_.count(p)) return -EEXIST;
    }
    mappings_[p] = Mapping{length, offset};
    *addr = p;
    return 0;
}

int FakeSeam::munmap(void* addr, size_t length) {
    Lock lock(mutex_);
    auto it = mappings_.find(addr);
    // Only a whole mapping can be released: unmapping 4096 bytes of an 8192-byte one gives -EINVAL
    // and leaves it live.
    if (it == mappings_.end() || it->second.length != length) return -EINVAL;
    mappings_.erase(it);
    return behind_ ? behind_->munmap(addr, length) : 0;
}

int FakeSeam::fstat(int fd, struct stat* st) {
    Lock lock(mutex_);
    auto it = fds_.find(fd);
    if (it == fds_.end()) return -EBADF;
    if (behind_) return behind_->fstat(fd, st);
    // at() finds the node because, with no seam behind, open() accepts only paths in `nodes_`, and
    // nodes are not removed.
    const Node& node = nodes_.at(it->second);
    *st = {};
    st->st_mode = node.mode;
    st->st_rdev = node.rdev;
    return 0;
}

int FakeSeam::readlink(const char* path, char* buf, size_t size) {
    Lock lock(mutex_);
    if (behind_) return behind_->readlink(path, buf, size);
    auto it = links_.find(path);
    if (it == links_.end()) return -ENOENT;
    // As with readlink(2), a long target is cut and no terminator is added: 12 characters into 8
    // bytes returns 8.
    const size_t n = std::min(size, it->second.size());
    std::memcpy(buf, it->second.data(), n);
    return static_cast<int>(n);
}

int FakeSeam::listDirectory(const char* path, std::vector<std::string>& names) {
    Lock lock(mutex_);
    if (behind_) return behind_->listDirectory(path, names);
    auto it = dirs_.find(path);
    if (it == dirs_.end()) return -ENOENT;
    names = it->second;
    return 0;
}

int FakeSeam::readFile(const char* path, std::string& out, size_t max_bytes, bool* opened) {
    Lock lock(mutex_);
    if (opened) *opened = false;
    auto err = open_errors_.find(path);
    if (err != open_errors_.end()) return -err->second;
    if (behind_) return behind_->readFile(path, out, max_bytes, opened);
    auto it = files_.find(path);
    if (it == files_.end()) return -ENOENT;
    out = it->second.substr(0, max_bytes);
    return 0;
}

int FakeSeam::poll(int fd, short events, int timeout_ms) {
    std::function<int(const std::string&, int)> handler;
    std::string path;
    {
        Lock lock(mutex_);
        auto it = fds_.find(fd);
        if (it == fds_.end()) return -EBADF;
        path = it->second;
        poll_timeouts_.push_back(timeout_ms);
        // Copied so that a handler that blocks does not hold the lock and stall other threads'
        // calls.
        handler = poll_handler_;
    }
    if (handler) return handler(path, timeout_ms);
    return behind_ ? behind_->poll(fd, events, timeout_ms) : 1;
}

}  // namespace KelvoraTest
