// The virtual board's selection in a library built without the virtual board
// (KELVORA_VIRTUAL_BOARD=OFF, an embedded build): KELVORA_VIRTUAL_CAMERA
// gets a one-line message and a machine without devices, so a program that
// asked for the virtual camera neither reaches the real hardware nor runs
// on as if it had a camera.
#include <cerrno>
#include <cstdlib>

#include "KelvoraDepthFilters.hpp"
#include "platform/diagnostics.hpp"
#include "platform/system_seam.hpp"
#include "platform/virtual_selection.hpp"

namespace Kelvora {

namespace {

// A machine with no files and no devices: every call fails as on a path
// that does not exist.
class NoDevicesSeam final : public SystemSeam {
public:
    int open(const char*, int) override { return -ENOENT; }
    int close(int) override { return -EBADF; }
    int ioctl(int, unsigned long, void*) override { return -EBADF; }
    int mmap(void**, size_t, int, int, int, int64_t) override { return -EBADF; }
    int munmap(void*, size_t) override { return -EINVAL; }
    int fstat(int, struct stat*) override { return -EBADF; }
    int readlink(const char*, char*, size_t) override { return -ENOENT; }
    int listDirectory(const char*, std::vector<std::string>&) override { return -ENOENT; }
    using SystemSeam::readFile;
    int readFile(const char*, std::string&, size_t, bool* opened) override {
        if (opened) *opened = false;
        return -ENOENT;
    }
    int poll(int, short, int) override { return -EBADF; }
};

}  // namespace

bool virtualCameraRequested() {
    const char* v = std::getenv("KELVORA_VIRTUAL_CAMERA");
    return v && *v;
}

std::shared_ptr<SystemSeam> virtualSeamFromEnvironment() {
    if (!virtualCameraRequested()) return nullptr;
    writeDiagnostic(
        "KELVORA_VIRTUAL_CAMERA=%s: this library was built without the virtual camera "
        "(KELVORA_VIRTUAL_BOARD=OFF)\n",
        std::getenv("KELVORA_VIRTUAL_CAMERA"));
    return std::make_shared<NoDevicesSeam>();
}

bool virtualSensorFrame(const char*, uint32_t*, uint32_t*, std::string* error) {
    if (error) *error = "this library was built without the virtual camera";
    return false;
}

bool virtualGroundTruth(const char*, uint32_t, uint32_t, float*, uint8_t*, std::string* error,
                        uint64_t) {
    if (error) *error = "this library was built without the virtual camera";
    return false;
}

}  // namespace Kelvora
