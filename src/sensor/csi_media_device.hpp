// The media-controller device of a CSI camera: entity enumeration and link
// set-up. Discovery holds it only while it walks the graph.
#pragma once

#include <linux/media.h>

#include <cstdint>
#include <string_view>

#include "sensor/csi_node.hpp"

namespace Kelvora {

class CsiMediaDevice : public CsiNode {
public:
    // The entity after `after_id` (0 asks for the first): 0 with `entity`
    // filled, or -errno (EINVAL past the last entity).
    int nextEntity(uint32_t after_id, media_entity_desc& entity, int attempts);

    // Enables the link from (source, source_pad) to (sink, sink_pad).
    int enableLink(uint32_t source, uint16_t source_pad, uint32_t sink, uint16_t sink_pad);

    // An entity's name, which a driver need not NUL-terminate.
    static std::string_view nameOf(const media_entity_desc& entity);
};

}  // namespace Kelvora
