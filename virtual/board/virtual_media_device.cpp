/*
 * Answers the media-controller requests of a simulated board from an in-memory graph of entities
 * and links. The device node describes itself and hands enumeration and link requests to the
 * shared graph, which fills the caller's kernel structs directly. The graph methods here take one
 * mutex, so a rename or renumbering can run beside requests. Entities stay sorted by ascending id,
 * which the walk from one entity to the next depends on.
 */
#include "virtual/board/virtual_media_device.hpp"

#include <linux/media.h>

#include <algorithm>
#include <cstring>

namespace Kelvora::Virtual {

void MediaGraph::addEntity(MediaEntity entity) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first entity with a larger id marks the place: with ids 1 and 5 present, 3 goes in
    // before 5. An equal id lands after the one already there.
    auto at = std::find_if(entities_.begin(), entities_.end(),
                           [&](const MediaEntity& e) { return e.id > entity.id; });
    entities_.insert(at, std::move(entity));
}

bool MediaGraph::renameEntity(uint32_t id, std::string name) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (MediaEntity& e : entities_) {
        if (e.id != id) continue;
        e.name = std::move(name);
        return true;
    }
    return false;
}

void MediaGraph::moveDeviceNode(unsigned major, unsigned from, unsigned to) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Both numbers must match, since a minor alone may belong to another driver's node.
    for (MediaEntity& e : entities_)
        if (e.major == major && e.minor == from) e.minor = to;
}

bool MediaGraph::renumberEntity(uint32_t id, uint32_t to) {
    MediaEntity moved;
    {
        // This lock must end before addEntity below, which takes the same non-recursive mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        auto by_id = [](uint32_t want) {
            return [want](const MediaEntity& e) { return e.id == want; };
        };
        auto it = std::find_if(entities_.begin(), entities_.end(), by_id(id));
        // A taken target is refused before anything changes; that includes renumbering an entity
        // to its own id.
        if (it == entities_.end() || std::any_of(entities_.begin(), entities_.end(), by_id(to)))
            return false;
        moved = std::move(*it);
        entities_.erase(it);
        moved.id = to;
        // Links name entities by id, so both ends must follow or they would point at nothing.
        for (MediaLink& l : links_) {
            if (l.source == id) l.source = to;
            if (l.sink == id) l.sink = to;
        }
    }
    // Inserting afresh, instead of changing the id in place, keeps the ascending order.
    addEntity(std::move(moved));
    return true;
}

void MediaGraph::addLink(MediaLink link) {
    std::lock_guard<std::mutex> lock(mutex_);
    links_.push_back(link);
}

int MediaGraph::enumerateEntity(void* arg) const {
    auto* d = static_cast<media_entity_desc*>(arg);
    std::lock_guard<std::mutex> lock(mutex_);
    // With the NEXT flag, the first entity above the given id answers: 0 starts the walk, 3 gives
    // the lowest id over 3, and -EINVAL after the last ends it. Without the flag the id must match
    // exactly.
    const bool next = (d->id & MEDIA_ENT_ID_FLAG_NEXT) != 0;
    const uint32_t id = d->id & ~MEDIA_ENT_ID_FLAG_NEXT;
    const MediaEntity* found = nullptr;
    for (const MediaEntity& e : entities_) {
        if (next ? e.id > id : e.id == id) {
            found = &e;
            break;
        }
    }
    if (!found) return -EINVAL;
    // The struct is both request and answer, so the id was read before this clears it. The zeroes
    // also terminate the name, which is cut to leave room for one.
    std::memset(d, 0, sizeof *d);
    d->id = found->id;
    std::memcpy(d->name, found->name.data(), std::min(sizeof d->name - 1, found->name.size()));
    d->type = found->function;
    d->pads = static_cast<uint16_t>(found->pads.size());
    // Counts outgoing links alone, the same ones enumerateLinks writes, so a caller can size its
    // array from this number.
    d->links = static_cast<uint16_t>(std::count_if(
        links_.begin(), links_.end(), [&](const MediaLink& l) { return l.source == found->id; }));
    d->dev.major = found->major;
    d->dev.minor = found->minor;
    return 0;
}

