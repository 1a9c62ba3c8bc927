// The module's I2C bus as CSI discovery reads it from names the kernel
// gives: the video node's sysfs name on the Jetsons, the sensor entity's
// name on the media-controller boards. The result is the bus name handed to
// the bus lookup: at most 7 characters, NUL-terminated.
#pragma once

#include <cstddef>
#include <string_view>

namespace Kelvora {

constexpr size_t kBusNameMax = 7;

// The digits after the first space that follows `word_text`: with
// "kelvora", 'vi-output, kelvora-quadrinet 30-000c' gives '30' (no digits
// give ''). False when the word or the space is missing.
bool busFromNodeName(std::string_view name, std::string_view word_text, char (&bus)[8]);

// What follows the first space, up to a '-' and at most 7 characters:
// 'kelvora-quadrinet 10-000c' gives '10'. False without a space.
bool busFromEntityName(std::string_view name, char (&bus)[8]);

}  // namespace Kelvora
