// Entry point of the KelvoraDepthCamera extension module.
#include "KelvoraTOFCamera.hpp"
#include "bindings.hpp"

PYBIND11_MODULE(KelvoraDepthCamera, m) {
    Kelvora::bindEnums(m);
    Kelvora::bindRecords(m);
    Kelvora::bindFrames(m);
    Kelvora::bindFilters(m);
    Kelvora::bindCamera(m);
    Kelvora::bindBoard(m);
    Kelvora::pickleAsProtocol2(m);
    // Facts of the library that Python restates nowhere.
    m.attr("FRAME_BUFFERS") = Kelvora::kFrameBuffers;
    m.attr("MAX_TIMEOUT_MS") = Kelvora::kLongestTimeoutMs;
    m.attr("__version__") = "dev";
}
