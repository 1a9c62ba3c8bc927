// Test helpers for the virtual board: a board from its option text in one
// line, and a minimal V4L2 capture client that streams from its video node
// the way a capture program does.
#pragma once

#include <linux/videodev2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "KelvoraTOFCamera.hpp"
#include "platform/system_seam.hpp"
#include "virtual/board/virtual_board.hpp"

namespace Kelvora::Testing {

// The virtual board families that have a CSI camera (all but "pc").
inline constexpr const char* kCameraBoards[] = {"jetson-nano", "jetson", "raspberry-pi",
                                                "raspberry-pi-5", "radxa-rock"};

// The board `text` names ("raspberry-pi-5,depth=1500"); the test fails when
// the text is refused.
std::shared_ptr<Virtual::VirtualBoard> virtualBoard(const std::string& text);

// A camera constructed on its own virtual board: the board is installed as
// the seam while the camera is built, so the camera keeps it.
struct VirtualCamera {
    explicit VirtualCamera(const std::string& text)
        : board(virtualBoard(text)), installed(board), camera() {}
    std::shared_ptr<Virtual::VirtualBoard> board;
    ScopedSeam installed;
    KelvoraTOFCamera camera;
};

// Opens /dev/video0 and streams with mapped buffers. Every step reports its
// seam status; the destructor stops, unmaps and closes what is left.
class CaptureClient {
public:
    explicit CaptureClient(Virtual::VirtualBoard& board, int flags = 0);
    ~CaptureClient();
    CaptureClient(const CaptureClient&) = delete;
    CaptureClient& operator=(const CaptureClient&) = delete;

    int fd() const { return fd_; }
    uint32_t type() const { return type_; }
    // The node's buffer type from its capabilities (1 or 9).
    v4l2_format format();  // G_FMT
    // TRY_FMT or S_FMT of width x height in `pixelformat`; the answer in *out.
    int negotiate(unsigned long request, uint32_t width, uint32_t height, uint32_t pixelformat,
                  v4l2_format* out);
    // REQBUFS, then QUERYBUF, mmap and QBUF of every granted buffer.
    int requestAndQueue(uint32_t count);
    int streamOn();
    int streamOff();
    // DQBUF into `b` (planes kept by the client for type 9).
    int dequeue(v4l2_buffer* b);
    int requeue(v4l2_buffer* b);
    const uint8_t* bufferData(uint32_t index) const { return maps_[index].addr; }
    size_t bufferLength(uint32_t index) const { return maps_[index].length; }
    size_t bufferCount() const { return maps_.size(); }
    int unmapAll();

private:
    struct Map {
        uint8_t* addr;
        size_t length;
    };
    void prepare(v4l2_buffer* b, uint32_t index);

    Virtual::VirtualBoard& board_;
    int fd_ = -1;
    uint32_t type_ = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    std::vector<Map> maps_;
    v4l2_plane planes_[VIDEO_MAX_PLANES] = {};
};

// The V4L2 time stamp of a buffer in microseconds.
int64_t timestampUs(const v4l2_buffer& b);

}  // namespace Kelvora::Testing
