// Run-time loading of the closed SDKs by library name. With the virtual
// camera active the library loads our stand-ins from the "kelvora-virtual"
// folder beside libkelvora instead.
#pragma once

#include <string>

namespace Kelvora {

class SharedLibrary {
public:
    SharedLibrary() = default;
    ~SharedLibrary();
    SharedLibrary(SharedLibrary&& o) noexcept : handle_(o.handle_) { o.handle_ = nullptr; }
    SharedLibrary& operator=(SharedLibrary&& o) noexcept;
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // Loads `name` ("libsi4c", "libkelvora_evk_sdk"): the real SDK by its
    // soname, or the stand-in when the virtual camera is active. On failure
    // the result is not valid() and `error` says why.
    static SharedLibrary load(const char* name, std::string* error);

    bool valid() const { return handle_ != nullptr; }
    // Address of a symbol, or null.
    void* symbol(const char* name) const;

private:
    explicit SharedLibrary(void* handle) : handle_(handle) {}
    void* handle_ = nullptr;
};

// Folder of the stand-in SDKs: "kelvora-virtual" beside the loaded library,
// else the build tree's folder.
std::string standInDirectory();

}  // namespace Kelvora
