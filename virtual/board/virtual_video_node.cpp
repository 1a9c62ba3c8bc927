/*
 * Acts as a V4L2 capture node whose frames are made on demand: dequeueBuffer() and poll() call
 * advanceLocked(), which compares the schedule with the clock and fills the buffers that are due.
 * A buffer goes from the caller through queueBuffer() into queued_, is filled by fillLocked(),
 * moves to done_ and leaves through dequeueBuffer(). Buffers must be requested before streamOn(),
 * and the format is fixed while they exist. All of this state is guarded by mutex_, which methods
 * ending in Locked expect to be held; changed_ wakes the waiting calls.
 */
#include "virtual/board/virtual_video_node.hpp"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/diagnostics.hpp"
#include "virtual/board/recorded_take.hpp"
#include "virtual/board/virtual_camera_text.hpp"

namespace Kelvora::Virtual {

namespace {

constexpr size_t kPage = 4096;
constexpr uint8_t kUncoveredByte = 0x5A;  // what a buffer holds beyond the frame

// Clears the field and copies at most size - 1 bytes, so the text stays terminated even when it is
// cut. The size must be at least 1, or size - 1 wraps around.
void copyName(uint8_t* dst, size_t size, const std::string& text) {
    std::memset(dst, 0, size);
    std::memcpy(dst, text.data(), std::min(size - 1, text.size()));
}

// Splits the time into whole seconds and the rest: 2500000 microseconds become 2 s and 500000 us.
timeval toTimeval(VirtualVideoNode::Clock::time_point t) {
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    return tv;
}

// The sensor's kind, scene and take are const members, so mode and modulation frequency are the
// settings that can differ between two renderings of one index.
bool sameRendering(const RenderSettings& a, const RenderSettings& b) {
    return a.mode == b.mode && a.mod_freq_hz == b.mod_freq_hz;
}

}  // namespace

VirtualVideoNode::VirtualVideoNode(VideoNodeProfile profile, std::shared_ptr<VirtualSensor> sensor,
                                   dev_t rdev)
    : profile_(std::move(profile)),
      sensor_(std::move(sensor)),
      rdev_(rdev),
      pixelformats_(profile_.pixelformats) {
    // The starting format passes through the same rules as a requested one. The profile must list
    // at least one pixel format, since front() of an empty vector is undefined.
    const SensorMode m = sensor_->mode();
    format_ = adjustFormat(static_cast<uint32_t>(m.width), static_cast<uint32_t>(m.height),
                           profile_.pixelformats.front());
}

uint32_t VirtualVideoNode::bufferType() const {
    return profile_.multiplanar ? V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE : V4L2_BUF_TYPE_VIDEO_CAPTURE;
}

// The packed format is tested first, so it is laid out packed even on a node with jetson_blocks.
SampleLayout VirtualVideoNode::layoutOf(uint32_t pixelformat) const {
    if (pixelformat == kPixelFormatY12P) return SampleLayout::Y12Packed;
    return profile_.jetson_blocks ? SampleLayout::JetsonBlocks : SampleLayout::Y12;
}

// Bends a request into a format the node accepts instead of refusing it; an unlisted pixel format
// becomes the first one of the list.
VirtualVideoNode::Format VirtualVideoNode::adjustFormat(uint32_t width, uint32_t height,
                                                        uint32_t pixelformat) const {
    Format f;
    const auto& formats = pixelformats_;
    f.pixelformat = std::find(formats.begin(), formats.end(), pixelformat) != formats.end()
                        ? pixelformat
                        : formats.front();
    // Here the width is also rounded down to an even number: 641 becomes 640.
    if (profile_.media_controller) {
        // The size is the pipeline's business; the capture unit takes any.
        f.width = std::clamp<uint32_t>(width, 16, 8192) & ~1u;
        f.height = std::clamp<uint32_t>(height, 1, 8192);
    } else {
        // Without a media graph the node drives the sensor: only its modes.
        const SensorMode m =
            sensor_->nearestMode(static_cast<int>(std::min<uint32_t>(width, 65535)),
                                 static_cast<int>(std::min<uint32_t>(height, 65535)));
        f.width = static_cast<uint32_t>(m.width);
        f.height = static_cast<uint32_t>(m.height);
    }
    f.bytesperline = bytesPerLine(layoutOf(f.pixelformat), f.width, profile_.stride_alignment);
    // Colour formats a driver may offer instead: their own line sizes.
    if (f.pixelformat == V4L2_PIX_FMT_RGB24) {
        // At least 1, because the rounding below divides by it.
        const uint32_t align = std::max<uint32_t>(1, profile_.stride_alignment);
        // Rounds the line up to the alignment: a width of 100 needs 300 bytes, which an alignment
        // of 64 turns into 320.
        f.bytesperline = (f.width * 3 + align - 1) / align * align;
    }
    f.sizeimage = f.bytesperline * f.height;
    return f;
}

int VirtualVideoNode::ioctl(const OpenFile& file, unsigned long request, void* arg) {
    if (!arg) return -EFAULT;
    // A unique_lock rather than a lock_guard, because dequeueBuffer() has to give the mutex up
    // while it waits.
    std::unique_lock<std::mutex> lock(mutex_);
    if (vanished_) return -ENODEV;
    switch (request) {
        case VIDIOC_QUERYCAP: return queryCapability(static_cast<v4l2_capability*>(arg));
        case VIDIOC_G_INPUT: *static_cast<int*>(arg) = static_cast<int>(input_); return 0;
        case VIDIOC_S_INPUT: return setInput(*static_cast<const int*>(arg));
        case VIDIOC_ENUMINPUT: return enumerateInput(static_cast<v4l2_input*>(arg));
        case VIDIOC_ENUM_FMT: return enumerateFormat(static_cast<v4l2_fmtdesc*>(arg));
        case VIDIOC_G_FMT:
        case VIDIOC_S_FMT:
        case VIDIOC_TRY_FMT: return formatRequest(request, static_cast<v4l2_format*>(arg));
        case VIDIOC_REQBUFS: {
            int rc = requestBuffers(file, static_cast<v4l2_requestbuffers*>(arg));
            changed_.notify_all();
            return rc;
        }
        case VIDIOC_QUERYBUF: return queryBuffer(static_cast<v4l2_buffer*>(arg));
        case VIDIOC_QBUF: return queueBuffer(file, static_cast<v4l2_buffer*>(arg));
        case VIDIOC_DQBUF: return dequeueBuffer(file, static_cast<v4l2_buffer*>(arg), lock);
        case VIDIOC_STREAMON: return streamOn(file, static_cast<const uint32_t*>(arg));
        case VIDIOC_STREAMOFF: return streamOff(file, static_cast<const uint32_t*>(arg));
        case VIDIOC_S_CTRL:
        case VIDIOC_G_CTRL:
        case VIDIOC_QUERYCTRL:
            // A node without a control handler does not know the requests.
            return profile_.sensor_controls ? sensor_->controlRequest(request, arg) : -ENOTTY;
        default: return -ENOTTY;
    }
}

int VirtualVideoNode::queryCapability(v4l2_capability* cap) const {
    std::memset(cap, 0, sizeof *cap);
    copyName(cap->driver, sizeof cap->driver, profile_.driver);
    copyName(cap->card, sizeof cap->card, profile_.card);
    copyName(cap->bus_info, sizeof cap->bus_info, "platform:" + profile_.driver);
    // Major version from bit 16 and minor version from bit 8, as KERNEL_VERSION packs them:
    // 0x060100 reads as 6.1.0.
    cap->version = (6u << 16) | (1u << 8);
    cap->device_caps = profile_.device_caps;
    // V4L2_CAP_DEVICE_CAPS tells the caller that device_caps is filled in as well.
    cap->capabilities = profile_.device_caps | V4L2_CAP_DEVICE_CAPS;
    return 0;
}

int VirtualVideoNode::setInput(int input) {
    if (input != 0) return -EINVAL;
    if (streaming_) return -EBUSY;
    input_ = 0;
    return 0;
}

int VirtualVideoNode::enumerateInput(v4l2_input* in) const {
    if (in->index != 0) return -EINVAL;
    // The struct is both question and answer, so the index must be saved before memset wipes it.
    const uint32_t index = in->index;
    std::memset(in, 0, sizeof *in);
    in->index = index;
    copyName(in->name, sizeof in->name, "Camera 0");
    in->type = V4L2_INPUT_TYPE_CAMERA;
    return 0;
}

int VirtualVideoNode::enumerateFormat(v4l2_fmtdesc* f) const {
    // The node's formats in order, for its own buffer type only.
    if (f->type != bufferType() || f->index >= profile_.pixelformats.size()) return -EINVAL;
    const uint32_t index = f->index, type = f->type;
    std::memset(f, 0, sizeof *f);
    f->index = index;
    f->type = type;
    f->pixelformat = profile_.pixelformats[index];
    copyName(f->description, sizeof f->description,
             f->pixelformat == kPixelFormatY12P ? "12-bit Greyscale (Packed)" : "12-bit Greyscale");
    return 0;
}

// There is no owner check here: any open file may look at a buffer, while queueing and dequeueing
// go through checkBuffer().
int VirtualVideoNode::queryBuffer(v4l2_buffer* b) const {
    if (b->type != bufferType()) return -EINVAL;
    if (b->index >= buffers_.size()) return -EINVAL;
    if (profile_.multiplanar && (!b->m.planes || b->length < 1)) return -EINVAL;
    describeBuffer(b->index, b);
    return 0;
}

// Hands out the oldest filled buffer, waiting for one if the file is blocking. The mutex is free
// during the wait, so another thread may stop the stream, raise an error or remove the node; that
// is why these states are tested again on every turn. The lock passed in must hold mutex_.
int VirtualVideoNode::dequeueBuffer(const OpenFile& file, v4l2_buffer* b,
                                    std::unique_lock<std::mutex>& lock) {
    int rc = checkBuffer(file, b);
    if (rc != 0) return rc;
    const bool nonblocking = (file.flags & O_NONBLOCK) != 0;
    // Even a blocking call ends: without a frame by this time it returns -EIO.
    const Clock::time_point limit = Clock::now() + kBlockingWaitLimit;
    bool waited = false;
    while (true) {
        if (vanished_) return -ENODEV;
        if (!streaming_) return -EINVAL;
        if (error_) return -EIO;
        const Clock::time_point now = Clock::now();
        // Frames come into being here, on the caller's thread, so this must run before done_ is
        // examined. A non-blocking call also gets its frame this way.
        advanceLocked(now);
        if (!done_.empty()) break;
        if (nonblocking) return -EAGAIN;
        if (now >= limit) return -EIO;
        // Counted once per call, however often the loop goes back to sleep.
        if (!waited) ++blocking_waits_;
        waited = true;
        // The wait ends at the next due frame, at the limit or on a notification; whichever it
        // was, the loop works out the state afresh.
        changed_.wait_until(lock, nextWakeLocked(limit));
    }
    const uint32_t index = done_.front();
    done_.pop_front();
    buffers_[index].state = BufferState::Dequeued;
    describeBuffer(index, b);
    return 0;
}

int VirtualVideoNode::formatRequest(unsigned long request, v4l2_format* f) {
    if (f->type != bufferType()) return -EINVAL;
    if (request == VIDIOC_G_FMT) {
        // Reported below from the current format.
    } else {
        uint32_t width, height, pixelformat;
        if (profile_.multiplanar) {
            width = f->fmt.pix_mp.width;
            height = f->fmt.pix_mp.height;
            pixelformat = f->fmt.pix_mp.pixelformat;
        } else {
            width = f->fmt.pix.width;
            height = f->fmt.pix.height;
            pixelformat = f->fmt.pix.pixelformat;
        }
        Format adjusted = adjustFormat(width, height, pixelformat);
        // TRY_FMT skips this block and gets the same answer without changing anything.
        if (request == VIDIOC_S_FMT) {
            // As vb2 drivers do: no format change while buffers exist, here
            // or in the queue another program owns.
            if (!buffers_.empty() || streaming_) return -EBUSY;
            if (!claim_ && !claim_name_.empty() && QueueClaim::heldElsewhere(claim_name_))
                return -EBUSY;
            // The sensor is switched before format_ is stored, so when it refuses, the node keeps
            // its old format.
            if (!profile_.media_controller) {
                int rc = sensor_->setMode(static_cast<int>(adjusted.width),
                                          static_cast<int>(adjusted.height), nullptr);
                if (rc != 0) return rc;
            }
            format_ = adjusted;
        }
        const uint32_t type = f->type;
        // pix and pix_mp share this union, so the request has to be read out above before it is
        // cleared for the reply.
        std::memset(&f->fmt, 0, sizeof f->fmt);
        f->type = type;
        const Format& r = adjusted;
        if (profile_.multiplanar) {
            f->fmt.pix_mp.width = r.width;
            f->fmt.pix_mp.height = r.height;
            f->fmt.pix_mp.pixelformat = r.pixelformat;
            f->fmt.pix_mp.field = V4L2_FIELD_NONE;
            f->fmt.pix_mp.colorspace = V4L2_COLORSPACE_RAW;
            f->fmt.pix_mp.num_planes = 1;
            f->fmt.pix_mp.plane_fmt[0].bytesperline = r.bytesperline;
            f->fmt.pix_mp.plane_fmt[0].sizeimage = r.sizeimage;
        } else {
            f->fmt.pix.width = r.width;
            f->fmt.pix.height = r.height;
            f->fmt.pix.pixelformat = r.pixelformat;
            f->fmt.pix.field = V4L2_FIELD_NONE;
            f->fmt.pix.colorspace = V4L2_COLORSPACE_RAW;
            f->fmt.pix.bytesperline = r.bytesperline;
            f->fmt.pix.sizeimage = r.sizeimage;
        }
        return 0;
    }
    // The current format is sent through the TRY_FMT path, so one piece of code fills the reply
    // for all three requests. The call goes only one level deep, because TRY_FMT returns before it
    // gets here.
    v4l2_format current{};
    current.type = f->type;
    if (profile_.multiplanar) {
        current.fmt.pix_mp.width = format_.width;
        current.fmt.pix_mp.height = format_.height;
        current.fmt.pix_mp.pixelformat = format_.pixelformat;
    } else {
        current.fmt.pix.width = format_.width;
        current.fmt.pix.height = format_.height;
        current.fmt.pix.pixelformat = format_.pixelformat;
    }
    *f = current;
    return formatRequest(VIDIOC_TRY_FMT, f);
}

// Replaces the whole set of buffers; a count of 0 gives up the buffers, the ownership and the
// claim. The refusals come before freeBuffersLocked(), so a refused request leaves the existing
// buffers in place.
int VirtualVideoNode::requestBuffers(const OpenFile& file, v4l2_requestbuffers* r) {
    if (r->type != bufferType() || r->memory != V4L2_MEMORY_MMAP) return -EINVAL;
    if (owner_ != 0 && owner_ != file.id) return -EBUSY;
    if (streaming_) return -EBUSY;
    // A queue another program owns refuses this one's request as a
    // second open file's.
    if (r->count != 0 && !claim_ && !claim_name_.empty()) {
        // A claim already held is kept over repeated requests, and is taken only when buffers are
        // really wanted.
        claim_ = QueueClaim::take(claim_name_);
        if (!claim_) return -EBUSY;
    }
    freeBuffersLocked();
    error_ = false;
    // From here poll() answers POLLERR until queueBuffer() gets a first buffer.
    waiting_for_buffers_ = true;
    r->capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP;
    if (r->count == 0) {
        owner_ = 0;
        claim_.reset();
        return 0;
    }
    // The number granted can differ from the number asked for; the caller learns it from r->count.
    const unsigned granted =
        granted_override_ ? granted_override_ : std::min<unsigned>(r->count, kMaxBuffers);
    const size_t length = format_.sizeimage + extra_bytes_;
    // Each buffer's offset starts on a page boundary: a length of 86400 gives a stride of 90112,
    // so buffer 1 has offset 90112. mmap() finds the buffer by this offset.
    const size_t stride = (length + kPage - 1) / kPage * kPage;
    buffers_.resize(granted);
    for (unsigned i = 0; i < granted; ++i) {
        // New memory for every request, because a mapping of an earlier buffer may still hold the
        // old block.
        buffers_[i].memory = std::make_shared<BufferMemory>(length);
        std::memset(buffers_[i].memory->data(), kUncoveredByte, length);
        buffers_[i].offset = static_cast<uint32_t>(i * stride);
    }
    owner_ = file.id;
    r->count = granted;
    return 0;
}

int VirtualVideoNode::checkBuffer(const OpenFile& file, const v4l2_buffer* b) const {
    if (b->type != bufferType() || b->memory != V4L2_MEMORY_MMAP) return -EINVAL;
    if (owner_ != file.id) return -EBUSY;
    // describeBuffer() writes to planes[0], so a multi-planar caller has to supply at least one
    // plane.
    if (profile_.multiplanar && (!b->m.planes || b->length < 1)) return -EINVAL;
    return 0;
}

void VirtualVideoNode::describeBuffer(uint32_t index, v4l2_buffer* b) const {
    const Buffer& buf = buffers_[index];
    // Saved before the memset below, which wipes the caller's pointer to its plane array; it is
    // put back at the end.
    v4l2_plane* planes = profile_.multiplanar ? b->m.planes : nullptr;
    const uint32_t length = static_cast<uint32_t>(buf.memory->length());
    const uint32_t type = b->type;
    std::memset(b, 0, sizeof *b);
    b->index = index;
    b->type = type;
    b->memory = V4L2_MEMORY_MMAP;
    b->field = V4L2_FIELD_NONE;
    b->flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_EOF | buf.flags;
    // The queue state is turned into flags here and not kept in buf.flags, so the two cannot
    // disagree.
    if (buf.state == BufferState::Queued) b->flags |= V4L2_BUF_FLAG_QUEUED;
    if (buf.state == BufferState::Done) b->flags |= V4L2_BUF_FLAG_DONE;
    b->sequence = buf.sequence;
    b->timestamp = toTimeval(buf.time);
    const uint32_t used = buf.bytesused;
    if (planes) {
        std::memset(planes, 0, sizeof *planes);
        planes[0].length = length;
        planes[0].bytesused = used;
        planes[0].m.mem_offset = buf.offset;
        b->m.planes = planes;
        b->length = 1;
    } else {
        b->length = length;
        b->bytesused = used;
        b->m.offset = buf.offset;
    }
}

int VirtualVideoNode::queueBuffer(const OpenFile& file, v4l2_buffer* b) {
    int rc = checkBuffer(file, b);
    if (rc != 0) return rc;
    if (error_) return -EIO;
    if (b->index >= buffers_.size()) return -EINVAL;
    Buffer& buf = buffers_[b->index];
    // Only a buffer on the caller's side may be queued. One that is already queued or done would
    // otherwise stand in the lists twice and could be filled again while the caller reads it.
    if (buf.state != BufferState::Dequeued) return -EINVAL;
    buf.state = BufferState::Queued;
    buf.flags = 0;
    buf.bytesused = 0;
    waiting_for_buffers_ = false;
    queued_.push_back(b->index);
    // Described after the state change, so that the reply carries the QUEUED flag.
    describeBuffer(b->index, b);
    // A waiter that went to sleep with an empty queue chose the full limit as its wake time; it
    // must wake now and work out the next due frame.
    changed_.notify_all();
    return 0;
}

int VirtualVideoNode::streamOn(const OpenFile& file, const uint32_t* type) {
    if (*type != bufferType()) return -EINVAL;
    // vb2: another open file's queue is busy; a queue without buffers
    // cannot stream.
    if (owner_ != 0 && owner_ != file.id) return -EBUSY;
    if (buffers_.empty()) return -EINVAL;
    // Starting a running stream succeeds and changes nothing, so its schedule and counters go on.
    if (streaming_) return 0;
    if (profile_.media_controller) {
        // Pipeline validation: the capture format must match the sensor's.
        const SensorMode m = sensor_->mode();
        if (static_cast<uint32_t>(m.width) != format_.width ||
            static_cast<uint32_t>(m.height) != format_.height)
            return -EPIPE;
        if (pipeline_check_) {
            int rc = pipeline_check_();
            if (rc != 0) return rc;
        }
    }
    // A replayed take plays in the mode it was recorded in only: the driver
    // refuses the stream as a pipeline whose formats do not match.
    std::string why;
    if (!sensor_->replayFits(&why)) {
        writeDiagnostic("%s\n", why.c_str());
        return -EPIPE;
    }
    // Set after the last check that can fail. From here on the sensor refuses a mode change, so
    // the mode just validated stays in force.
    sensor_->setStreaming(true);
    streaming_ = true;
    measurement_ = 0;
    phase_ = 0;
    // measurements_done_ is not reset with these, so a stall or error planned before stream-on
    // still counts from when it was planned.
    produced_ = dropped_ = blocking_waits_ = 0;
    // The first measurement is ready one frame period after stream-on.
    measurement_start_ = Clock::now() + sensor_->measurementPeriod();
    next_frame_ = measurement_start_;
    // Due times never fall below last_due_, so the value of an earlier stream must be cleared
    // before the schedule is worked out.
    last_due_ = Clock::time_point::min();
    scheduleDueLocked();
    changed_.notify_all();
    return 0;
}

int VirtualVideoNode::streamOff(const OpenFile& file, const uint32_t* type) {
    if (*type != bufferType()) return -EINVAL;
    if (owner_ != 0 && owner_ != file.id) return -EBUSY;
    stopStreamingLocked();
    return 0;
}

void VirtualVideoNode::stopStreamingLocked() {
    // Other nodes share the sensor, so it is told to stop only if this node had started it.
    if (streaming_) sensor_->setStreaming(false);
    streaming_ = false;
    // Stream-off ends a fatal error; poll reports POLLERR again until the
    // first buffer is queued.
    error_ = false;
    waiting_for_buffers_ = true;
    // Every buffer comes back to the caller's side; none is filled any more.
    for (Buffer& b : buffers_) b.state = BufferState::Dequeued;
    queued_.clear();
    done_.clear();
    // Waiting calls must wake to see that the stream is over: dequeueBuffer() then returns -EINVAL
    // and poll() returns POLLERR.
    changed_.notify_all();
}

void VirtualVideoNode::freeBuffersLocked() {
    // Mappings keep their memory; the queue forgets it.
    buffers_.clear();
    queued_.clear();
    done_.clear();
}

void VirtualVideoNode::release(const OpenFile& file) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Closing a file that does not own the queue leaves it alone. The owner's close ends the
    // stream and lets another file request buffers.
    if (owner_ != file.id) return;
    stopStreamingLocked();
    freeBuffersLocked();
    owner_ = 0;
    claim_.reset();
}

