// A minimal seam that serves files from memory and refuses everything else;
// enough for code that only reads files (board detection).
#pragma once

#include <cerrno>
#include <map>
#include <string>

#include "platform/system_seam.hpp"

namespace Kelvora::Testing {

// Looks paths up in a map that the test fills and answers the other system calls with a fixed
// -errno. As open() always fails, no descriptor is ever handed out, and the calls that take one
// refuse without looking at it.
class MemoryFileSeam : public SystemSeam {
public:
    // Paths match by exact text. There is no lock, so fill it before other threads read.
    std::map<std::string, std::string> files;

    int open(const char*, int) override { return -ENOENT; }
    int close(int) override { return -EBADF; }
    int ioctl(int, unsigned long, void*) override { return -ENOTTY; }
    int mmap(void**, size_t, int, int, int, int64_t) override { return -ENODEV; }
    int munmap(void*, size_t) override { return -EINVAL; }
    int fstat(int, struct stat*) override { return -EBADF; }
    int readlink(const char*, char*, size_t) override { return -ENOENT; }
    int listDirectory(const char*, std::vector<std::string>&) override { return -ENOENT; }
    using SystemSeam::readFile;
    int readFile(const char* path, std::string& out, size_t max_bytes, bool* opened) override {
        if (opened) *opened = false;
        auto it = files.find(path);
        if (it == files.end()) return -ENOENT;
        // Longer content is cut without an error: 10 bytes with `max_bytes` 4 gives the first 4
        // and returns 0.
        out = it->second.substr(0, max_bytes);
        return 0;
    }
    int poll(int, short, int) override { return -EBADF; }
};

}  // namespace Kelvora::Testing
