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
    if (repeats_ > 0) out->push_back(countLine(repeats_));
    repeats_ = 0;
    has_last_ = false;
    last_.clear();
}

std::string RepeatFilter::countLine(uint64_t repeats) {
    return "previous message repeated " + std::to_string(repeats) + " more times\n";
}

namespace {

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

void writeDiagnosticText(const std::string& message) {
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

void writeDiagnostic(const char* format, ...) {
    char small[256];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::string message;
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        message.assign(small, static_cast<size_t>(n));
    } else if (n >= 0) {
        message.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(&message[0], message.size(), format, again);
        message.resize(static_cast<size_t>(n));
    }
    va_end(again);
    writeDiagnosticText(message);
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
