// The KELVORA_VIRTUAL_CAMERA grammar: any text is either taken, with values
// inside their documented ranges, or refused with one line.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "virtual/board/virtual_camera_text.hpp"

// Hands the input to the parser as one string and turns a broken promise into an abort, which the
// fuzzer records as a crash; returning 0 means this input passed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Kelvora::Virtual;
    // The explicit length keeps zero bytes inside the text instead of ending it there.
    const std::string text(reinterpret_cast<const char*>(data), size);
    VirtualCameraText parsed;
    std::string error;
    if (parseVirtualCameraText(text, &parsed, &error)) {
        if (parsed.fps < 1 || parsed.fps > kMaxSensorFps) std::abort();
        // Both ends are accepted: 0 and 100000 pass, 100001 aborts.
        if (parsed.depth_mm < 0 || parsed.depth_mm > 100000) std::abort();
        if (parsed.noise_counts < 0 || parsed.noise_counts > 1000) std::abort();
        const SceneFaults& f = parsed.scene_faults;
        if (f.ambient_counts < 0 || f.ambient_counts > kMaxAmbientCounts) std::abort();
        if (f.shot < 0 || f.shot > kMaxShotFactor || f.rays < 1 || f.rays > kMaxRaysPerSide)
            std::abort();
        if (f.multipath < 0 || f.multipath > kMaxMultipathShare || f.motion < 0 ||
            f.motion > kMaxMotionPx)
            std::abort();
    } else if (error.empty() || error.find('\n') != std::string::npos) {
        // An empty message or a newline anywhere in it, even at its end, lands here.
        std::abort();
    }
    return 0;
}
