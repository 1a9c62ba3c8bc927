// The requests KELVORA_VIRTUAL_CAMERA's fail= key can make fail: what the
// CSI transport asks of the kernel. One table for the parser and the board.
#pragma once

#include <linux/videodev2.h>

namespace Kelvora::Virtual {

struct FailableRequest {
    enum Kind { Open, Poll, Mmap, Ioctl };
    const char* name;
    Kind kind;
    unsigned long ioctl;  // the request of an Ioctl, else 0
};

inline constexpr FailableRequest kFailableRequests[] = {
    {"open", FailableRequest::Open, 0},
    {"poll", FailableRequest::Poll, 0},
    {"mmap", FailableRequest::Mmap, 0},
    {"VIDIOC_QUERYCAP", FailableRequest::Ioctl, VIDIOC_QUERYCAP},
    {"VIDIOC_S_INPUT", FailableRequest::Ioctl, VIDIOC_S_INPUT},
    {"VIDIOC_G_FMT", FailableRequest::Ioctl, VIDIOC_G_FMT},
    {"VIDIOC_S_FMT", FailableRequest::Ioctl, VIDIOC_S_FMT},
    {"VIDIOC_TRY_FMT", FailableRequest::Ioctl, VIDIOC_TRY_FMT},
    {"VIDIOC_REQBUFS", FailableRequest::Ioctl, VIDIOC_REQBUFS},
    {"VIDIOC_QUERYBUF", FailableRequest::Ioctl, VIDIOC_QUERYBUF},
    {"VIDIOC_QBUF", FailableRequest::Ioctl, VIDIOC_QBUF},
    {"VIDIOC_DQBUF", FailableRequest::Ioctl, VIDIOC_DQBUF},
    {"VIDIOC_STREAMON", FailableRequest::Ioctl, VIDIOC_STREAMON},
    {"VIDIOC_STREAMOFF", FailableRequest::Ioctl, VIDIOC_STREAMOFF},
    {"VIDIOC_S_CTRL", FailableRequest::Ioctl, VIDIOC_S_CTRL},
    {"VIDIOC_G_CTRL", FailableRequest::Ioctl, VIDIOC_G_CTRL},
};

}  // namespace Kelvora::Virtual
