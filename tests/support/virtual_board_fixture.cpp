/*
 * Builds a virtual board from option text and drives its video node through the V4L2 buffer cycle.
 * The buffer type picked when the client opens the node decides how later format and buffer
 * requests are filled in. requestAndQueue maps and queues the buffers; after streamOn, dequeue and
 * requeue pass them back and forth until streamOff.
 */
#include "support/virtual_board_fixture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

namespace Kelvora::Testing {

std::shared_ptr<Virtual::VirtualBoard> virtualBoard(const std::string& text) {
    std::string error;
    auto board = Virtual::VirtualBoard::fromText(text, &error);
    if (!board) {
        ADD_FAILURE() << "board text '" << text << "' refused: " << error;
        // A default board takes the refused one's place, so callers can dereference the result
        // while the recorded failure still fails the test.
        board = std::make_shared<Virtual::VirtualBoard>(Virtual::VirtualBoardOptions{});
    }
    return board;
}

CaptureClient::CaptureClient(Virtual::VirtualBoard& board, int flags) : board_(board) {
    fd_ = board_.open("/dev/video0", O_RDWR | flags);
    if (fd_ < 0) return;
    v4l2_capability cap{};
    // Single-planar stays the choice unless the node reports multi-planar capture alone.
    if (board_.ioctl(fd_, VIDIOC_QUERYCAP, &cap) == 0 &&
        !(cap.device_caps & V4L2_CAP_VIDEO_CAPTURE) &&
        (cap.device_caps & V4L2_CAP_VIDEO_CAPTURE_MPLANE))
        type_ = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
}

CaptureClient::~CaptureClient() {
    if (fd_ < 0) return;
    // Streaming stops before the mappings go, and the descriptor closes last because STREAMOFF
    // needs it.
    streamOff();
    unmapAll();
    board_.close(fd_);
}

v4l2_format CaptureClient::format() {
    v4l2_format f{};
    f.type = type_;
    EXPECT_EQ(board_.ioctl(fd_, VIDIOC_G_FMT, &f), 0);
    return f;
}

int CaptureClient::negotiate(unsigned long request, uint32_t width, uint32_t height,
                             uint32_t pixelformat, v4l2_format* out) {
    v4l2_format f{};
    f.type = type_;
    if (type_ == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) {
        f.fmt.pix_mp.width = width;
        f.fmt.pix_mp.height = height;
        f.fmt.pix_mp.pixelformat = pixelformat;
        f.fmt.pix_mp.num_planes = 1;
    } else {
        f.fmt.pix.width = width;
        f.fmt.pix.height = height;
        f.fmt.pix.pixelformat = pixelformat;
    }
    int rc = board_.ioctl(fd_, request, &f);
    if (out) *out = f;
    return rc;
}

void CaptureClient::prepare(v4l2_buffer* b, uint32_t index) {
    std::memset(b, 0, sizeof *b);
    b->index = index;
    b->type = type_;
    b->memory = V4L2_MEMORY_MMAP;
    if (type_ == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) {
        // The buffer points at the client's one plane array, so the next prepare call overwrites
        // the planes of a buffer dequeued earlier. Requeue a multi-planar buffer before dequeuing
        // another.
        std::memset(planes_, 0, sizeof planes_);
        b->m.planes = planes_;
        b->length = 1;
    }
}

int CaptureClient::requestAndQueue(uint32_t count) {
    v4l2_requestbuffers r{};
    r.count = count;
    r.type = type_;
    r.memory = V4L2_MEMORY_MMAP;
    int rc = board_.ioctl(fd_, VIDIOC_REQBUFS, &r);
    if (rc != 0) return rc;
    // REQBUFS writes back the number of buffers granted, which may differ from the number asked
    // for.
    for (uint32_t i = 0; i < r.count; ++i) {
        v4l2_buffer b;
        prepare(&b, i);
        if ((rc = board_.ioctl(fd_, VIDIOC_QUERYBUF, &b)) != 0) return rc;
        const bool mp = type_ == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
        const size_t length = mp ? b.m.planes[0].length : b.length;
        const int64_t offset = mp ? b.m.planes[0].m.mem_offset : b.m.offset;
        void* addr = nullptr;
        rc = board_.mmap(&addr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, offset);
        if (rc != 0) return rc;
        // Recorded before QBUF, so a buffer that cannot be queued is still unmapped by unmapAll.
        maps_.push_back({static_cast<uint8_t*>(addr), length});
        if ((rc = board_.ioctl(fd_, VIDIOC_QBUF, &b)) != 0) return rc;
    }
    return 0;
}

int CaptureClient::streamOn() {
    uint32_t t = type_;
    return board_.ioctl(fd_, VIDIOC_STREAMON, &t);
}

int CaptureClient::streamOff() {
    uint32_t t = type_;
    return board_.ioctl(fd_, VIDIOC_STREAMOFF, &t);
}

int CaptureClient::dequeue(v4l2_buffer* b) {
    prepare(b, 0);
    return board_.ioctl(fd_, VIDIOC_DQBUF, b);
}

int CaptureClient::requeue(v4l2_buffer* b) {
    return board_.ioctl(fd_, VIDIOC_QBUF, b);
}

int CaptureClient::unmapAll() {
    int rc = 0;
    for (const Map& m : maps_) {
        int r = board_.munmap(m.addr, m.length);
        // A failure does not stop the loop; the last one is returned.
        if (r != 0) rc = r;
    }
    maps_.clear();
    return rc;
}

int64_t timestampUs(const v4l2_buffer& b) {
    // The seconds are widened before the multiplication: 2 s and 500 us give 2000500.
    return static_cast<int64_t>(b.timestamp.tv_sec) * 1000000 + b.timestamp.tv_usec;
}

}  // namespace Kelvora::Testing
