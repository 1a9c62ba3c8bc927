// The bus list gathered from /proc/bus/i2c, or from /proc/mounts and the
// sysfs name files it leads to, and the lookup of a bus by number or name,
// with every file's content taken from the fuzzer.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "platform/i2c_helpers.hpp"
#include "support/memory_seam.hpp"

namespace {

// A seam whose sysfs lists the i2c-dev entries the fuzzer names.
class FuzzSeam : public Kelvora::Testing::MemoryFileSeam {
public:
    std::vector<std::string> entries;
    int listDirectory(const char* path, std::vector<std::string>& names) override {
        if (std::string(path).find("/class/i2c-dev") == std::string::npos) return -ENOENT;
        names = entries;
        return 0;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Kelvora;
    Fuzz::silenceDiagnostics();
    Fuzz::FuzzInput in(data, size);
    FuzzSeam seam;
    const uint64_t mode = in.take(1);
    const std::string name = in.text(in.take(1) % 32);
    if (mode & 1) {
        seam.files["/proc/bus/i2c"] = in.restText();
    } else {
        seam.files["/proc/mounts"] = in.text(in.take(2) % 600);
        // The rest: "entry\nname file content\n..." pairs under every mount.
        const std::string rest = in.restText();
        size_t from = 0;
        while (from < rest.size()) {
            size_t a = rest.find('\n', from);
            const std::string entry = rest.substr(from, a - from);
            if (a == std::string::npos) break;
            size_t b = rest.find('\n', a + 1);
            const std::string content = rest.substr(a + 1, b == std::string::npos ? b : b - a - 1);
            seam.entries.push_back(entry);
            for (const char* mount : {"/sys", "/host/sys"})
                seam.files[std::string(mount) + "/class/i2c-dev/" + entry + "/name"] = content;
            if (b == std::string::npos) break;
            from = b + 1;
        }
    }
    std::vector<I2cAdapter> adapters;
    gatherI2cAdapters(seam, adapters);
    lookupI2cBus(seam, name.c_str());
    parseChipAddress(name.c_str());
    return 0;
}