int VirtualVideoNode::poll(const OpenFile&, short events, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A negative timeout, endless for poll(2), is cut to kBlockingWaitLimit here, after which the
    // call returns 0.
    const auto wait = timeout_ms < 0 ? std::chrono::milliseconds(kBlockingWaitLimit)
                                     : std::chrono::milliseconds(timeout_ms);
    const Clock::time_point limit = Clock::now() + wait;
    // A signal delivered to the waiting thread: poll(2) fails with EINTR.
    const Clock::time_point interrupt =
        interrupt_every_.count() > 0 ? Clock::now() + interrupt_every_ : Clock::time_point::max();
    // As poll(2) reports a driver's mask: what was asked for, and errors and
    // hang-ups always.
    const short readable = static_cast<short>((POLLIN | POLLRDNORM) & events);
    bool waited = false;
    while (true) {
        // The video device is unregistered: the V4L2 core answers for it.
        if (vanished_) return POLLERR | POLLHUP;
        // vb2: nothing to wait for when not streaming or in an error state,
        // or (a capture queue) before the first buffer is queued.
        if (!streaming_ || error_ || waiting_for_buffers_) return POLLERR;
        const Clock::time_point now = Clock::now();
        advanceLocked(now);
        // Filled buffers end the wait only if the caller asked for readability.
        if (!done_.empty() && readable) return readable;
        // Tested after the schedule has advanced, so a timeout of 0 still reports a frame that is
        // already due. When the timeout and the interrupt have both passed, the timeout wins.
        if (now >= limit) return 0;
        if (now >= interrupt) return -EINTR;
        if (!waited) ++blocking_waits_;
        waited = true;
        changed_.wait_until(lock, std::min(nextWakeLocked(limit), interrupt));
    }
}

