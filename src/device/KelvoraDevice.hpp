// The device model: plane sizes, controls, stream set-up and the conversion
// of one raw capture into raw or depth output, for one sensor family.
#pragma once

#include <cstdint>

#include "KelvoraTOFCamera.hpp"
#include "platform/board.hpp"

namespace Kelvora {

class KelvoraTOFSensor;

class KelvoraDevice {
public:
    virtual ~KelvoraDevice() = default;

    virtual DeviceType getDeviceType() = 0;
    // Raw and depth plane sizes for the current settings; `info` carries the
    // height already multiplied by frames_per_capture.
    virtual void getFrameSize(FrameSize* raw, FrameSize* depth, CameraInfo info) = 0;
    // Binds the model to its transport (not owned) and acquires what it needs.
    virtual int init(KelvoraTOFSensor* sensor) = 0;
    virtual int close() = 0;
    virtual int preStart() = 0;
    virtual int postStart() = 0;
    virtual int stop() = 0;
    virtual int setControl(CameraCtrl control, int value) = 0;
    virtual int setControlExt(CameraCtrl control, const char* text) = 0;
    virtual int getControl(CameraCtrl control, int* value) = 0;
    virtual int getControlExt(CameraCtrl control, const char** text) = 0;
    // Whether the captures of the stream just started can be converted to
    // `type`; a model that cannot says why in one line and answers false, and
    // the start is refused instead of streaming frames that never come.
    virtual bool canDeliver(FrameType /*type*/) { return true; }
    // The highest frame rate of the current mode, from the sensor-mode
    // table: the upper bound of setControl(FRAME_RATE) and the ceiling the
    // automatic adjustment raises the rate to. 0, or the status that tells
    // why the current settings have no such rate.
    virtual int getHighestFrameRate(int* value) = 0;
    // Whether a raw frame of the running stream is its capture byte for byte,
    // with raw planes of `raw_plane_bytes`: the capture thread then reads
    // captures straight into raw frame buffers and getRawImages is not called.
    virtual bool rawIsCapture(size_t /*raw_plane_bytes*/) { return false; }
    // Capture-thread conversions; they write into planes the pool allocated.
    virtual bool getRawImages(const uint8_t* capture, int16_t* raw) = 0;
    virtual bool getPhaseImage(const uint8_t* capture, float* depth, float* amplitude,
                               float* confidence) = 0;

    BoardKind board = UNKNOWN;
    KelvoraTOFSensor* sensor = nullptr;

protected:
    explicit KelvoraDevice(BoardKind b) : board(b) {}
    KelvoraDevice(const KelvoraDevice&) = delete;
    KelvoraDevice& operator=(const KelvoraDevice&) = delete;
};

}  // namespace Kelvora
