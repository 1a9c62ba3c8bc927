#include "fake_seam.hpp"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/media.h>
#include <linux/v4l2-subdev.h>
#include <linux/videodev2.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace KelvoraTest {

using Lock = std::lock_guard<std::recursive_mutex>;

// ------------------------------------------------------------------ FakeSeam

void FakeSeam::addFile(const std::string& path, std::string content) {
    Lock lock(mutex_);
    files_[path] = std::move(content);
}

void FakeSeam::addDirectory(const std::string& path, std::vector<std::string> names) {
    Lock lock(mutex_);
    dirs_[path] = std::move(names);
}

void FakeSeam::addSymlink(const std::string& path, std::string target) {
    Lock lock(mutex_);
    links_[path] = std::move(target);
}

void FakeSeam::addNode(const std::string& path, mode_t mode, dev_t rdev) {
    Lock lock(mutex_);
    nodes_[path] = Node{mode, rdev};
}

void FakeSeam::failOpen(const std::string& path, int err) {
    Lock lock(mutex_);
    open_errors_[path] = err;
}

void FakeSeam::onIoctl(unsigned long request, Handler handler) {
    Lock lock(mutex_);
    handlers_[request] = std::move(handler);
}

void FakeSeam::failIoctl(unsigned long request, int err, int times) {
    Lock lock(mutex_);
    failures_[request] = Failure{err, times};
}

void FakeSeam::onPoll(std::function<int(const std::string&, int)> handler) {
    Lock lock(mutex_);
    poll_handler_ = std::move(handler);
}

uint8_t* FakeSeam::memoryAt(int64_t offset, size_t length) {
    Lock lock(mutex_);
    std::vector<uint8_t>& mem = memory_[offset];
    if (mem.size() < length) mem.resize(length);
    return mem.data();
}

std::vector<FakeSeam::Call> FakeSeam::calls() const {
    Lock lock(mutex_);
    return calls_;
}

int FakeSeam::countCalls(unsigned long request) const {
    Lock lock(mutex_);
    return static_cast<int>(std::count_if(calls_.begin(), calls_.end(),
                                          [&](const Call& c) { return c.request == request; }));
}

std::vector<std::string> FakeSeam::opened() const {
    Lock lock(mutex_);
    return opened_;
}

int FakeSeam::openDescriptors() const {
    Lock lock(mutex_);
    return static_cast<int>(fds_.size());
}

int FakeSeam::activeMappings() const {
    Lock lock(mutex_);
    return static_cast<int>(mappings_.size());
}

std::vector<int> FakeSeam::pollTimeouts() const {
    Lock lock(mutex_);
    return poll_timeouts_;
}

int FakeSeam::open(const char* path, int) {
    Lock lock(mutex_);
    auto err = open_errors_.find(path);
    if (err != open_errors_.end()) return -err->second;
    if (!nodes_.count(path)) return -ENOENT;
    const int fd = next_fd_++;
    fds_[fd] = path;
    opened_.push_back(path);
    return fd;
}

int FakeSeam::close(int fd) {
    Lock lock(mutex_);
    return fds_.erase(fd) ? 0 : -EBADF;
}

int FakeSeam::ioctl(int fd, unsigned long request, void* arg) {
    Handler handler;
    std::string path;
    {
        Lock lock(mutex_);
        auto it = fds_.find(fd);
        if (it == fds_.end()) return -EBADF;
        path = it->second;
        calls_.push_back(Call{path, request});
        auto fail = failures_.find(request);
        if (fail != failures_.end() && fail->second.times > 0) {
            --fail->second.times;
            return -fail->second.err;
        }
        auto h = handlers_.find(request);
        if (h == handlers_.end()) return -ENOTTY;
        handler = h->second;
    }
    return handler(path, arg);
}

int FakeSeam::mmap(void** addr, size_t length, int, int, int fd, int64_t offset) {
    Lock lock(mutex_);
    if (!fds_.count(fd)) return -EBADF;
    uint8_t* p = memoryAt(offset, length);
    if (mappings_.count(p)) return -EEXIST;
    mappings_[p] = length;
    *addr = p;
    return 0;
}

int FakeSeam::munmap(void* addr, size_t length) {
    Lock lock(mutex_);
    auto it = mappings_.find(addr);
    if (it == mappings_.end() || it->second != length) return -EINVAL;
    mappings_.erase(it);
    return 0;
}

int FakeSeam::fstat(int fd, struct stat* st) {
    Lock lock(mutex_);
    auto it = fds_.find(fd);
    if (it == fds_.end()) return -EBADF;
    const Node& node = nodes_.at(it->second);
    *st = {};
    st->st_mode = node.mode;
    st->st_rdev = node.rdev;
    return 0;
}

int FakeSeam::readlink(const char* path, char* buf, size_t size) {
    Lock lock(mutex_);
    auto it = links_.find(path);
    if (it == links_.end()) return -ENOENT;
    const size_t n = std::min(size, it->second.size());
    std::memcpy(buf, it->second.data(), n);
    return static_cast<int>(n);
}

