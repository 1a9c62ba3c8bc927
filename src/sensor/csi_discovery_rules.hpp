// How discovery reads the module's I2C bus out of sysfs and media-graph
// names, and walks the media entities: shared by the CSI transport's open
// and the board checks of `kelvora doctor`, so both read a board alike.
#pragma once

#include <linux/media.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "sensor/csi_media_device.hpp"

namespace Kelvora::csi_rules {

// Longest sysfs name or link target taken, in characters.
constexpr size_t kSysfsTextMax = 255;
constexpr size_t kBusNameMax = 7;

inline bool contains(std::string_view text, std::string_view word) {
    return text.find(word) != std::string_view::npos;
}

// Copies at most kBusNameMax characters of `text`, NUL-terminated.
inline void setBusName(char (&out)[8], std::string_view text) {
    const size_t n = std::min(text.size(), kBusNameMax);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// The video node's name carries the module's bus after the board's word and
// a space: with "kelvora", 'vi-output, kelvora-quadrinet 30-000c' gives '30'.
inline bool busFromNodeName(std::string_view name, std::string_view word_text, char (&bus)[8]) {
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
inline bool busFromEntityName(std::string_view name, char (&bus)[8]) {
    const size_t space = name.find(' ');
    if (space == std::string_view::npos) return false;
    std::string_view rest = name.substr(space + 1, kBusNameMax);
    setBusName(bus, rest.substr(0, rest.find('-')));
    return true;
}

// Walks the media entities from the first, calling visit(entity) until it
// returns false: 0 then, or the -errno of the request that ended the walk
// (EINVAL past the last entity; -ELOOP when a driver's ids stop growing,
// which would otherwise repeat the walk for ever).
template <typename Visit>
int walkEntities(CsiMediaDevice& media, int attempts, Visit visit) {
    media_entity_desc entity{};
    uint32_t id = 0;
    bool first = true;
    for (;;) {
        const int rc = media.nextEntity(id, entity, attempts);
        if (rc < 0) return rc;
        if (!first && entity.id <= id) return -ELOOP;
        first = false;
        id = entity.id;
        if (!visit(entity)) return 0;
    }
}

}  // namespace Kelvora::csi_rules
