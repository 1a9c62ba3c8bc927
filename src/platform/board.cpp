#include "platform/board.hpp"

#include <cstring>
#include <string>

#include "platform/system_seam.hpp"

namespace Kelvora {

namespace {
constexpr const char* kModelPath = "/sys/firmware/devicetree/base/model";
// The model is read into a 100-character buffer: 99 characters and a NUL.
constexpr size_t kModelBuffer = 100;

bool contains(std::string_view text, std::string_view word) {
    return text.find(word) != std::string_view::npos;
}
}  // namespace

BoardKind classifyBoardModel(std::string_view model) {
    if (contains(model, "Jetson")) {
        if (contains(model, "Xavier")) return JETSON;
        if (contains(model, "TX1") || contains(model, "Nano")) return JETSON_NANO;
        return JETSON;
    }
    if (contains(model, " Orin")) return JETSON;
    if (contains(model, "Raspberry"))
        return contains(model, "Pi 5") ? RASPBERRY_PI_5 : RASPBERRY_PI;
    if (contains(model, "Radxa ROCK")) return RADXA_ROCK;
    return UNKNOWN;
}

BoardKind detectBoard(SystemSeam& seam) {
    std::string text;
    if (seam.readFile(kModelPath, text, kModelBuffer - 1) < 0) return UNKNOWN;
    // One line of at most 99 characters; the device tree stores the model
    // NUL-terminated, so the text ends at the first NUL.
    size_t end = text.find('\n');
    if (end != std::string::npos) text.resize(end);
    text.resize(std::strlen(text.c_str()));
    return classifyBoardModel(text);
}

}  // namespace Kelvora