int VirtualVideoNode::mmap(const OpenFile&, size_t length, int prot, int flags, int64_t offset,
                           std::shared_ptr<BufferMemory>* memory, void** addr) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (vanished_) return -ENODEV;
    if (!(flags & MAP_SHARED) || !(prot & PROT_READ)) return -EINVAL;
    // The offset must equal one given out by describeBuffer(). The shared pointer handed back
    // keeps the memory alive after the queue has dropped its buffer.
    for (const Buffer& b : buffers_) {
        if (static_cast<int64_t>(b.offset) != offset) continue;
        // A mapping may cover the whole last page: a buffer of 86400 bytes can be mapped up to
        // 90112.
        const size_t mappable = (b.memory->length() + kPage - 1) / kPage * kPage;
        if (length == 0 || length > mappable) return -EINVAL;
        *memory = b.memory;
        *addr = b.memory->data();
        return 0;
    }
    return -EINVAL;
}

// Brings the schedule up to now. Each turn deals with one due frame: it fills the oldest queued
// buffer, or drops the frame when none is queued. A stall, an error or the end of a replay stops
// the loop early, leaving later frames undone.
void VirtualVideoNode::advanceLocked(Clock::time_point now) {
    resumeIfDueLocked(now);
    if (!streaming_ || stalled_ || vanished_) return;
    const int per_measurement = sensor_->framesPerMeasurement();
    while (due_ <= now) {
        if (queued_.empty()) {
            // Nothing to fill: measurements that passed entirely are dropped
            // at once rather than one frame at a time.
            const auto period = sensor_->periodAfter(measurement_);
            const auto behind = now - measurement_start_;
            if (phase_ == 0 && behind > 2 * period) {
                // Jumps ahead only at the start of a measurement, so phases stay in step. With a
                // period of 40 ms and 130 ms behind, skip is 130 / 40 - 1 = 2; the start moves by
                // 80 ms and the remaining 50 ms are stepped through frame by frame. The condition
                // above guarantees a skip of at least 1.
                const int64_t skip = behind / period - 1;
                measurement_ += static_cast<uint64_t>(skip);
                measurement_start_ += skip * period;
                next_frame_ = measurement_start_;
                // The loop condition reads due_, so it must be renewed before continuing.
                scheduleDueLocked();
                // Skipped frames count as produced too, so the sequence numbers taken from
                // produced_ show the gap.
                produced_ += static_cast<uint64_t>(skip) * per_measurement;
                dropped_ += static_cast<uint64_t>(skip) * per_measurement;
                measurements_done_ += static_cast<uint64_t>(skip);
                measurementFinishedLocked(now);
                if (stalled_ || error_) return;
                continue;
            }
            ++dropped_;
        } else {
            const uint32_t index = queued_.front();
            // When the replay has ended, the buffer stays at the head of queued_ and is not handed
            // out.
            if (!fillLocked(buffers_[index])) return;
            queued_.pop_front();
            done_.push_back(index);
        }
        last_due_ = due_;
        // Raised after the fill, which uses the old value as the sequence number; the first frame
        // after stream-on is therefore 0.
        ++produced_;
        const uint64_t measurement = measurement_;
        stepScheduleLocked();
        // The index moves only when the last phase has passed, so this is true once per
        // measurement.
        if (measurement_ != measurement) {
            ++measurements_done_;
            measurementFinishedLocked(now);
            if (stalled_ || error_) return;
        }
    }
}

