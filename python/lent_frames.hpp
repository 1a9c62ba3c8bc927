// Which frame buffers Python may still read. A buffer handed out by
// requestFrame is readable until the first of: its release, the next start of
// its camera (which replaces the pool and frees every buffer), or the
// destruction of its camera. Frame objects outlive all three, so every
// accessor asks here before it touches the buffer.
//
// Only the binding touches this record, always with the interpreter lock
// held; the capture thread never sees it.
#pragma once

#include <typeinfo>
#include <vector>

#include "KelvoraTOFCamera.hpp"

namespace Kelvora {

class LentFrames {
public:
    // Records that `camera` lent `buffer` to Python.
    void lend(const KelvoraTOFCamera* camera, KelvoraFrameBuffer* buffer);
    // The buffer went back to its pool.
    void giveBack(const KelvoraFrameBuffer* buffer);
    // Every buffer of `camera` is gone or about to be (new pool, destruction).
    void forgetCamera(const KelvoraTOFCamera* camera);
    // The dynamic class of a lent buffer at that address, or null when no
    // buffer is lent there. Only the address is used: a stale frame object
    // may point at freed memory.
    const std::type_info* lentClass(const KelvoraFrameBuffer* buffer) const;
    // The camera that lent the buffer at that address, or null.
    const KelvoraTOFCamera* lender(const KelvoraFrameBuffer* buffer) const;

private:
    struct Loan {
        const KelvoraFrameBuffer* buffer;
        const KelvoraTOFCamera* camera;
        const std::type_info* buffer_class;
    };
    // A handful of loans (each camera lends at most its pool's few buffers):
    // a vector scanned in order, whose memory a lend and a give-back reuse,
    // where a hash map allocates a node for every frame taken.
    std::vector<Loan> loans_;
};

// The process's one record; frame objects hold no reference to their camera,
// so the record cannot live in a camera object.
LentFrames& lentFrames();

}  // namespace Kelvora
