#include "platform/diagnostics.hpp"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace Kelvora {

void RepeatFilter::accept(const std::string& message, int64_t now_ns,
                          std::vector<std::string>* out) {
    if (has_last_ && message == last_ && now_ns - last_ns_ < kWindowNs) {
        ++repeats_;
        last_ns_ = now_ns;
        return;
    }
    flush(out);
    out->push_back(message);
    last_ = message;
    has_last_ = true;
    last_ns_ = now_ns;
}

void RepeatFilter::flush(std::vector<std::string>* out) {
    if (repeats_ > 0) out->push_back(countLine(repeats_, last_));
    repeats_ = 0;
    has_last_ = false;
    last_.clear();
}

std::string RepeatFilter::countLine(uint64_t repeats, const std::string& message) {
    const size_t end = message.find_last_not_of('\n');
    return "previous message repeated " + std::to_string(repeats) +
           " more times: " + message.substr(0, end == std::string::npos ? 0 : end + 1) + "\n";
}

namespace {

// The innermost DiagnosticHold of each thread.
thread_local DiagnosticHold* t_hold = nullptr;
// A hold keeps at most this many texts: it is meant for the few lines of one
// failed call, and beyond them a flood goes out as usual.
constexpr size_t kHeldMax = 64;

// The process-wide sink and filter. Never destroyed: messages may still come
// from other threads while static objects are torn down at exit.
struct DiagnosticsState {
    std::mutex mutex;
    std::shared_ptr<const DiagnosticSink> sink;  // null: the standard error stream
    RepeatFilter filter;
};

void flushAtExit();

DiagnosticsState& state() {
    static DiagnosticsState* s = [] {
        auto* created = new DiagnosticsState;
        std::atexit(flushAtExit);
        return created;
    }();
    return *s;
}

int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Sinks are called outside the lock: a sink that takes a lock of its own
// (an interpreter lock, say) cannot deadlock against a thread that holds that
// lock and is installing a new sink.
void deliver(const std::shared_ptr<const DiagnosticSink>& sink,
             const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        if (sink)
            (*sink)(line);
        else
            std::fputs(line.c_str(), stderr);
    }
}

// A program's own sink may no longer be callable once exit has begun (an
// interpreter shut down, say), so only the standard error stream gets the
// last count line.
void flushAtExit() {
    DiagnosticsState& s = state();
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.sink) return;
        s.filter.flush(&lines);
    }
    deliver(nullptr, lines);
}

}  // namespace

DiagnosticHold::DiagnosticHold() : outer_(t_hold) {
    t_hold = this;
}

DiagnosticHold::~DiagnosticHold() {
    t_hold = outer_;
    for (const Held& h : held_)
        if (!h.quiet) writeDiagnosticText(h.text);
}

std::vector<std::string> DiagnosticHold::take() {
    std::vector<std::string> texts;
    texts.reserve(held_.size());
    for (Held& h : held_) texts.push_back(std::move(h.text));
    held_.clear();
    return texts;
}

void writeDiagnosticNote(const std::string& note) {
    if (t_hold && t_hold->held_.size() < kHeldMax) t_hold->held_.push_back({note, true});
}

void writeDiagnosticText(const std::string& message) {
    if (t_hold && t_hold->held_.size() < kHeldMax) {
        t_hold->held_.push_back({message, false});
        return;
    }
    DiagnosticsState& s = state();
    std::vector<std::string> lines;
    std::shared_ptr<const DiagnosticSink> sink;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.filter.accept(message, steadyNowNs(), &lines);
        sink = s.sink;
    }
    deliver(sink, lines);
}

namespace {
std::string formatted(const char* format, va_list args) {
    char small[256];
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    std::string message;
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        message.assign(small, static_cast<size_t>(n));
    } else if (n >= 0) {
        message.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(&message[0], message.size(), format, again);
        message.resize(static_cast<size_t>(n));
    }
    va_end(again);
    return message;
}
}  // namespace

void writeDiagnostic(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string message = formatted(format, args);
    va_end(args);
    writeDiagnosticText(message);
}

void writeDiagnosticNote(const char* format, ...) {
    if (!t_hold) return;
    va_list args;
    va_start(args, format);
    const std::string note = formatted(format, args);
    va_end(args);
    writeDiagnosticNote(note);
}

void flushDiagnostics() {
    DiagnosticsState& s = state();
    std::vector<std::string> lines;
    std::shared_ptr<const DiagnosticSink> sink;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.filter.flush(&lines);
        sink = s.sink;
    }
    deliver(sink, lines);
}

std::shared_ptr<const DiagnosticSink> exchangeDiagnosticSink(
    std::shared_ptr<const DiagnosticSink> sink) {
    DiagnosticsState& s = state();
    std::vector<std::string> pending;
    std::shared_ptr<const DiagnosticSink> old;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.filter.flush(&pending);
        old = std::move(s.sink);
        s.sink = std::move(sink);
    }
    // The count belongs to the lines the old sink received.
    deliver(old, pending);
    return old;
}

void setDiagnosticSink(DiagnosticSink sink) {
    exchangeDiagnosticSink(sink ? std::make_shared<const DiagnosticSink>(std::move(sink))
                                : nullptr);
}

}  // namespace Kelvora