void VirtualVideoNode::measurementFinishedLocked(Clock::time_point now) {
    // Compared with >= because a skip can add several measurements at once and step over the exact
    // number. Clearing the target makes the stall happen once.
    if (stall_at_ != 0 && measurements_done_ >= stall_at_) {
        stall_at_ = 0;
        stalled_ = true;
        // A negative length sets a time that is never reached, so such a stall lasts until
        // setStalled(false).
        resume_at_ = stall_length_.count() < 0 ? Clock::time_point::max() : now + stall_length_;
    }
    if (queue_error_at_ != 0 && measurements_done_ >= queue_error_at_) {
        queue_error_at_ = 0;
        error_ = true;
        changed_.notify_all();
    }
}

void VirtualVideoNode::resumeIfDueLocked(Clock::time_point now) {
    if (!stalled_ || now < resume_at_) return;
    // The time is used up; a later stall must not find it and end at once.
    resume_at_ = Clock::time_point::max();
    resumeLocked(now);
    stalled_ = false;
}

void VirtualVideoNode::resumeLocked(Clock::time_point now) {
    if (!streaming_) return;
    // The sensor resumes with a fresh measurement rather than a burst of
    // everything it missed.
    phase_ = 0;
    // The same lead as at stream-on. measurement_ keeps its value, so numbering goes on from the
    // measurement that was interrupted.
    measurement_start_ = now + sensor_->measurementPeriod();
    next_frame_ = measurement_start_;
    scheduleDueLocked();
}

