/*
 * Swaps in a sink that appends each message to a locked string and restores the previous sink on
 * destruction.
 */
#include "support/diagnostics_capture.hpp"

#include "KelvoraTOFCamera.hpp"
#include "platform/diagnostics.hpp"

namespace Kelvora::Testing {

DiagnosticsCapture::DiagnosticsCapture() {
    previous_ = exchangeDiagnosticSink(
        std::make_shared<const DiagnosticSink>([this](const std::string& message) {
            std::lock_guard<std::mutex> lock(mutex_);
            text_ += message;
        }));
}

DiagnosticsCapture::~DiagnosticsCapture() {
    exchangeDiagnosticSink(previous_);
}

std::string DiagnosticsCapture::take() {
    // Flushed before locking: the sink takes the same non-recursive mutex.
    flushDiagnostics();
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    out.swap(text_);
    return out;
}

}  // namespace Kelvora::Testing
