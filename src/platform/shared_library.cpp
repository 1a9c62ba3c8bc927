/*
 * Opens a library at run time and looks up its functions by name. load() asks fileFor() which file
 * to open, and that choice follows the virtual camera setting at each call. One object at a time
 * owns the handle and closes it, so addresses from symbol() hold only that long.
 */
#include "platform/shared_library.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>

#include "platform/virtual_selection.hpp"

namespace Kelvora {

namespace {

bool isReadable(const std::string& path) {
    return ::access(path.c_str(), R_OK) == 0;
}

// Asks the loader which file holds this very function: "/usr/lib/x.so" gives "/usr/lib", and a
// bare "x.so" gives ".".
std::string ownDirectory() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&ownDirectory), &info) || !info.dli_fname) return {};
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

SharedLibrary::~SharedLibrary() {
    if (handle_) dlclose(handle_);
}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& o) noexcept {
    if (this != &o) {
        if (handle_) dlclose(handle_);
        handle_ = o.handle_;
        o.handle_ = nullptr;
    }
    return *this;
}

std::string standInDirectory() {
    std::string beside = ownDirectory() + "/kelvora-virtual";
    if (isReadable(beside)) return beside;
#ifdef KELVORA_STANDIN_BUILD_DIR
    return KELVORA_STANDIN_BUILD_DIR;
#else
    return beside;
#endif
}

std::string SharedLibrary::fileFor(const char* name) {
    if (virtualCameraRequested()) return standInDirectory() + "/" + name + ".so";
    // With no slash in the name, dlopen searches the loader's path.
    return std::string(name) + ".so";
}

SharedLibrary SharedLibrary::load(const char* name, std::string* error) {
    const std::string file = fileFor(name);
    dlerror();
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle && error) {
        const char* why = dlerror();
        *error = why ? why : ("cannot load " + file);
        // The loader's text may span lines; a report is one.
        std::replace(error->begin(), error->end(), '\n', ' ');
    }
    return SharedLibrary(handle);
}

std::string sdkLoadError(const char* library, const char* what, const std::string& why) {
    return std::string(library) + ": the " + what + " could not be loaded (" + why + ")";
}

void* SharedLibrary::symbol(const char* name) const {
    // On glibc a null handle means RTLD_DEFAULT, so without this test an unloaded library would
    // search the whole process.
    return handle_ ? dlsym(handle_, name) : nullptr;
}

}  // namespace Kelvora
