#include "sensor/csi_bus_name.hpp"

#include <algorithm>
#include <cstring>

namespace Kelvora {

// Copies at most kBusNameMax characters of `text`, NUL-terminated.
static void setBusName(char (&out)[8], std::string_view text) {
    const size_t n = std::min(text.size(), kBusNameMax);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// The video node's name carries the module's bus after the board's word and
// a space: with "kelvora", 'vi-output, kelvora-quadrinet 30-000c' gives '30'.
bool busFromNodeName(std::string_view name, std::string_view word_text, char (&bus)[8]) {
    const size_t word = name.find(word_text);
    if (word == std::string_view::npos) return false;
    const size_t space = name.find(' ', word);
    if (space == std::string_view::npos) return false;
    std::string_view rest = name.substr(space + 1);
    size_t digits = 0;
    while (digits < rest.size() && digits < kBusNameMax && rest[digits] >= '0' &&
           rest[digits] <= '9')
        ++digits;
    setBusName(bus, rest.substr(0, digits));
    return true;
}

// The sensor entity's name carries the bus after its first space, up to a
// '-': 'kelvora-quadrinet 10-000c' gives '10'.
bool busFromEntityName(std::string_view name, char (&bus)[8]) {
    const size_t space = name.find(' ');
    if (space == std::string_view::npos) return false;
    std::string_view rest = name.substr(space + 1, kBusNameMax);
    setBusName(bus, rest.substr(0, rest.find('-')));
    return true;
}

}  // namespace Kelvora
