// Plain CDR (XCDR1, little-endian) as ROS 2 writes its messages: a
// four-byte encapsulation header, then each primitive at an offset (from
// the end of the header) that is a multiple of its size, strings and
// sequences as a 32-bit count followed by their elements, a string's
// count including its terminating NUL.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace Kelvora {
namespace Ros2 {

class CdrWriter {
public:
    // Starts a message in `out` (its storage is kept from message to message).
    explicit CdrWriter(std::vector<uint8_t>& out) : out_(out) {
        out_.clear();
        static constexpr uint8_t kEncapsulation[4] = {0x00, 0x01, 0x00, 0x00};  // CDR_LE
        out_.insert(out_.end(), kEncapsulation, kEncapsulation + 4);
    }

    void u8(uint8_t v) { put(&v, 1, 1); }
    void u32(uint32_t v) { put(&v, 4, 4); }
    void i32(int32_t v) { put(&v, 4, 4); }
    void f64(double v) { put(&v, 8, 8); }
    void boolean(bool v) { u8(v ? 1 : 0); }
    void string(const std::string& s) {
        count(s.size() + 1);
        out_.insert(out_.end(), s.begin(), s.end());
        out_.push_back(0);
    }
    void f64s(const double* v, size_t n) {
        for (size_t i = 0; i < n; ++i) f64(v[i]);
    }
    // A sequence's element count; false (and the writer spoilt) past 2^32 - 1.
    bool count(size_t n) {
        if (n > std::numeric_limits<uint32_t>::max()) {
            ok_ = false;
            return false;
        }
        u32(static_cast<uint32_t>(n));
        return true;
    }
    // `n` bytes at the end for the caller to fill (a sequence<octet>'s
    // elements), or null when the message would pass 4 GiB.
    uint8_t* bytes(size_t n) {
        if (!ok_ || n > kMaxMessage - out_.size()) {
            ok_ = false;
            return nullptr;
        }
        size_t at = out_.size();
        // Room for what follows the data in any of our messages and for the
        // padding DDS reads up to a multiple of 4, so neither moves the bytes.
        out_.reserve(at + n + kTail);
        out_.resize(at + n);
        return out_.data() + at;
    }
    bool ok() const { return ok_; }

private:
    static constexpr size_t kMaxMessage = std::numeric_limits<uint32_t>::max() - 16;
    static constexpr size_t kTail = 16;

    void put(const void* v, size_t size, size_t align) {
        size_t body = out_.size() - 4;
        out_.resize(out_.size() + (align - body % align) % align, 0);
        const uint8_t* p = static_cast<const uint8_t*>(v);
        out_.insert(out_.end(), p, p + size);
    }

    std::vector<uint8_t>& out_;
    bool ok_ = true;
};

}  // namespace Ros2
}  // namespace Kelvora