void VirtualVideoNode::stepScheduleLocked() {
    if (++phase_ == sensor_->framesPerMeasurement()) {
        phase_ = 0;
        // A new frame rate takes effect from the next measurement on.
        measurement_start_ += sensor_->periodAfter(measurement_);
        ++measurement_;
    }
    // Counted from the start of the measurement and not from the last due time, so jitter does not
    // add up. With a spacing of 1 ms, phase 3 falls 3 ms after the start.
    next_frame_ = measurement_start_ + phase_ * sensor_->frameSpacing();
    scheduleDueLocked();
}

void VirtualVideoNode::scheduleDueLocked() {
    const auto jitter = sensor_->jitter();
    Clock::time_point due = next_frame_;
    if (jitter.count() > 0) {
        // xorshift64: a fixed sequence, so a run can be repeated.
        jitter_state_ ^= jitter_state_ << 13;
        jitter_state_ ^= jitter_state_ >> 7;
        jitter_state_ ^= jitter_state_ << 17;
        // The remainder by jitter + 1 includes both ends: a jitter of 200 gives a delay from 0 to
        // 200 microseconds.
        due += std::chrono::microseconds(
            static_cast<int64_t>(jitter_state_ % static_cast<uint64_t>(jitter.count() + 1)));
    }
    // With jitter larger than the frame spacing, a frame could fall before its predecessor; the
    // later time is used, so time stamps do not run backwards.
    due_ = std::max(due, last_due_);
}

