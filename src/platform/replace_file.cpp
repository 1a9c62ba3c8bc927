#include "platform/replace_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace Kelvora {

namespace {

// Creates a new file beside `path` (same directory, so the rename stays on
// one file system); O_EXCL never opens an existing file or follows a link.
int createBeside(const std::string& path, std::string* temp) {
    static std::atomic<unsigned> counter{0};
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        *temp = dir + "." + base + "." + std::to_string(::getpid()) + "." +
                std::to_string(counter.fetch_add(1)) + ".tmp";
        const int fd = ::open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd < 0 ? -errno : fd;
    }
    return -EEXIST;
}

int writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        if (n == 0) return -EIO;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

}  // namespace

int replaceFile(const char* path, std::string_view text) {
    if (!path || !*path) return -EINVAL;
    std::string temp;
    const int fd = createBeside(path, &temp);
    if (fd < 0) return fd;
    int rc = writeAll(fd, text);
    // A close can report a write the file system could not complete.
    if (::close(fd) != 0 && rc == 0) rc = -errno;
    if (rc == 0 && ::rename(temp.c_str(), path) != 0) rc = -errno;
    if (rc != 0) ::unlink(temp.c_str());
    return rc;
}

}  // namespace Kelvora
