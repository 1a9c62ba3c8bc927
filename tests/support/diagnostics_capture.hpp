// Collects the library's diagnostic messages for the life of a scope, in
// place of the standard error stream; the default output comes back at the
// end (or the capture around it: captures nest). Installing it starts a fresh repetition count, so
// each capture sees its first message whole.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Kelvora::Testing {

class DiagnosticsCapture {
public:
    DiagnosticsCapture();
    ~DiagnosticsCapture();
    DiagnosticsCapture(const DiagnosticsCapture&) = delete;
    DiagnosticsCapture& operator=(const DiagnosticsCapture&) = delete;

    // Everything written since the capture began or since the last take(),
    // pending repetition counts included.
    std::string take();
    // Forgets what was written so far.
    void clear() { take(); }

private:
    std::shared_ptr<const std::function<void(const std::string&)>> previous_;
    std::mutex mutex_;
    std::string text_;
};

}  // namespace Kelvora::Testing
