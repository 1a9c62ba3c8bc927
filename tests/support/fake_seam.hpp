// A recording system seam for tests, with error injection. It either sits in
// front of another seam (a virtual board, which describes the devices) and
// passes every call on, or, without one, serves a few scripted files, nodes
// and ioctl handlers for code that needs no board (the i2c-dev helpers).
// Every call is recorded so a test can check what reached the "kernel".
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/system_seam.hpp"

namespace KelvoraTest {

class FakeSeam : public Kelvora::SystemSeam {
public:
    // The request as the seam behind would carry it out: its result or -errno.
    using Next = std::function<int(void* arg)>;
    // An ioctl handler: the path of the descriptor's node and the argument;
    // returns the request's result or -errno.
    using Handler = std::function<int(const std::string& path, void* arg)>;
    // A handler that may pass the request on (`next`) and change what goes
    // in or comes back.
    using Hook = std::function<int(const std::string& path, void* arg, const Next& next)>;

    struct Call {
        std::string path;
        unsigned long request;
    };

    // Without `behind`, only what is scripted below exists.
    explicit FakeSeam(std::shared_ptr<Kelvora::SystemSeam> behind = nullptr);

    // ---- error injection
    // open(path) and readFile(path) fail with -err.
    void failOpen(const std::string& path, int err);
    // The next `times` calls of `request` fail with -err before any handler.
    void failIoctl(unsigned long request, int err, int times = 1);
    // Takes `request` over (null: passes it on again).
    void onIoctl(unsigned long request, Handler handler);
    void onIoctl(unsigned long request, Hook hook);
    // Answers poll() instead of the seam behind (null: passes it on again);
    // without either, every descriptor is ready at once.
    void onPoll(std::function<int(const std::string& path, int timeout_ms)> handler);

    // ---- scripting, without a seam behind
    void addFile(const std::string& path, std::string content);
    void addDirectory(const std::string& path, std::vector<std::string> names);
    void addSymlink(const std::string& path, std::string target);
    // A node open() accepts; fstat reports `mode` and `rdev`.
    void addNode(const std::string& path, mode_t mode = S_IFCHR, dev_t rdev = 0);
    // Memory the mapping at `offset` hands out, grown to `length` bytes.
    uint8_t* memoryAt(int64_t offset, size_t length);

    // ---- inspection
    std::vector<Call> calls() const;
    int countCalls(unsigned long request) const;
    // Paths opened, in order, successful opens only.
    std::vector<std::string> opened() const;
    int openDescriptors() const;
    int activeMappings() const;
    // The address of the live mapping made at `offset`, or null.
    uint8_t* mappingAt(int64_t offset) const;
    std::vector<int> pollTimeouts() const;

    // ---- SystemSeam
    int open(const char* path, int flags) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    int mmap(void** addr, size_t length, int prot, int flags, int fd, int64_t offset) override;
    int munmap(void* addr, size_t length) override;
    int fstat(int fd, struct stat* st) override;
    int readlink(const char* path, char* buf, size_t size) override;
    int listDirectory(const char* path, std::vector<std::string>& names) override;
    using SystemSeam::readFile;
    int readFile(const char* path, std::string& out, size_t max_bytes, bool* opened) override;
    int poll(int fd, short events, int timeout_ms) override;

private:
    struct Node {
        mode_t mode;
        dev_t rdev;
    };
    struct Failure {
        int err;
        int times;
    };
    struct Mapping {
        size_t length;
        int64_t offset;
    };

    const std::shared_ptr<Kelvora::SystemSeam> behind_;
    mutable std::recursive_mutex mutex_;
    std::map<std::string, std::string> files_;
    std::map<std::string, std::vector<std::string>> dirs_;
    std::map<std::string, std::string> links_;
    std::map<std::string, Node> nodes_;
    std::map<std::string, int> open_errors_;
    std::map<unsigned long, Hook> hooks_;
    std::map<unsigned long, Failure> failures_;
    std::function<int(const std::string&, int)> poll_handler_;
    std::map<int, std::string> fds_;
    int next_fd_ = 100;
    std::map<int64_t, std::vector<uint8_t>> memory_;
    std::map<void*, Mapping> mappings_;
    std::vector<Call> calls_;
    std::vector<std::string> opened_;
    std::vector<int> poll_timeouts_;
};

}  // namespace KelvoraTest