int FakeSeam::listDirectory(const char* path, std::vector<std::string>& names) {
    Lock lock(mutex_);
    auto it = dirs_.find(path);
    if (it == dirs_.end()) return -ENOENT;
    names = it->second;
    return 0;
}

int FakeSeam::readFile(const char* path, std::string& out, size_t max_bytes, bool* opened) {
    Lock lock(mutex_);
    if (opened) *opened = false;
    auto err = open_errors_.find(path);
    if (err != open_errors_.end()) return -err->second;
    auto it = files_.find(path);
    if (it == files_.end()) return -ENOENT;
    out = it->second.substr(0, max_bytes);
    return 0;
}

int FakeSeam::poll(int fd, short, int timeout_ms) {
    std::function<int(const std::string&, int)> handler;
    std::string path;
    {
        Lock lock(mutex_);
        auto it = fds_.find(fd);
        if (it == fds_.end()) return -EBADF;
        path = it->second;
        poll_timeouts_.push_back(timeout_ms);
        handler = poll_handler_;
    }
    return handler ? handler(path, timeout_ms) : 1;
}

// -------------------------------------------------------------- FakeCsiBoard

FakeCsiBoard::FakeCsiBoard(FakeSeam& seam, Kelvora::BoardKind kind)
    : board(kind),
      // The Radxa ROCK's capture driver is multi-planar only.
      capabilities(
          (kind == Kelvora::RADXA_ROCK ? V4L2_CAP_VIDEO_CAPTURE_MPLANE : V4L2_CAP_VIDEO_CAPTURE) |
          V4L2_CAP_STREAMING),
      i2c_funcs(I2C_FUNC_I2C),
      seam_(seam) {
    device_entries = {".", "..", "video4linux", "media3"};
    // The Jetson node name names bus 30; the scripted sensor entities bus 10.
    i2c_bus = Kelvora::boardProfile(board).route == Kelvora::CsiRoute::VideoNodeName ? 30 : 10;
    if (board == Kelvora::RASPBERRY_PI_5)
        entities = {{1, "csi2", "v4l-subdev0"},
                    {5, "rp1-cfe-csi2_ch0", ""},
                    {9, "kelvora-quadrinet 10-000c", "v4l-subdev2"}};
    else if (board == Kelvora::RADXA_ROCK)
        entities = {{1, "rockchip-csi2-dphy1", "v4l-subdev1"},
                    {4, "m00_b_quadrinet 10-000c", "v4l-subdev3"}};
    else
        entities = {{1, "unicam-image", ""}, {3, "kelvora-quadrinet 10-000c", "v4l-subdev0"}};
    timestamp_of = [](int n) { return timeval{10, static_cast<suseconds_t>(1000 * n)}; };
}

