// The sensor transport: moves raw captures from the hardware into memory and
// carries the settings that live on the camera module.
#pragma once

#include <string>

#include <cstdint>

#include "KelvoraTOFCamera.hpp"
#include "base/stream_counters.hpp"

namespace Kelvora {

// A capture, as readFrame leaves it: frames_per_capture sensor frames back to
// back, each width x height native-endian 16-bit samples in row order.
class KelvoraTOFSensor {
public:
    virtual ~KelvoraTOFSensor() = default;

    // Opens the devices; on 0 it has written width, height, bit_width and bpp
    // of `info` and kept a copy of the whole record.
    virtual int open(CameraInfo& info) = 0;
    // Releases what open acquired. Destructors release nothing.
    virtual int close() = 0;
    virtual int start() = 0;
    virtual int stop() = 0;
    virtual CameraInfo getCameraInfo() = 0;
    // Fills `capture` with one capture and its time; 0, or a failure after
    // which the buffer holds no capture. Runs on the capture thread only.
    virtual int readFrame(uint8_t* capture, uint64_t* timestamp) = 0;
    virtual int setControl(CameraCtrl ctrl, int value) = 0;
    virtual int getControl(CameraCtrl ctrl, int* value) = 0;
    // After a failed readFrame: whether that read met the device itself gone
    // (unplugged, its driver unbound), rather than one frame or request that
    // failed. The capture loop then spaces its reads out instead of retrying
    // at once. Capture thread only; false for a transport that cannot tell.
    virtual bool deviceGone() const { return false; }
    // Whether the camera module can be asked for `ctrl` at all (a CSI board
    // with no node that carries the module's controls cannot): lets the
    // camera leave out a step of its own that could only fail.
    virtual bool offersControl(CameraCtrl) const { return true; }
    // Where the open camera's device sits on the machine's buses, the same
    // after an unplug and re-plug under another node; empty when unknown.
    virtual std::string busPath() const { return std::string(); }
    // Asks a readFrame waiting in another thread to give up soon (stop() is
    // waiting for the capture thread); start() forgets it. Any thread.
    virtual void cancelRead() {}

    // Sensor frames per capture: 4 for the 240 x 180 sensor, else 1.
    int32_t frames_per_capture = 1;
    // Where readFrame counts what the driver did to the frames; the camera
    // owns the counts and sets this at open. Null: nothing is counted.
    StreamCounters* stream_counters = nullptr;

protected:
    KelvoraTOFSensor() = default;
    KelvoraTOFSensor(const KelvoraTOFSensor&) = delete;
    KelvoraTOFSensor& operator=(const KelvoraTOFSensor&) = delete;
};

}  // namespace Kelvora
