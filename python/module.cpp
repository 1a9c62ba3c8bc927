// Entry point of the KelvoraDepthCamera extension module.
#include "bindings.hpp"

PYBIND11_MODULE(KelvoraDepthCamera, m) {
    Kelvora::bindEnums(m);
    Kelvora::bindRecords(m);
    Kelvora::bindFrames(m);
    Kelvora::bindFilters(m);
    Kelvora::bindCamera(m);
    Kelvora::pickleAsProtocol2(m);
    m.attr("__version__") = "dev";
}
