// The library's one output path for diagnostic messages. Every message the
// library writes (texts exactly as users and scripts know them, each ending
// in a line break) goes through writeDiagnostic(), which passes it through the
// repetition filter and then to the sink a program installed with
// Kelvora::setDiagnosticSink() (public header), or to the standard error
// stream when none is installed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "KelvoraTOFCamera.hpp"

namespace Kelvora {

// Formats one message as printf does and delivers it.
void writeDiagnostic(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Delivers one message that is already formatted (to the calling thread's
// DiagnosticHold when one is active).
void writeDiagnosticText(const std::string& message);
// A quiet explanation: what a caller holding this thread's diagnostics is
// told about a failure the library otherwise reports by status alone. It
// reaches the thread's DiagnosticHold and nothing else.
void writeDiagnosticNote(const char* format, ...) __attribute__((format(printf, 1, 2)));
void writeDiagnosticNote(const std::string& note);
// Installs `sink` (null: the standard error stream) and gives back the one
// it replaced, so a scope can put the previous one back.
std::shared_ptr<const DiagnosticSink> exchangeDiagnosticSink(
    std::shared_ptr<const DiagnosticSink> sink);
// Delivers the count line of a repetition still pending (at exit, and when
// the sink changes).
void flushDiagnostics();

// Collapses floods of one message: a message identical to the previous one
// and arriving less than a second after that previous occurrence is held
// back and counted; when a different message arrives, or the same one after
// a quiet second, one line with the count comes out first. The first
// occurrence always passes unchanged.
class RepeatFilter {
public:
    static constexpr int64_t kWindowNs = 1000000000;

    // Appends to `out` what is to be written, in order, for `message`
    // arriving at `now_ns` (steady-clock nanoseconds).
    void accept(const std::string& message, int64_t now_ns, std::vector<std::string>* out);
    // Appends the pending count line, if any, and forgets the last message.
    void flush(std::vector<std::string>* out);

    // "previous message repeated N more times: <message>\n"
    static std::string countLine(uint64_t repeats, const std::string& message);

private:
    std::string last_;
    bool has_last_ = false;
    int64_t last_ns_ = 0;
    uint64_t repeats_ = 0;
};

}  // namespace Kelvora
