/*
 * Turns the variable's text into board options: the text parser checks the syntax, the fields are
 * copied over, and a named take is opened last because it can still refuse the text or decide the
 * sensor.
 */
#include "virtual/board/virtual_options.hpp"

#include "virtual/board/recorded_take.hpp"

namespace Kelvora::Virtual {

bool parseVirtualBoardOptions(const std::string& text, VirtualBoardOptions* out,
                              std::string* error) {
    VirtualCameraText parsed;
    if (!parseVirtualCameraText(text, &parsed, error)) return false;
    // Filled locally, so a failure leaves *out untouched.
    VirtualBoardOptions o;
    o.board = parsed.board;
    o.sensor = parsed.sensor;
    o.scene.depth_mm = parsed.depth_mm;
    o.scene.noise_counts = parsed.noise_counts;
    o.scene.faults = parsed.scene_faults;
    o.fps = parsed.fps;
    o.pacing = parsed.pacing;
    o.jitter_us = parsed.jitter_us;
    o.planes = parsed.planes;
    o.controls = parsed.controls;
    o.unplug_after = parsed.unplug_after;
    o.replug_ms = parsed.replug_ms;
    o.faults = parsed.faults;
    if (!parsed.replay.empty()) {
        o.replay = RecordedTake::open(parsed.replay, error);
        if (!o.replay) return false;
        // A sensor conflicts with the take only if the text named it; a default simply gives way.
        if (parsed.sensor_named && o.sensor != o.replay->sensor()) {
            *error = "the replayed take holds captures of the other sensor";
            return false;
        }
        o.sensor = o.replay->sensor();
    }
    *out = o;
    return true;
}

}  // namespace Kelvora::Virtual
