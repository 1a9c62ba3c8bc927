#include "virtual/board/queue_claim.hpp"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace Kelvora::Virtual {

namespace {

// A socket bound to the abstract name `name` (sun_path begins with NUL), or
// -errno: -EADDRINUSE when another socket holds the name.
int bindAbstract(const std::string& name) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The leading NUL puts the name in the abstract namespace; longer names
    // are cut, which only makes two very long names share a claim.
    const size_t length = std::min(name.size(), sizeof addr.sun_path - 1);
    std::memcpy(addr.sun_path + 1, name.data(), length);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), size) != 0) {
        const int err = errno;
        ::close(fd);
        return -err;
    }
    return fd;
}

// The live claims of this process, for a child to drop after fork(). The
// lock is held across fork() itself, so the child finds the set whole.
std::mutex g_claims_mutex;
std::set<int*>* g_claims = nullptr;  // the claims' descriptors; never destroyed

void lockClaims() {
    g_claims_mutex.lock();
}
void unlockClaims() {
    g_claims_mutex.unlock();
}

}  // namespace

void QueueClaim::dropInheritedClaims() {
    for (int* fd : *g_claims) {
        ::close(*fd);
        *fd = -1;
    }
    g_claims_mutex.unlock();
}

QueueClaim::QueueClaim(int fd) : fd_(fd) {
    static const bool registered = [] {
        g_claims = new std::set<int*>;
        return pthread_atfork(lockClaims, unlockClaims, dropInheritedClaims) == 0;
    }();
    (void)registered;
    std::lock_guard<std::mutex> lock(g_claims_mutex);
    g_claims->insert(&fd_);
}

std::unique_ptr<QueueClaim> QueueClaim::take(const std::string& name) {
    const int fd = bindAbstract(name);
    // Without sockets (a sandbox) the claim cannot be kept and the node
    // behaves as a program's own, as before.
    if (fd == -EADDRINUSE) return nullptr;
    return std::unique_ptr<QueueClaim>(new QueueClaim(fd));
}

bool QueueClaim::heldElsewhere(const std::string& name) {
    const int fd = bindAbstract(name);
    if (fd >= 0) ::close(fd);
    return fd == -EADDRINUSE;
}

QueueClaim::~QueueClaim() {
    std::lock_guard<std::mutex> lock(g_claims_mutex);
    g_claims->erase(&fd_);
    if (fd_ >= 0) ::close(fd_);
}

std::string virtualQueueScope() {
    const char* machine = std::getenv("KELVORA_VIRTUAL_MACHINE");
    return "kelvora-virtual-camera/" + std::to_string(::getuid()) + "/" + (machine ? machine : "") +
           "/";
}

}  // namespace Kelvora::Virtual