// Passes over skip frames, then reports left frames. After flagErrorFrames(3, 2) skip is 2 and
// left is 2: frames 1 and 2 pass, 3 and 4 are hit, later ones pass again. Dropped frames do not
// count, as only fillLocked() asks.
bool VirtualVideoNode::FrameFault::hits() {
    if (skip > 0) {
        --skip;
        return false;
    }
    if (left == 0) return false;
    --left;
    return true;
}

// Fills one buffer from a cache of two levels: rendered_ holds two measurements, and each keeps
// its phases laid out in the node's format. The phases of one measurement thus share one
// rendering, and an unchanging scene soon needs just a copy per frame. Returns false only when a
// measurement cannot be rendered, which ends the stream.
bool VirtualVideoNode::fillLocked(Buffer& buffer) {
    const RenderSettings settings = sensor_->renderSettings();
    // A still, noise-free scene renders the same measurement every time.
    const bool changing = settings.scene.changes() || settings.replay;
    const uint64_t index = changing ? measurement_ : 0;
    Rendered* r = nullptr;
    for (Rendered& candidate : rendered_)
        if (candidate.valid && candidate.index == index &&
            sameRendering(settings, candidate.settings))
            r = &candidate;
    if (!r) {
        // Replace the entry not used last.
        last_rendered_ = 1 - last_rendered_;
        r = &rendered_[last_rendered_];
        // Marked invalid first, because rendering overwrites the samples; after a failure the
        // entry must not match a later lookup.
        r->valid = false;
        if (!renderMeasurement(settings, index, r->samples)) {
            endReplayLocked(settings);
            return false;
        }
        r->valid = true;
        r->index = index;
        r->settings = settings;
        // The laid-out frames were made from the old samples.
        r->laid.clear();
    }
    last_rendered_ = static_cast<int>(r - rendered_);
    // Line length and packing depend on the format, so a new format makes the laid-out frames
    // useless while the samples stay good.
    if (!(r->laid_format == format_)) {
        r->laid.clear();
        r->laid_format = format_;
    }
    r->laid.resize(static_cast<size_t>(sensor_->framesPerMeasurement()));
    std::vector<uint8_t>& bytes = r->laid[static_cast<size_t>(phase_)];
    // Empty means this phase has not been laid out yet; clearing and resizing the list above gives
    // empty entries.
    if (bytes.empty()) {
        const size_t frame =
            static_cast<size_t>(settings.mode.width) * static_cast<size_t>(settings.mode.height);
        bytes.assign(format_.sizeimage, 0);
        // The phases lie back to back in samples: at 240 x 180 a frame has 43200 samples, so phase
        // 2 starts at sample 86400.
        layoutFrame(layoutOf(format_.pixelformat), r->samples.data() + phase_ * frame,
                    static_cast<uint32_t>(settings.mode.width),
                    static_cast<uint32_t>(settings.mode.height), format_.bytesperline, bytes.data(),
                    bytes.size());
    }
    // Copies no more than the buffer holds; extra bytes behind the frame keep the filler written
    // when the buffer was made.
    const size_t filled = std::min(bytes.size(), buffer.memory->length());
    std::memcpy(buffer.memory->data(), bytes.data(), filled);
    buffer.flags = 0;
    buffer.bytesused = format_.sizeimage;
    if (error_frames_.hits()) {
        buffer.flags = V4L2_BUF_FLAG_ERROR;
        // The second half is replaced by filler, so a flagged frame really is damaged while
        // bytesused still gives the full size.
        std::memset(buffer.memory->data() + filled / 2, kUncoveredByte, filled - filled / 2);
    }
    if (short_frames_.hits()) {
        // With 86400 bytes filled, kHalfFrame leaves 43200 and a short_bytes_ of 1000 leaves 1000.
        // What follows is overwritten with filler, so a reader that ignores bytesused does not
        // find a whole picture.
        const size_t used =
            short_bytes_ == kHalfFrame ? filled / 2 : std::min(short_bytes_, filled);
        buffer.bytesused = static_cast<uint32_t>(used);
        std::memset(buffer.memory->data() + used, kUncoveredByte, filled - used);
    }
    buffer.state = BufferState::Done;
    buffer.sequence = static_cast<uint32_t>(produced_);
    // The time the frame was due and not the time it was filled, so a slow caller does not shift
    // the time stamps.
    buffer.time = due_;
    return true;
}

