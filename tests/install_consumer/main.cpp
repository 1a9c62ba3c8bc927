// Uses the installed library through its public header alone: statuses of a
// camera that cannot be opened and of frame calls before any stream.
#include <KelvoraTOFCamera.hpp>

#include <cstring>

#include "checks.hpp"

using namespace Kelvora;
using consumer::check;

int main() {
    KelvoraTOFCamera cam;
    check(std::strcmp(to_str(KelvoraSkipFrame), "Skip frame") == 0, "to_str(KelvoraSkipFrame)");
    check(std::strcmp(to_str(static_cast<TofErrorCode>(239)), "Unknown error") == 0, "to_str(239)");
    check(cam.open(static_cast<Connection>(2), 0) == KelvoraUnkownError,
          "unknown connection -> -1");
    check(cam.getCameraInfo().connect == static_cast<Connection>(2), "connect recorded");
    check(cam.openWithFile(nullptr, 0) == KelvoraUnkownError, "null configuration path -> -1");
    check(cam.requestFrame(0) == nullptr, "requestFrame before a stream -> null");
    check(cam.releaseFrame(nullptr) == KelvoraUnkownError, "releaseFrame before a stream -> -1");
    check(cam.start(FrameType::DEPTH) == KelvoraUnkownError, "start before open -> -1");
    return consumer::finish();
}
