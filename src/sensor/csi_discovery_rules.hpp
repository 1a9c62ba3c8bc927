// How discovery walks the media entities and compares their names: shared
// by the CSI transport's open and the board checks of `kelvora doctor`, so
// both read a board alike (the bus names: csi_bus_name.hpp).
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

inline bool contains(std::string_view text, std::string_view word) {
    return text.find(word) != std::string_view::npos;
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