void FakeCsiBoard::install() {
    const std::string sys =
        "/sys/dev/char/" + std::to_string(kVideoMajor) + ":" + std::to_string(kVideoMinor);
    seam_.addNode(kVideoPath, S_IFCHR, makedev(kVideoMajor, kVideoMinor));
    seam_.addFile(sys + "/name", node_name + "\n");
    seam_.addDirectory(sys + "/device", device_entries);
    for (const std::string& e : device_entries)
        if (e.compare(0, 5, "media") == 0) seam_.addNode("/dev/" + e);
    unsigned minor = 10;
    for (FakeEntity& e : entities) {
        if (e.subdev.empty()) continue;
        seam_.addSymlink("/sys/dev/char/81:" + std::to_string(minor),
                         "../../devices/platform/csi/video4linux/" + e.subdev);
        seam_.addNode("/dev/" + e.subdev);
        ++minor;
    }
    const std::string i2c = "/dev/i2c-" + std::to_string(i2c_bus);
    seam_.addNode(i2c);

    const bool mplane_board = board == Kelvora::RADXA_ROCK;
    auto planes = [mplane_board](v4l2_buffer* b) -> v4l2_plane* {
        return mplane_board ? b->m.planes : nullptr;
    };

    seam_.onIoctl(VIDIOC_QUERYCAP, [this](const std::string&, void* arg) {
        auto* cap = static_cast<v4l2_capability*>(arg);
        cap->capabilities = capabilities;
        return 0;
    });
    seam_.onIoctl(VIDIOC_S_INPUT, [](const std::string&, void*) { return 0; });
    auto format = [this](const std::string&, void* arg) {
        auto* f = static_cast<v4l2_format*>(arg);
        if (f->type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) {
            f->fmt.pix_mp.width = width;
            f->fmt.pix_mp.height = height;
        } else {
            f->fmt.pix.width = width;
            f->fmt.pix.height = height;
        }
        return 0;
    };
    seam_.onIoctl(VIDIOC_G_FMT, format);
    seam_.onIoctl(VIDIOC_TRY_FMT, [](const std::string&, void*) { return 0; });
    // As vb2 drivers do: no format change while streaming or holding buffers.
    seam_.onIoctl(VIDIOC_S_FMT, [this](const std::string&, void*) {
        return streaming || allocated ? -EBUSY : 0;
    });
    seam_.onIoctl(VIDIOC_SUBDEV_G_FMT, [this](const std::string&, void* arg) {
        auto* f = static_cast<v4l2_subdev_format*>(arg);
        f->format.width = width;
        f->format.height = height;
        return 0;
    });
    seam_.onIoctl(VIDIOC_SUBDEV_S_FMT, [this](const std::string& path, void*) {
        subdev_formats.push_back(path);
        return 0;
    });
    seam_.onIoctl(VIDIOC_S_CTRL, [this](const std::string&, void* arg) {
        auto* c = static_cast<v4l2_control*>(arg);
        controls[c->id] = c->value;
        return 0;
    });
    seam_.onIoctl(VIDIOC_G_CTRL, [this](const std::string&, void* arg) {
        auto* c = static_cast<v4l2_control*>(arg);
        c->value = controls[c->id];
        return 0;
    });

    seam_.onIoctl(MEDIA_IOC_ENUM_ENTITIES, [this](const std::string&, void* arg) {
        auto* d = static_cast<media_entity_desc*>(arg);
        const uint32_t after = d->id & ~MEDIA_ENT_ID_FLAG_NEXT;
        unsigned minor = 10;
        for (const FakeEntity& e : entities) {
            const unsigned this_minor = e.subdev.empty() ? 0 : minor++;
            if (e.id <= after) continue;
            *d = media_entity_desc{};
            d->id = e.id;
            std::memcpy(d->name, e.name.data(), std::min(e.name.size(), sizeof d->name));
            d->dev.major = 81;
            d->dev.minor = this_minor;
            return 0;
        }
        return -EINVAL;
    });
    seam_.onIoctl(MEDIA_IOC_SETUP_LINK, [this](const std::string&, void* arg) {
        links.push_back(*static_cast<media_link_desc*>(arg));
        return 0;
    });

    seam_.onIoctl(VIDIOC_REQBUFS, [this](const std::string&, void* arg) {
        auto* r = static_cast<v4l2_requestbuffers*>(arg);
        if (streaming) return -EBUSY;
        r->count = r->count ? granted_buffers : 0;
        allocated = r->count;
        queued.clear();
        return 0;
    });
    seam_.onIoctl(VIDIOC_QUERYBUF, [this, planes](const std::string&, void* arg) {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->index >= allocated) return -EINVAL;
        if (v4l2_plane* p = planes(b)) {
            p->length = static_cast<uint32_t>(bufferLength());
            p->m.mem_offset = static_cast<uint32_t>(bufferOffset(b->index));
        } else {
            b->length = static_cast<uint32_t>(bufferLength());
            b->m.offset = static_cast<uint32_t>(bufferOffset(b->index));
        }
        return 0;
    });
    seam_.onIoctl(VIDIOC_QBUF, [this](const std::string&, void* arg) {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->index >= allocated) return -EINVAL;
        queued.push_back(b->index);
        return 0;
    });
    seam_.onIoctl(VIDIOC_DQBUF, [this, planes](const std::string&, void* arg) {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (!streaming || queued.empty()) return -EINVAL;
        b->index = queued.front();
        queued.pop_front();
        uint8_t* mem = seam_.memoryAt(bufferOffset(b->index), bufferLength());
        if (fill) fill(delivered, mem, bufferLength());
        b->timestamp = timestamp_of(delivered);
        ++delivered;
        // Drivers say how much of the buffer the frame filled.
        if (v4l2_plane* p = planes(b)) {
            p->length = static_cast<uint32_t>(bufferLength());
            p->bytesused = p->length;
            b->length = 1;
        } else {
            b->length = static_cast<uint32_t>(bufferLength());
            b->bytesused = b->length;
        }
        return 0;
    });
    seam_.onIoctl(VIDIOC_STREAMON, [this](const std::string&, void*) {
        streaming = true;
        return 0;
    });
    seam_.onIoctl(VIDIOC_STREAMOFF, [this](const std::string&, void*) {
        streaming = false;
        return 0;
    });
    seam_.onPoll([this](const std::string&, int) {
        return stalled || !streaming || queued.empty() ? 0 : 1;
    });

    seam_.onIoctl(I2C_FUNCS, [this](const std::string&, void* arg) {
        *static_cast<unsigned long*>(arg) = i2c_funcs;
        return 0;
    });
    seam_.onIoctl(I2C_RDWR, [this](const std::string&, void* arg) {
        auto* t = static_cast<i2c_rdwr_ioctl_data*>(arg);
        for (uint32_t i = 0; i < t->nmsgs; ++i) {
            i2c_addresses.push_back(t->msgs[i].addr);
            i2c_writes.emplace_back(t->msgs[i].buf, t->msgs[i].buf + t->msgs[i].len);
        }
        return static_cast<int>(t->nmsgs);
    });
}

}  // namespace KelvoraTest
