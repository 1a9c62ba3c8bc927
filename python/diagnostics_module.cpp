// kelvora._diagnostics: the library's diagnostic messages, queued for Python.
//
// The library may write a message on any thread, a camera's capture thread
// included, and that thread must never wait for the interpreter lock: a
// Python thread holding the lock may be joining it in stop(). So the sink
// only appends the text to a queue, and a Python thread takes the messages
// with wait(), which waits without the lock, and hands them to logging.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KelvoraTOFCamera.hpp"

namespace py = pybind11;

namespace {

class MessageQueue {
public:
    // Beyond this many waiting messages the newest are counted, not kept: a
    // flood must not grow the process while Python is not reading.
    static constexpr size_t kCapacity = 4096;

    void push(const std::string& message) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (messages_.size() >= kCapacity) {
                ++dropped_;
                return;
            }
            messages_.push_back(message);
        }
        ready_.notify_one();
    }

    // Ends the wait of a take() under way (and of the next one) at once.
    void wake() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            woken_ = true;
        }
        ready_.notify_all();
    }

    // The messages queued now, after waiting at most timeout_ms for one.
    std::vector<std::string> take(int timeout_ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [this] { return !messages_.empty() || dropped_ > 0 || woken_; });
        woken_ = false;
        std::vector<std::string> out(messages_.begin(), messages_.end());
        messages_.clear();
        if (dropped_ > 0) {
            out.push_back(std::to_string(dropped_) +
                          " diagnostic messages dropped: Python did not read them in time\n");
            dropped_ = 0;
        }
        return out;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> messages_;
    size_t dropped_ = 0;
    bool woken_ = false;
};

// Shared with the installed sink, which may outlive the module's globals at
// interpreter exit.
std::shared_ptr<MessageQueue> queue() {
    static const auto q = std::make_shared<MessageQueue>();
    return q;
}

}  // namespace

PYBIND11_MODULE(_diagnostics, m) {
    m.def(
        "route",
        [](bool on) {
            if (on) {
                std::shared_ptr<MessageQueue> q = queue();
                Kelvora::setDiagnosticSink([q](const std::string& message) { q->push(message); });
            } else {
                Kelvora::setDiagnosticSink({});
            }
        },
        py::arg("on"),
        "Routes the library's diagnostics into the queue (on) or back to the standard error "
        "stream (off).");
    m.def(
        "call_held",
        [](const py::function& call, const py::args& args) {
            // The hold lives on this thread for the call alone, and ends
            // (delivering what it still keeps) whichever way the call ends.
            Kelvora::DiagnosticHold hold;
            py::object status = call(*args);
            std::vector<std::string> reasons;
            // A status is an int or an enumeration member (TOFErrorCode).
            if (py::hasattr(status, "__index__") && py::int_(status).cast<long long>() != 0)
                reasons = hold.take();
            return py::make_tuple(status, reasons);
        },
        py::arg("call"),
        "call(*args) with the library's diagnostics of this thread held: (its status, the texts "
        "held, each ending in a line break). For a status other than 0 the texts are the "
        "reason and are not written anywhere; otherwise they are delivered as usual and the "
        "list is empty.");
    m.def(
        "wake", [] { queue()->wake(); },
        "Ends a take() that waits now (or the next one) at once, so a forwarding thread told to "
        "stop need not wait out its time-out.");
    m.def(
        "take",
        [](int timeout_ms) {
            std::shared_ptr<MessageQueue> q = queue();
            py::gil_scoped_release unlocked;
            return q->take(timeout_ms);
        },
        py::arg("timeout_ms"),
        "The queued messages, each ending in a line break, after waiting at most timeout_ms "
        "(ms) for one; an empty list when none came.");
}