void VirtualVideoNode::endReplayLocked(const RenderSettings& settings) {
    // No frame of zeros is ever handed out: the replay ends as a camera that
    // was unplugged, with one line saying why.
    const std::string path = settings.replay ? printableText(settings.replay->path()) : "";
    writeDiagnostic(
        "replay file '%s' changed while it played: capture %llu no longer matches "
        "the take; the replay ends\n",
        path.c_str(), static_cast<unsigned long long>(measurement_));
    // The same steps as vanish(), written out because the caller already holds mutex_ and vanish()
    // would lock it again.
    vanished_ = true;
    if (streaming_) sensor_->setStreaming(false);
    streaming_ = false;
    changed_.notify_all();
}

VirtualVideoNode::Clock::time_point VirtualVideoNode::nextWakeLocked(
    Clock::time_point limit) const {
    // No frame falls due during a stall. One without an end has the largest time here, which
    // leaves the limit.
    if (stalled_) return std::min(resume_at_, limit);
    // With nothing queued no frame can be delivered, so waking at due_ would be useless;
    // queueBuffer() notifies when that changes.
    if (!streaming_ || queued_.empty()) return limit;
    return std::min(due_, limit);
}

void VirtualVideoNode::setGrantedBuffers(unsigned count) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Takes effect at the next buffer request; 0 goes back to granting what is asked, up to
    // kMaxBuffers.
    granted_override_ = std::min(count, kMaxBuffers);
}

