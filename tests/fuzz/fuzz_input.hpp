// Reading a fuzzer's bytes as the parameters and the data of one call: a
// few leading bytes choose sizes and modes, the rest is the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "KelvoraTOFCamera.hpp"

namespace Kelvora::Fuzz {

// Drops the library's messages: a refused input is the common case, and
// printing each one would slow the fuzzer down tenfold.
inline void silenceDiagnostics() {
    static const bool silenced = [] {
        setDiagnosticSink([](const std::string&) {});
        return true;
    }();
    (void)silenced;
}

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    // An unsigned number from the next `bytes` bytes (0 past the end).
    uint64_t take(size_t bytes) {
        uint64_t v = 0;
        for (size_t i = 0; i < bytes; ++i) v = (v << 8) | (pos_ < size_ ? data_[pos_++] : 0);
        return v;
    }
    // What is left, copied into a buffer of exactly its size, so that a read
    // past it is an overflow the sanitizer sees.
    std::vector<uint8_t> rest() { return std::vector<uint8_t>(data_ + pos_, data_ + size_); }
    std::string restText() { return std::string(data_ + pos_, data_ + size_); }
    // The next `n` bytes as text (fewer at the end).
    std::string text(size_t n) {
        const size_t k = n < size_ - pos_ ? n : size_ - pos_;
        std::string s(reinterpret_cast<const char*>(data_ + pos_), k);
        pos_ += k;
        return s;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace Kelvora::Fuzz
