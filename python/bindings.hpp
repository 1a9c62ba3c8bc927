// The registration steps of the KelvoraDepthCamera module, run in this order
// by the module's initialisation: every type a later step uses as a
// parameter or result is registered by an earlier one.
#pragma once

#include <pybind11/pybind11.h>

namespace Kelvora {

void bindEnums(pybind11::module_& m);    // the seven enums
void bindRecords(pybind11::module_& m);  // KelvoraFormat, KelvoraInfo
void bindFrames(pybind11::module_& m);   // KelvoraFrame, RawData, DepthData
void bindFilters(pybind11::module_& m);  // the depth filters and the ground truth
void bindCamera(pybind11::module_& m);   // KelvoraCamera
void bindBoard(pybind11::module_& m);    // checkBoard, listSystem and their records
// Every class above pickles at protocols 0 and 1 as it does at protocol 2.
void pickleAsProtocol2(pybind11::module_& m);

}  // namespace Kelvora
