// The media-controller graph of a board (entities, pads, links) and the
// media device node that enumerates it and sets links up.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "virtual/board/virtual_device.hpp"

namespace Kelvora::Virtual {

struct MediaEntity {
    uint32_t id = 0;
    std::string name;
    uint32_t function = 0;          // MEDIA_ENT_F_*
    std::vector<uint32_t> pads;     // MEDIA_PAD_FL_SINK or MEDIA_PAD_FL_SOURCE per pad
    unsigned major = 0, minor = 0;  // the entity's device node, 0:0 for none
};

struct MediaLink {
    uint32_t source = 0;  // entity id
    uint16_t source_pad = 0;
    uint32_t sink = 0;
    uint16_t sink_pad = 0;
    uint32_t flags = 0;  // MEDIA_LNK_FL_*
};

class MediaGraph {
public:
    // Kept in ascending id order, as enumeration walks them.
    void addEntity(MediaEntity entity);
    void addLink(MediaLink link);
    // What differs between drivers and kernel versions, for tests: an
    // entity's name, and its id (so the enumeration order), links following.
    // False when no entity has `id` (or `to` is taken).
    bool renameEntity(uint32_t id, std::string name);
    bool renumberEntity(uint32_t id, uint32_t to);
    // The entity whose device node was major:from now names major:to (a
    // device that came back under another node).
    void moveDeviceNode(unsigned major, unsigned from, unsigned to);
    // While `busy` answers true (a stream runs), links cannot change.
    void setBusyCheck(std::function<bool()> busy) { busy_ = std::move(busy); }

    int enumerateEntity(void* media_entity_desc) const;
    int enumerateLinks(void* media_links_enum) const;
    int setupLink(const void* media_link_desc);
    bool linkEnabled(uint32_t source, uint16_t source_pad, uint32_t sink, uint16_t sink_pad) const;

private:
    mutable std::mutex mutex_;
    std::vector<MediaEntity> entities_;
    std::vector<MediaLink> links_;
    std::function<bool()> busy_;
};

class VirtualMediaDevice final : public VirtualDevice {
public:
    VirtualMediaDevice(std::shared_ptr<MediaGraph> graph, std::string model, dev_t rdev)
        : graph_(std::move(graph)), model_(std::move(model)), rdev_(rdev) {}
    dev_t rdev() const override { return rdev_; }
    int ioctl(const OpenFile& file, unsigned long request, void* arg) override;

private:
    const std::shared_ptr<MediaGraph> graph_;
    const std::string model_;
    const dev_t rdev_;
};

}  // namespace Kelvora::Virtual
