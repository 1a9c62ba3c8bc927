// Sysfs video-node names and media entity names that carry the module's bus
// number, through the bus lookup they feed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_input.hpp"
#include "platform/i2c_helpers.hpp"
#include "sensor/csi_bus_name.hpp"
#include "support/memory_seam.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Kelvora;
    Fuzz::silenceDiagnostics();
    const std::string name(reinterpret_cast<const char*>(data), size);
    Testing::MemoryFileSeam seam;
    char bus[8];
    for (int route = 0; route < 2; ++route) {
        std::memset(bus, 'x', sizeof bus);
        const bool found =
            route == 0 ? busFromNodeName(name, "kelvora", bus) : busFromEntityName(name, bus);
        if (!found) continue;
        if (std::memchr(bus, '\0', sizeof bus) == nullptr) std::abort();
        const int nr = lookupI2cBus(seam, bus);
        if (nr > 0xFFFFF) std::abort();
    }
    return 0;
}