int MediaGraph::enumerateLinks(void* arg) const {
    auto* e = static_cast<media_links_enum*>(arg);
    std::lock_guard<std::mutex> lock(mutex_);
    const MediaEntity* entity = nullptr;
    for (const MediaEntity& m : entities_)
        if (m.id == e->entity) entity = &m;
    if (!entity) return -EINVAL;
    // Either array may be null to skip it. One that is given must hold as many entries as
    // enumerateEntity reported, as no size is passed to check against.
    if (e->pads) {
        for (size_t i = 0; i < entity->pads.size(); ++i) {
            e->pads[i] = media_pad_desc{};
            e->pads[i].entity = entity->id;
            e->pads[i].index = static_cast<uint16_t>(i);
            e->pads[i].flags = entity->pads[i];
        }
    }
    if (e->links) {
        size_t n = 0;
        for (const MediaLink& l : links_) {
            if (l.source != entity->id) continue;
            media_link_desc& d = e->links[n++];
            d = media_link_desc{};
            d.source = {l.source, l.source_pad, MEDIA_PAD_FL_SOURCE, {}};
            d.sink = {l.sink, l.sink_pad, MEDIA_PAD_FL_SINK, {}};
            d.flags = l.flags;
        }
    }
    return 0;
}

int MediaGraph::setupLink(const void* arg) {
    const auto* d = static_cast<const media_link_desc*>(arg);
    // Asked before taking the graph's lock: the busy check locks the video node.
    const bool busy = busy_ && busy_();
    std::lock_guard<std::mutex> lock(mutex_);
    for (MediaLink& l : links_) {
        if (l.source != d->source.entity || l.source_pad != d->source.index ||
            l.sink != d->sink.entity || l.sink_pad != d->sink.index)
            continue;
        const uint32_t wanted = d->flags & MEDIA_LNK_FL_ENABLED;
        // Asking for the state a link already has succeeds first, even on an immutable link or
        // during a stream.
        if ((l.flags & MEDIA_LNK_FL_ENABLED) == wanted) return 0;
        if (l.flags & MEDIA_LNK_FL_IMMUTABLE) return -EINVAL;
        if (busy) return -EBUSY;
        // Only the enabled bit is taken from the request; the link's other flags stay.
        l.flags = (l.flags & ~MEDIA_LNK_FL_ENABLED) | wanted;
        return 0;
    }
    return -EINVAL;
}

bool MediaGraph::linkEnabled(uint32_t source, uint16_t source_pad, uint32_t sink,
                             uint16_t sink_pad) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const MediaLink& l : links_)
        if (l.source == source && l.source_pad == source_pad && l.sink == sink &&
            l.sink_pad == sink_pad)
            return (l.flags & MEDIA_LNK_FL_ENABLED) != 0;
    // An absent link reads the same as a disabled one.
    return false;
}

int VirtualMediaDevice::ioctl(const OpenFile&, unsigned long request, void* arg) {
    if (!arg) return -EFAULT;
    switch (request) {
        case MEDIA_IOC_DEVICE_INFO: {
            auto* info = static_cast<media_device_info*>(arg);
            std::memset(info, 0, sizeof *info);
            std::strncpy(info->driver, "kelvora-vboard", sizeof info->driver - 1);
            std::memcpy(info->model, model_.data(),
                        std::min(sizeof info->model - 1, model_.size()));
            info->media_version = MEDIA_API_VERSION;
            // Packed as major, minor and patch: 6.1.0 becomes 0x060100.
            info->driver_version = (6u << 16) | (1u << 8);
            return 0;
        }
        case MEDIA_IOC_ENUM_ENTITIES: return graph_->enumerateEntity(arg);
        case MEDIA_IOC_ENUM_LINKS: return graph_->enumerateLinks(arg);
        case MEDIA_IOC_SETUP_LINK: return graph_->setupLink(arg);
        default: return -ENOTTY;
    }
}

}  // namespace Kelvora::Virtual
