/*
 * Wraps the media controller's entity and link requests, turning non-negative results into 0.
 */
#include "sensor/csi_media_device.hpp"

#include <cstring>

namespace Kelvora {

int CsiMediaDevice::nextEntity(uint32_t after_id, media_entity_desc& entity, int attempts) {
    entity = media_entity_desc{};
    // The flag asks for the lowest id above `after_id`; without it the kernel would look up that
    // very id. The clearing above keeps old contents out of the request.
    entity.id = after_id | MEDIA_ENT_ID_FLAG_NEXT;
    const int rc = request(MEDIA_IOC_ENUM_ENTITIES, &entity, attempts);
    return rc < 0 ? rc : 0;
}

int CsiMediaDevice::enableLink(uint32_t source, uint16_t source_pad, uint32_t sink,
                               uint16_t sink_pad) {
    media_link_desc link{};
    link.source.entity = source;
    link.source.index = source_pad;
    link.source.flags = MEDIA_PAD_FL_SOURCE;
    link.sink.entity = sink;
    link.sink.index = sink_pad;
    link.sink.flags = MEDIA_PAD_FL_SINK;
    link.flags = MEDIA_LNK_FL_ENABLED;
    const int rc = request(MEDIA_IOC_SETUP_LINK, &link);
    return rc < 0 ? rc : 0;
}

std::string_view CsiMediaDevice::nameOf(const media_entity_desc& entity) {
    // Bounded by the array, so a name that fills it is read no further.
    return std::string_view(entity.name, strnlen(entity.name, sizeof entity.name));
}

}  // namespace Kelvora
