// What happened to each camera's stream while a requestFrame waited without
// the interpreter lock. A wait runs in slices, and between two slices
// another Python thread may have stopped or closed the camera (the wait
// ends) or started a new stream (the pool the wait took its frame from is
// freed). Each camera counts both kinds of event; a wait compares the
// counts it began with to the counts when it gets the lock back.
//
// Only the binding touches this record, always with the interpreter lock
// held.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "KelvoraTOFCamera.hpp"

namespace Kelvora {

class StreamEpochs {
public:
    struct Mark {
        uint64_t pools = 0;  // pools replaced (start)
        uint64_t ends = 0;   // streams ended (stop, close)
    };
    Mark mark(const KelvoraTOFCamera* camera) const;
    void poolReplaced(const KelvoraTOFCamera* camera) { ++marks_[camera].pools; }
    void streamEnded(const KelvoraTOFCamera* camera) { ++marks_[camera].ends; }
    // The camera is being destroyed.
    void forget(const KelvoraTOFCamera* camera) { marks_.erase(camera); }

private:
    std::unordered_map<const KelvoraTOFCamera*, Mark> marks_;
};

// The process's one record, beside lentFrames().
StreamEpochs& streamEpochs();

}  // namespace Kelvora
