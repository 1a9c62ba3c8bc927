// The replay reader on any bytes: the take is indexed from a file that
// holds them, and its first captures are read, as a replay would.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "virtual/board/recorded_take.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Kelvora::Fuzz::silenceDiagnostics();
    // A file in memory: the reader opens a path, and a take must be a
    // regular file.
    const int fd = memfd_create("take", MFD_CLOEXEC);
    if (fd < 0) return 0;
    size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    std::string error;
    auto take = Kelvora::Virtual::RecordedTake::open("/proc/self/fd/" + std::to_string(fd), &error);
    ::close(fd);
    if (!take) return 0;
    std::vector<uint16_t> words;
    for (size_t i = 0; i < take->size() && i < 4; ++i) {
        take->capture(i, words);
        (void)take->gapAfter(i);
    }
    return 0;
}
