#include "virtual/board/virtual_options.hpp"

#include "virtual/board/recorded_take.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

namespace Kelvora::Virtual {

namespace {

const std::pair<const char*, BoardFamily> kBoards[] = {
    {"jetson-nano", BoardFamily::JetsonNano},   {"jetson", BoardFamily::Jetson},
    {"raspberry-pi", BoardFamily::RaspberryPi}, {"raspberry-pi-5", BoardFamily::RaspberryPi5},
    {"radxa-rock", BoardFamily::RadxaRock},     {"pc", BoardFamily::Pc},
};

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

std::vector<std::string> splitCommas(const std::string& text) {
    std::vector<std::string> items;
    size_t start = 0;
    while (true) {
        size_t comma = text.find(',', start);
        items.push_back(trim(text.substr(start, comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return items;
}

// A finite decimal number with nothing after it.
bool parseNumber(const std::string& text, double* out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

bool parseInteger(const std::string& text, long* out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end != text.c_str() + text.size()) return false;
    *out = v;
    return true;
}

bool applyKey(const std::string& key, const std::string& value, VirtualBoardOptions* o,
              std::string* error) {
    if (key == "sensor") {
        if (value == "hqvga") {
            o->sensor = SensorKind::Hqvga;
        } else if (value == "vga") {
            o->sensor = SensorKind::Vga;
        } else {
            *error = "sensor must be hqvga or vga, not '" + value + "'";
            return false;
        }
        return true;
    }
    if (key == "depth") {
        double mm = 0;
        if (!parseNumber(value, &mm) || mm <= 0.0 || mm > 100000.0) {
            *error = "depth must be a distance in millimetres above 0 and at most 100000, not '" +
                     value + "'";
            return false;
        }
        o->scene.depth_mm = mm;
        return true;
    }
    if (key == "fps") {
        long fps = 0;
        if (!parseInteger(value, &fps) || fps < 1 || fps > kMaxSensorFps) {
            *error = "fps must be a whole number from 1 to " + std::to_string(kMaxSensorFps) +
                     ", not '" + value + "'";
            return false;
        }
        o->fps = static_cast<int>(fps);
        return true;
    }
    if (key == "noise") {
        double counts = 0;
        if (!parseNumber(value, &counts) || counts < 0.0 || counts > 1000.0) {
            *error = "noise must be a number of sample counts from 0 to 1000, not '" + value + "'";
            return false;
        }
        o->scene.noise_counts = counts;
        return true;
    }
    if (key == "replay") {
        if (value.empty()) {
            *error = "replay must name a take recorded with 'kelvora record --raw'";
            return false;
        }
        o->replay = RecordedTake::open(value, error);
        return o->replay != nullptr;
    }
    *error = "unknown key '" + key + "' (expected sensor, depth, fps, noise or replay)";
    return false;
}

}  // namespace

const char* boardFamilyName(BoardFamily family) {
    for (const auto& [name, f] : kBoards)
        if (f == family) return name;
    return "empty";
}

bool parseVirtualBoardOptions(const std::string& text, VirtualBoardOptions* out,
                              std::string* error) {
    std::vector<std::string> items = splitCommas(text);
    VirtualBoardOptions o;
    bool known = false, sensor_named = false;
    for (const auto& [name, family] : kBoards) {
        if (items[0] == name) {
            o.board = family;
            known = true;
        }
    }
    if (!known) {
        *error = "unknown board '" + items[0] +
                 "' (expected jetson-nano, jetson, raspberry-pi, raspberry-pi-5, radxa-rock or pc)";
        return false;
    }
    for (size_t i = 1; i < items.size(); ++i) {
        if (items[i].empty()) continue;  // a trailing or doubled comma
        size_t eq = items[i].find('=');
        if (eq == std::string::npos) {
            *error = "option '" + items[i] + "' is not key=value";
            return false;
        }
        const std::string key = trim(items[i].substr(0, eq));
        if (!applyKey(key, trim(items[i].substr(eq + 1)), &o, error)) return false;
        sensor_named = sensor_named || key == "sensor";
    }
    if (o.replay) {
        if (o.board == BoardFamily::Pc) {
            *error = "replay needs a board with a camera module, not pc";
            return false;
        }
        if (sensor_named && o.sensor != o.replay->sensor()) {
            *error = "the replayed take holds captures of the other sensor";
            return false;
        }
        o.sensor = o.replay->sensor();
    }
    *out = o;
    return true;
}

}  // namespace Kelvora::Virtual
