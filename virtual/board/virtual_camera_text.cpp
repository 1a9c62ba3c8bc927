/*
 * Turns the text that describes a virtual camera into a filled settings struct, or into a one-line
 * reason for refusing it. The text is cut at commas; the first item is looked up in the board
 * table, and the later ones are split at "=" and handed to the handler that the key table holds
 * for that name. Handlers write into a working copy shared across the whole parse, using common
 * helpers for words, decimals and bounded whole numbers. Rules that involve two settings are
 * checked after the last item, and the caller's struct is assigned once all of that has passed.
 */
#include "virtual/board/virtual_camera_text.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include "virtual/board/failable_requests.hpp"

namespace Kelvora::Virtual {

namespace {

// Read in both directions: the parser maps a name to a family, boardFamilyName maps back. Names
// are compared whole, so "jetson" does not catch "jetson-nano". Empty has no entry, so no text can
// select it. The order here is the order in which names appear in the unknown-board message.
const std::pair<const char*, BoardFamily> kBoards[] = {
    {"jetson-nano", BoardFamily::JetsonNano},   {"jetson", BoardFamily::Jetson},
    {"raspberry-pi", BoardFamily::RaspberryPi}, {"raspberry-pi-5", BoardFamily::RaspberryPi5},
    {"radxa-rock", BoardFamily::RadxaRock},     {"pc", BoardFamily::Pc},
};

// Strips spaces and tabs at both ends and leaves other white space, such as a line break, in
// place. Blank input gives an empty string.
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// The result has at least one item, even for empty text, and the parser relies on that when it
// reads items[0] unchecked. "pc, fps=60," gives "pc", "fps=60" and "".
std::vector<std::string> splitCommas(const std::string& text) {
    std::vector<std::string> items;
    size_t start = 0;
    while (true) {
        size_t comma = text.find(',', start);
        // For the last item `comma` is npos; the count is then huge and substr cuts it to the end
        // of the text.
        items.push_back(trim(text.substr(start, comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return items;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// A plain decimal number: digits with an optional fraction ("1500",
// "2.5", ".5"). No sign, exponent, hexadecimal or words such as "inf".
bool parseDecimal(const std::string& text, double* out) {
    // `digits` counts both sides of the point, so "5." and ".5" pass while "." alone has none and
    // is refused.
    size_t digits = 0, i = 0;
    while (i < text.size() && isDigit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && isDigit(text[i])) ++i, ++digits;
    }
    // The scan must have reached the end: "1e3" stops at the "e" and "-1" at the sign, so strtod
    // never sees a form it would accept but this grammar does not.
    if (digits == 0 || i != text.size()) return false;
    // strtod reports a range error through errno but does not clear it on success, so an old value
    // would look like a failure. A digit string too long for a double is refused this way.
    errno = 0;
    const double v = std::strtod(text.c_str(), nullptr);
    if (errno != 0 || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// Decimal digits only, within [lo, hi].
bool parseWhole(const std::string& text, long lo, long hi, long* out) {
    // Nine digits at most, so the value is no larger than 999999999 and strtol cannot overflow
    // even a 32-bit long. Leading zeros count towards the nine. A bound passed as `hi` has to fit
    // in nine digits to be reachable.
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (!isDigit(c)) return false;
    const long v = std::strtol(text.c_str(), nullptr, 10);
    if (v < lo || v > hi) return false;
    *out = v;
    return true;
}

// A key whose value is one of two words.
template <typename T>
bool pickWord(const char* key, const std::string& value,
              const std::pair<const char*, T> (&words)[2], T* out, std::string* error) {
    // The match is exact and case-sensitive. On refusal `out` keeps its old value, and the message
    // quotes the value raw; parseVirtualCameraText cleans it afterwards.
    for (const auto& [word, meaning] : words) {
        if (value != word) continue;
        *out = meaning;
        return true;
    }
    *error = std::string(key) + " must be " + words[0].first + " or " + words[1].first + ", not '" +
             value + "'";
    return false;
}

// A key whose value is a plain decimal from 0 to `max`; `what` names it in
// the refusal.
bool pickDecimal(const char* key, const std::string& value, double max, const char* what,
                 double* out, std::string* error) {
    double v = 0;
    // There is no lower check because parseDecimal takes no sign, so the value cannot be negative.
    // The message prints `max` as a whole number, so a bound with a fraction would be shown cut
    // off.
    if (!parseDecimal(value, &v) || v > max) {
        *error = std::string(key) + " must be " + what + " from 0 to " +
                 std::to_string(static_cast<long>(max)) + ", not '" + value + "'";
        return false;
    }
    *out = v;
    return true;
}

const std::pair<const char*, FramePacing> kPacings[] = {{"burst", FramePacing::Burst},
                                                        {"even", FramePacing::Even}};
const std::pair<const char*, bool> kSwitch[] = {{"off", false}, {"on", true}};
// NodePlanes::Board is not a word here: it is what remains when the key is left out.
const std::pair<const char*, NodePlanes> kPlanes[] = {{"single", NodePlanes::Single},
                                                      {"multi", NodePlanes::Multi}};
const std::pair<const char*, SensorControls> kControls[] = {{"board", SensorControls::Board},
                                                            {"node", SensorControls::Node}};

using Apply = bool (*)(const std::string& value, VirtualCameraText* o, std::string* error);

// One option. `apply` receives the value already trimmed, stores it in the settings and returns
// true, or sets `error` and returns false. It is a plain function pointer, so the handlers in the
// table must not capture anything.
struct Key {
    const char* name;
    Apply apply;
};

// Longest count of measurements or frames, and longest stall, a fault key
// takes.
constexpr long kMaxFaultCount = 100000000;
constexpr long kMaxStallMs = 600000;

// The value of a fault key counting measurements or frames, 1 to
// kMaxFaultCount.
bool parseFaultCount(const char* key, const char* unit, const std::string& value, long* out,
                     std::string* error) {
    // Zero is refused because a stored 0 means that the fault was not requested.
    if (!parseWhole(value, 1, kMaxFaultCount, out)) {
        *error = std::string(key) + " must be a whole number of " + unit + " from 1 to " +
                 std::to_string(kMaxFaultCount) + ", not '" + value + "'";
        return false;
    }
    return true;
}

// Error numbers by name, as fail= takes them besides numbers.
const std::pair<const char*, int> kErrorNames[] = {
    {"EPERM", EPERM},         {"EINTR", EINTR},   {"EIO", EIO},       {"ENXIO", ENXIO},
    {"EAGAIN", EAGAIN},       {"ENOMEM", ENOMEM}, {"EACCES", EACCES}, {"EBUSY", EBUSY},
    {"ENODEV", ENODEV},       {"EINVAL", EINVAL}, {"ENOSPC", ENOSPC}, {"EPIPE", EPIPE},
    {"ETIMEDOUT", ETIMEDOUT},
};

// fail=<request>:<errno>[:<nth>]
bool parseFail(const std::string& value, RequestedFaults* f, std::string* error) {
    // Splits at colons without trimming, so "poll:EIO:3" gives three parts, while "poll: EIO" is
    // refused for the space before the name.
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
        const size_t colon = value.find(':', start);
        parts.push_back(value.substr(start, colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    const size_t n = parts.size();
    std::string request;
    // An `err` of 0 means that no error name has matched yet; `nth` stays 1 when the third part is
    // left out.
    long err = 0, nth = 1;
    if (n >= 2) {
        for (const FailableRequest& r : kFailableRequests)
            if (parts[0] == r.name) request = r.name;
        for (const auto& [name, number] : kErrorNames)
            if (parts[1] == name) err = number;
    }
    // The order of the tests matters: the part count comes first, so parts[1] and parts[2] are
    // read only when they exist, and parts[1] is tried as a number only if it was not a known
    // name.
    if (n < 2 || n > 3 || request.empty() || (err == 0 && !parseWhole(parts[1], 1, 4095, &err)) ||
        (n == 3 && !parseWhole(parts[2], 1, kMaxFaultCount, &nth))) {
        *error =
            "fail must be <request>:<error>[:<nth call>], a request of open, poll, mmap or "
            "VIDIOC_*, an error number or name (EIO, ENODEV, ...), not '" +
            value + "'";
        return false;
    }
    // Stored after all parts have passed, so a refused value leaves the fault settings as they
    // were.
    f->fail_request = request;
    f->fail_errno = static_cast<int>(err);
    f->fail_nth = nth;
    return true;
}

// The one table of keys; docs/virtual-camera.md lists the same.
const Key kKeys[] = {
    {"sensor",
     [](const std::string& value, VirtualCameraText* o, std::string* error) {
         if (value == "hqvga") {
             o->sensor = SensorKind::Hqvga;
         } else if (value == "vga") {
             o->sensor = SensorKind::Vga;
         } else {
             *error = "sensor must be hqvga or vga, not '" + printableText(value) + "'";
             return false;
         }
         // Tells an explicit "sensor=hqvga" from the default, which has the same kind.
         o->sensor_named = true;
         return true;
     }},
    {"depth",
     [](const std::string& value, VirtualCameraText* o, std::string* error) {
         double mm = 0;
         // Zero is refused here because a depth_mm of 0 stands for the documented scene.
         if (!parseDecimal(value, &mm) || mm <= 0.0 || mm > 100000.0) {
             *error = "depth must be a distance in millimetres above 0 and at most 100000, not '" +
                      printableText(value) + "'";
             return false;
         }
         o->depth_mm = mm;
         return true;
     }},
    {"fps",
     [](const std::string& value, VirtualCameraText* o, std::string* error) {
         long fps = 0;
         if (!parseWhole(value, 1, kMaxSensorFps, &fps)) {
             *error = "fps must be a whole number from 1 to " + std::to_string(kMaxSensorFps) +
                      ", not '" + printableText(value) + "'";
             return false;
         }
         o->fps = static_cast<int>(fps);
         return true;
     }},
    {"noise",
     [](const std::string& value, VirtualCameraText* o, std::string* error) {
         double counts = 0;
         if (!parseDecimal(value, &counts) || counts > 1000.0) {
             *error = "noise must be a number of sample counts from 0 to 1000, not '" +
                      printableText(value) + "'";
             return false;
         }
         o->noise_counts = counts;
         return true;
     }},
    {"stall",
     [](const std::string& value, VirtualCameraText* o, std::string* error) {
         return parseFaultCount("stall", "measurements", value, &o->faults.stall_after, error);
     }},
    {"stall_ms",
     [](const std::string& value, VirtualCameraText* o, std::string* error) {
         // 0 is a valid delay, distinct from the -1 that marks the key as not given. parseWhole
         // writes its result only on success, so the field can be passed directly.
         if (!parseWhole(value, 0, kMaxStallMs, &o->faults.stall_ms)) {
             *error = "stall_ms must be a whole number of milliseconds from 0 to " +
                      std::to_string(kMaxStallMs) + ", not '" + value + "'";
             return false;
         }
         return true;
     }},
    {"queue_error",
     [](const std::string& value, VirtualCameraText* o, std::string* error) {
         return parseFaultCount("queue_error", "measurements", value, &o->faults.queue_error_after,
                                error);
     }},
    {"error_frame",
     [](const std::string& value, VirtualCameraText* o, std::string* error) {
         return parseFaultCount("error_frame", "frames", value, &o->faults.error_frame, error);
     }},
    {"short_frame",
     [](const std::string& value, VirtualCameraText* o, std::string* error) {
         return parseFaultCount("short_frame", "frames", value, &o->faults.short_frame, error);
     }},
    {"fail", [](const std::string& value, VirtualCameraText* o,
                std::string* error) { return parseFail(value, &o->faults, error); }},
    {"replay",
     [](const std::string& value, VirtualCameraText* o, std::string* error) {
         // An empty name could not be told from the key being absent, since an empty `replay`
         // means none.
         if (value.empty()) {
             *error = "replay must name a take recorded with 'kelvora record --raw'";
             return false;
         }
         o->replay = value;
         return true;
     }},
    {"pacing",
     [](const std::string& value, VirtualCameraText* o, std::string* error) {
         return pickWord("pacing", value, kPacings, &o->pacing, error);
     }},
    {"jitter",
     [](const std::string& value, VirtualCameraText* o, std::string* error) {
         long us = 0;
         // Parsed into a long and narrowed below; the upper bound keeps the value within an int.
         if (!parseWhole(value, 0, kMaxJitterUs, &us)) {
             *error = "jitter must be a whole number of microseconds from 0 to " +
                      std::to_string(kMaxJitterUs) + ", not '" + value + "'";
             return false;
         }
         o->jitter_us = static_cast<int>(us);
         return true;
     }},
    {"planes",
     [](const std::string& value, VirtualCameraText* o, std::string* error) {
         return pickWord("planes", value, kPlanes, &o->planes, error);
     }},
    {"controls",
     [](const std::string& value, VirtualCameraText* o, std::string* error) {
         return pickWord("controls", value, kControls, &o->controls, error);
     }},
    {"unplug",
     [](const std::string& value, VirtualCameraText* o, std::string* error) {
         if (!parseWhole(value, 1, kMaxUnplugMeasurements, &o->unplug_after)) {
             *error = "unplug must be a whole number of measurements from 1 to " +
                      std::to_string(kMaxUnplugMeasurements) + ", not '" + value + "'";
             return false;
         }
         return true;
     }},
    {"replug",
     [](const std::string& value, VirtualCameraText* o, std::string* error) {
         if (!parseWhole(value, 0, kMaxReplugMs, &o->replug_ms)) {
             *error = "replug must be a whole number of milliseconds from 0 to " +
                      std::to_string(kMaxReplugMs) + ", not '" + value + "'";
             return false;
         }
         return true;
     }},
    {"falloff",
     [](const std::string& value, VirtualCameraText* o, std::string* error) {
         return pickWord("falloff", value, kSwitch, &o->scene_faults.falloff, error);
     }},
    {"ambient",
     [](const std::string& value, VirtualCameraText* o, std::string* error) {
         return pickDecimal("ambient", value, kMaxAmbientCounts, "a number of sample counts",
                            &o->scene_faults.ambient_counts, error);
     }},
    {"shot",
     [](const std::string& value, VirtualCameraText* o, std::string* error) {
         return pickDecimal("shot", value, kMaxShotFactor, "a number", &o->scene_faults.shot,
                            error);
     }},
    {"multipath",
     [](const std::string& value, VirtualCameraText* o, std::string* error) {
         return pickDecimal("multipath", value, kMaxMultipathShare, "a share of the return",
                            &o->scene_faults.multipath, error);
     }},
    {"motion",
     [](const std::string& value, VirtualCameraText* o, std::string* error) {
         return pickDecimal("motion", value, kMaxMotionPx, "a number of pixels a frame",
                            &o->scene_faults.motion, error);
     }},
    {"rays",
     [](const std::string& value, VirtualCameraText* o, std::string* error) {
         long rays = 0;
         // The message spells the limit out as 8, so it has to change together with
         // kMaxRaysPerSide.
         if (!parseWhole(value, 1, kMaxRaysPerSide, &rays)) {
             *error = "rays must be a whole number from 1 to 8, not '" + value + "'";
             return false;
         }
         o->scene_faults.rays = static_cast<int>(rays);
         return true;
     }},
};

std::string keyList() {
    std::string list;
    const size_t n = sizeof kKeys / sizeof kKeys[0];
    for (size_t i = 0; i < n; ++i) {
        // Puts " or " before the last name and a comma before the others, giving "sensor, depth,
        // ..., motion or rays".
        if (i > 0) list += i + 1 == n ? " or " : ", ";
        list += kKeys[i].name;
    }
    return list;
}

}  // namespace

std::string printableText(const std::string& text) {
    std::string shown = text;
    // The cast matters where char is signed: bytes from 0x80 up would be negative, compare below
    // 0x20 and turn UTF-8 text into question marks. Replacement is byte for byte, so the length
    // stays the same.
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return shown;
}

std::vector<std::string> boardFamilyNames() {
    std::vector<std::string> names;
    for (const auto& [name, family] : kBoards) names.emplace_back(name);
    return names;
}

const char* boardFamilyName(BoardFamily family) {
    for (const auto& [name, f] : kBoards)
        if (f == family) return name;
    // Reached for Empty, which the table leaves out. The returned pointers are string literals and
    // need no freeing.
    return "empty";
}

bool parseVirtualCameraText(const std::string& text, VirtualCameraText* out, std::string* error) {
    std::vector<std::string> items = splitCommas(text);
    // Starts from the defaults of the struct and is copied to `out` at the very end, so a refusal
    // leaves the caller's settings untouched. `error` is written without a null check and must
    // point to a string.
    VirtualCameraText o;
    bool known = false;
    for (const auto& [name, family] : kBoards) {
        if (items[0] == name) {
            o.board = family;
            known = true;
        }
    }
    if (!known) {
        std::string names;
        for (const std::string& name : boardFamilyNames())
            names += (names.empty()                       ? ""
                      : name == boardFamilyNames().back() ? " or "
                                                          : ", ") +
                     name;
        *error = "unknown board '" + printableText(items[0]) + "' (expected " + names + ")";
        return false;
    }
    for (size_t i = 1; i < items.size(); ++i) {
        // Items are applied from left to right, so a repeated key overwrites the earlier one:
        // "pc,fps=30,fps=60" ends with 60.
        if (items[i].empty()) continue;  // a trailing or doubled comma
        // Splits at the first "=", so a value may contain more of them: "replay=a=b" names "a=b".
        // A value cannot contain a comma, because the text was cut there before.
        size_t eq = items[i].find('=');
        if (eq == std::string::npos) {
            *error = "option '" + printableText(items[i]) + "' is not key=value";
            return false;
        }
        const std::string key = trim(items[i].substr(0, eq));
        const Key* found = nullptr;
        for (const Key& k : kKeys)
            if (key == k.name) found = &k;
        if (!found) {
            *error = "unknown key '" + printableText(key) + "' (expected " + keyList() + ")";
            return false;
        }
        if (!found->apply(trim(items[i].substr(eq + 1)), &o, error)) {
            // Whatever value a key's reason quotes, the message stays one line.
            *error = printableText(*error);
            return false;
        }
    }
    // Checked after the loop so that the two keys may come in either order: "replug=500,unplug=3"
    // passes. A replug_ms of 0 or more means the key was given, and an unplug_after of 0 means its
    // partner was not.
    if (o.replug_ms >= 0 && o.unplug_after == 0) {
        *error = "replug needs unplug: the camera comes back after it was unplugged";
        return false;
    }
    if (o.faults.stall_ms >= 0 && o.faults.stall_after == 0) {
        *error = "stall_ms needs stall: the sensor resumes after it stalled";
        return false;
    }
    if (!o.replay.empty() && o.board == BoardFamily::Pc) {
        *error = "replay needs a board with a camera module, not pc";
        return false;
    }
    *out = o;
    return true;
}

}  // namespace Kelvora::Virtual
