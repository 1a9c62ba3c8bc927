// Test access to the camera's internals (a friend of KelvoraTOFCamera).
#pragma once

#include <memory>

#include "KelvoraTOFCamera.hpp"
#include "core/frame_pool.hpp"
#include "device/KelvoraDevice.hpp"
#include "sensor/KelvoraTOFSensor.hpp"

namespace Kelvora {

// Gives tests static entry points into a KelvoraTOFCamera's private state, holding none of its
// own: each call works on the camera passed in. A test can start with openWith to supply a
// transport, then swap the device model through installDevice, which binds it to the sensor the
// camera holds at that moment. The rest read or set single fields, or run the camera's own frame
// and rate steps directly.
class CameraProbe {
public:
    // Opens the camera on a given transport, as open() does after building it.
    static TofErrorCode openWith(KelvoraTOFCamera& cam, std::unique_ptr<KelvoraTOFSensor> t,
                                 Connection connect = Connection::CSI, int index = 0) {
        // Stored before openTransport runs, so that it finds these values in info. A negative
        // index wraps in the cast: -1 becomes 4294967295.
        cam.info.index = static_cast<uint32_t>(index);
        cam.info.connect = connect;
        return cam.openTransport(std::move(t));
    }
    // Replaces the device model with a test double and binds it.
    static int installDevice(KelvoraTOFCamera& cam, std::unique_ptr<KelvoraDevice> d,
                             DeviceType type = HQVGA) {
        // The move destroys the previous device, so pointers obtained earlier from device()
        // dangle. The sensor passed to init below is null if the camera holds none.
        cam.device = std::move(d);
        cam.info.device_type = type;
        return cam.device->init(cam.sensor.get());
    }
    // These three return borrowed pointers; the camera keeps ownership, so callers must not delete
    // them.
    static KelvoraTOFSensor* sensor(KelvoraTOFCamera& cam) { return cam.sensor.get(); }
    static KelvoraDevice* device(KelvoraTOFCamera& cam) { return cam.device.get(); }
    static FramePool* pool(KelvoraTOFCamera& cam) { return cam.pool.get(); }
    static BoardKind board(KelvoraTOFCamera& cam) { return cam.board; }
    static bool streaming(KelvoraTOFCamera& cam) { return !cam.stopped.load(); }

    static bool skipThisFrame(KelvoraTOFCamera& cam) { return cam.skipThisFrame(); }
    static int32_t frameCounter(KelvoraTOFCamera& cam) { return cam.frame_counter; }

    static void updateFps(KelvoraTOFCamera& cam) { cam.updateFps(); }
    static void updateFpsAt(KelvoraTOFCamera& cam, int64_t ns) { cam.updateFpsAt(ns); }
    // Only overwrites the field; fps and the interval stay as they were until an update runs.
    static void setLastFrameTime(KelvoraTOFCamera& cam, int64_t ns) { cam.last_frame_time = ns; }
    static float fps(KelvoraTOFCamera& cam) { return cam.fps; }
    static void setFps(KelvoraTOFCamera& cam, float f) { cam.fps = f; }
    static float interval(KelvoraTOFCamera& cam) { return cam.frame_interval_ms; }
    static float alpha(KelvoraTOFCamera& cam) { return cam.fps_alpha; }
    static int32_t fpsFrames(KelvoraTOFCamera& cam) { return cam.fps_frames; }
    static void adjustFrameRate(KelvoraTOFCamera& cam) { cam.adjustFrameRate(); }
    static int setOutputType(KelvoraTOFCamera& cam, FrameType t) { return cam.setOutputType(t); }
    // Returns a shared_ptr copy, which keeps the seam alive even after the camera is gone.
    static std::shared_ptr<SystemSeam> seam(KelvoraTOFCamera& cam) { return cam.seam; }
};

}  // namespace Kelvora
