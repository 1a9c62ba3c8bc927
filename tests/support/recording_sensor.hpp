// A transport that records the controls it is given, answers them as told and
// reports the stream size it is told to; it delivers no frames.
#pragma once

#include <utility>
#include <vector>

#include "sensor/KelvoraTOFSensor.hpp"

namespace Kelvora::Testing {

class RecordingSensor : public KelvoraTOFSensor {
public:
    int open(CameraInfo&) override { return 0; }
    int close() override { return 0; }
    int start() override { return 0; }
    int stop() override { return 0; }
    CameraInfo getCameraInfo() override { return info; }
    int readFrame(uint8_t*, uint64_t*) override { return -1; }
    int setControl(CameraCtrl ctrl, int value) override {
        set_calls.emplace_back(ctrl, value);
        return set_status;
    }
    int getControl(CameraCtrl ctrl, int* value) override {
        get_calls.push_back(ctrl);
        *value = get_value;
        return get_status;
    }

    // The size the transport streams with, as it reports it.
    void streams(uint32_t width, uint32_t height) {
        info.width = width;
        info.height = height;
    }

    CameraInfo info{};
    std::vector<std::pair<CameraCtrl, int>> set_calls;
    std::vector<CameraCtrl> get_calls;
    int set_status = 0, get_status = 0, get_value = 0;
};

}  // namespace Kelvora::Testing
