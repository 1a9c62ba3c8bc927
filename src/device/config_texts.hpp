// The three configuration files of the depth SDK, carried as fixed texts and
// written into the working directory at every start of a 640 x 480 stream,
// so that the SDK always finds a known configuration there.
#pragma once

#include <string_view>

namespace Kelvora {

// Depth-processing parameters, written as "ConfigAlgorithm.json" (273 bytes,
// ends with a line break).
extern const std::string_view kConfigAlgorithmText;
// Video device and work-mode table, written as "ConfigCamera.json" (9476
// bytes, no final line break).
extern const std::string_view kConfigCameraText;
// Sensor and driver registers, written as "register.json" (946 bytes, no
// final line break).
extern const std::string_view kRegisterText;

// Writes the three files by their bare names, in the order above, each
// replaced whole (written beside it, then renamed over the name: a link,
// FIFO or device at the name is replaced, never written through). Returns
// false, after one line naming the file and the error, as soon as one cannot
// be created, written, closed or renamed; the files before it stay written,
// the ones after it are not touched.
bool writeConfigFiles();

}  // namespace Kelvora
