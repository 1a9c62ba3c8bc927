// The virtual USB camera's configuration file: any text is either a camera
// within the documented ranges or one line naming the file and the line.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "virtual/usb_sdk/virtual_usb_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Kelvora::Virtual;
    const std::string text(reinterpret_cast<const char*>(data), size);
    VirtualUsbConfig config;
    std::string error;
    if (parseConfigText(text, "fuzz.txt", &config, &error)) {
        if (config.width < 1 || config.width > 4096 || config.height < 1 || config.height > 4096 ||
            config.bits < 1 || config.bits > 16)
            std::abort();
    } else if (error.rfind("fuzz.txt:", 0) != 0) {
        std::abort();
    }
    return 0;
}
