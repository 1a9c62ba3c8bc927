// The board checks of `kelvora doctor`: the steps a CSI camera's open takes,
// each checked on its own through the system seam (so the same checks run
// on a real board and on the virtual one), with what is wrong and what to
// do when a step fails.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KelvoraBoard.hpp"
#include "platform/i2c_helpers.hpp"

namespace Kelvora {

class SystemSeam;

// Loads an SDK by library name: true, or false with `why` set.
using SdkLoader = std::function<bool(const char* name, std::string* why)>;

// Checks the camera on /dev/video<index> in the order open reaches each
// piece. A step whose prerequisite failed is reported as not checked
// (failed, with that reason). `load_sdk` defaults to the library's loader.
std::vector<DoctorStep> checkCsiBoard(SystemSeam& seam, int index,
                                      const SdkLoader& load_sdk = nullptr);

// Whether each closed SDK loads, in the order the board checks report them.
std::vector<SdkPresence> probeSdks(const SdkLoader& load_sdk = nullptr);

// The board, its video nodes and sub-devices, and the SDKs, as seen through
// `seam`. `load_sdk` defaults to the library's loader.
SystemListing listSystem(SystemSeam& seam, const SdkLoader& load_sdk = nullptr);

}  // namespace Kelvora

// The same checks for other languages: on the seam a new camera would take
// (the virtual board of KELVORA_VIRTUAL_CAMERA, or the machine), one line
// per step, "name<TAB>ok|FAILED<TAB>detail<TAB>advice\n", written into
// `report` (NUL-terminated, cut at `size`). Returns the length of the whole
// report, so a caller whose buffer was too small can call again.
extern "C" KELVORA_C_EXPORT int kelvora_check_board(int index, char* report, size_t size);
