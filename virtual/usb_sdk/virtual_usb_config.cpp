/*
 * Fills a VirtualUsbConfig from two text sources, each writing over what the structure already
 * holds. The environment's text goes through the board's parser and is copied field by field; a
 * configuration file is read whole, within a size limit, then split into key=value lines. Each
 * value is range-checked before it is stored, so the camera can compute with it unchecked.
 * Failures return false and leave a one-line reason in the caller's error string.
 */
#include "virtual/usb_sdk/virtual_usb_config.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "virtual/board/virtual_camera_text.hpp"

namespace Kelvora::Virtual {

namespace {

// Carriage return counts as blank, so files with CRLF line ends parse alike. Text of blanks alone
// gives an empty string.
std::string trim(const std::string& s) {
    const char* blanks = " \t\r";
    size_t b = s.find_first_not_of(blanks);
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

// Succeeds when the whole text is one number within lo and hi; otherwise the target keeps its
// value.
bool parseNumber(const std::string& text, double lo, double hi, double* out) {
    if (text.empty()) return false;
    // strtod sets errno on overflow but never clears it, so an old error would refuse a good
    // number.
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // strtod also accepts "inf" and "nan"; NaN would slip through both range comparisons, hence
    // isfinite.
    if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool parseInteger(const std::string& text, uint64_t lo, uint64_t hi, uint64_t* out) {
    // strtoull skips blanks and accepts a sign, turning "-1" into the largest value, so the text
    // must start with a digit.
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Collects into a local list first, so a bad item leaves the old list whole and a repeated key
// replaces it instead of appending.
bool parseList(const std::string& text, std::vector<uint64_t>* out) {
    std::vector<uint64_t> values;
    size_t from = 0;
    while (true) {
        size_t comma = text.find(',', from);
        uint64_t v = 0;
        // For "3, 7" the first pass takes "3", the second " 7", trimmed to "7"; with no comma left
        // the length runs past the end and substr clamps it. "3," is refused for its empty last
        // item.
        if (!parseInteger(trim(text.substr(from, comma - from)), 1, UINT64_MAX, &v)) return false;
        values.push_back(v);
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    *out = std::move(values);
    return true;
}

// Sets one key; on a bad key or value returns the reason, else null.
const char* applyKey(const std::string& key, const std::string& value, VirtualUsbConfig* c) {
    uint64_t n = 0;
    if (key == "width" || key == "height") {
        if (!parseInteger(value, 1, 4096, &n)) return "expects a whole number from 1 to 4096";
        (key == "width" ? c->width : c->height) = static_cast<uint32_t>(n);
    } else if (key == "bits") {
        // Samples are rendered with 12 bits and shifted to this width: 8 drops four bits, 16
        // shifts left by four, and 4095 becomes 65520, which still fits a 16-bit word.
        if (!parseInteger(value, 1, 16, &n)) return "expects a whole number from 1 to 16";
        c->bits = static_cast<uint32_t>(n);
    } else if (key == "fps") {
        // Even 100 per second leaves 10000 us per measurement, more than the 3000 us its four
        // phase frames span.
        if (!parseNumber(value, 1.0, 100.0, &c->fps)) return "expects a number from 1 to 100";
    } else if (key == "depth") {
        if (!parseNumber(value, 0.0, 100000.0, &c->scene.depth_mm))
            return "expects millimetres from 0 to 100000";
    } else if (key == "noise") {
        if (!parseNumber(value, 0.0, 1000.0, &c->scene.noise_counts))
            return "expects counts from 0 to 1000";
    } else if (key == "timeout_at" || key == "wrong_size_at" || key == "run_break_at") {
        std::vector<uint64_t>* list = key == "timeout_at"      ? &c->timeout_at
                                      : key == "wrong_size_at" ? &c->wrong_size_at
                                                               : &c->run_break_at;
        // capture() counts its calls from 1, so a 0 could never match.
        if (!parseList(value, list)) return "expects capture numbers from 1, separated by commas";
    } else {
        return "is not a known key";
    }
    return nullptr;
}

}  // namespace

bool applyEnvironment(const char* value, VirtualUsbConfig* config, std::string* error) {
    // An unset or empty variable keeps the configuration as it is.
    if (!value || !*value) return true;
    VirtualCameraText parsed;
    if (!parseVirtualCameraText(value, &parsed, error)) {
        *error = "KELVORA_VIRTUAL_CAMERA=" + printableText(value) + " refused: " + *error;
        return false;
    }
    // Reached once the whole text is accepted, so a refused one changes nothing. Frame size, bits
    // and the capture lists are not set from here.
    config->fps = parsed.fps;
    config->scene.depth_mm = parsed.depth_mm;
    config->scene.noise_counts = parsed.noise_counts;
    config->unplug_after = parsed.unplug_after;
    config->replug_ms = parsed.replug_ms;
    config->scene.faults = parsed.scene_faults;
    return true;
}

bool readConfigFile(const char* path, VirtualUsbConfig* config, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = std::string(path) + ": cannot read the configuration file";
        return false;
    }
    // A configuration is a few lines; an endless file (a device) must not
    // grow the process without bound.
    std::string text(kConfigFileMaxBytes + 1, '\0');
    // Asks for one byte over the limit, 1048577, so that an oversized file shows. A shorter file
    // sets the fail bit as well, which is why bad() is tested below.
    in.read(&text[0], static_cast<std::streamsize>(text.size()));
    if (in.bad()) {
        *error = std::string(path) + ": read error";
        return false;
    }
    text.resize(static_cast<size_t>(in.gcount()));
    if (text.size() > kConfigFileMaxBytes) {
        *error = std::string(path) + ": larger than " + std::to_string(kConfigFileMaxBytes) +
                 " bytes, not a configuration";
        return false;
    }
    return parseConfigText(text, path, config, error);
}

bool parseConfigText(const std::string& text, const std::string& name, VirtualUsbConfig* config,
                     std::string* error) {
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        const std::string where = name + ":" + std::to_string(number) + ": ";
        // Without a '#', find gives npos and substr keeps the whole line.
        const std::string content = trim(line.substr(0, line.find('#')));
        if (content.empty()) continue;
        // The first '=' splits the line; a further one stays in the value, where the number
        // parsers refuse it.
        const size_t eq = content.find('=');
        if (eq == std::string::npos) {
            *error = where + "expected key=value";
            return false;
        }
        const std::string key = trim(content.substr(0, eq));
        // Keys from earlier lines stay applied when a later line fails, so a caller should drop
        // the configuration on false, as KelvoraOpenCamera does.
        if (const char* why = applyKey(key, trim(content.substr(eq + 1)), config)) {
            *error = where + "'" + key + "' " + why;
            return false;
        }
    }
    return true;
}

}  // namespace Kelvora::Virtual