void VirtualVideoNode::setExtraBufferBytes(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Buffers that exist keep their length; the next request adds these bytes.
    extra_bytes_ = bytes;
}

void VirtualVideoNode::shareQueue(std::string claim_name) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The claim itself is taken by the next buffer request; an empty name means the queue is not
    // shared.
    claim_name_ = std::move(claim_name);
}

void VirtualVideoNode::setStalled(bool stalled) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only a change from stalled to running restarts the schedule; calling this on a running node
    // must not delay its next frame.
    if (stalled_ && !stalled) resumeLocked(Clock::now());
    // Drops the end of a timed stall, so a stall set here lasts until it is lifted here.
    resume_at_ = Clock::time_point::max();
    stalled_ = stalled;
    changed_.notify_all();
}

void VirtualVideoNode::stallAfter(uint64_t measurements, std::chrono::milliseconds length) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted from now: with 10 measurements done and 5 asked for, the stall begins once 15 are
    // done.
    stall_at_ = measurements_done_ + measurements;
    stall_length_ = length;
}

void VirtualVideoNode::queueErrorAfter(uint64_t measurements) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_error_at_ = measurements_done_ + measurements;
}

// Affects poll() only, which then fails with -EINTR after this long without a frame. Zero or a
// negative value turns it off.
void VirtualVideoNode::interruptWaits(std::chrono::milliseconds every) {
    std::lock_guard<std::mutex> lock(mutex_);
    interrupt_every_ = every;
}

// Ends the stream but leaves buffers and ownership alone; release() clears them when the owner
// closes its file.
void VirtualVideoNode::vanish() {
    std::lock_guard<std::mutex> lock(mutex_);
    vanished_ = true;
    if (streaming_) sensor_->setStreaming(false);
    streaming_ = false;
    changed_.notify_all();
}

void VirtualVideoNode::flagErrorFrames(uint64_t nth, uint64_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    // nth counts from 1, starting with the next frame filled; 0 means the same as 1.
    error_frames_ = {nth > 0 ? nth - 1 : 0, count};
}

void VirtualVideoNode::shortenFrames(uint64_t nth, uint64_t count, size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    short_frames_ = {nth > 0 ? nth - 1 : 0, count};
    short_bytes_ = bytes;
}

void VirtualVideoNode::setPixelFormats(std::vector<uint32_t> formats) {
    // An empty list is ignored because adjustFormat() falls back to the first entry. A new list
    // affects later format requests; format_ stays until one of them sets it.
    if (formats.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    pixelformats_ = std::move(formats);
}

// The error holds until stream-off or a new buffer request clears it; meanwhile queueing and
// dequeueing return -EIO.
void VirtualVideoNode::queueError() {
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = true;
    changed_.notify_all();
}

bool VirtualVideoNode::streaming() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return streaming_;
}

// Includes the dropped frames, so the number delivered into buffers is this minus framesDropped().
// Both start again from 0 at stream-on.
uint64_t VirtualVideoNode::framesProduced() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return produced_;
}

uint64_t VirtualVideoNode::framesDropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

// The number of dequeue and poll calls since stream-on that had to sleep, not the number of times
// they woke.
uint64_t VirtualVideoNode::blockingWaits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocking_waits_;
}

}  // namespace Kelvora::Virtual
