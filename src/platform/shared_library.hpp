// Run-time loading of the closed SDKs by library name. With the virtual
// camera active the library loads our stand-ins from the "kelvora-virtual"
// folder beside libkelvora instead.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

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
    // the result is not valid() and `error` says why, in one line.
    static SharedLibrary load(const char* name, std::string* error);
    // The file load() opens for `name`: "libsi4c.so" for the dynamic
    // loader's path, or the stand-in's path with the virtual camera.
    static std::string fileFor(const char* name);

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

// The one line a failed SDK load is reported with:
// "<library>: the <what> could not be loaded (<why>)".
std::string sdkLoadError(const char* library, const char* what, const std::string& why);

// A closed SDK loaded at run time: its library and the table of its
// functions. Everything that calls the SDK holds the same
// shared_ptr<const SdkLibrary>, so its code stays mapped while any caller
// lives. `Functions` names its entry points once, in
//   template <typename Bind> void bind(Bind&& slot) { slot("Name", member); ... }
// which both the loader and the tests' scripted tables go through.
template <typename Functions>
class SdkLibrary {
public:
    // Loads `library` and resolves every entry point. Null when the library
    // or one function is missing; `error` then holds sdkLoadError's line.
    static std::shared_ptr<const SdkLibrary> load(const char* library, const char* what,
                                                  std::string* error) {
        std::string why;
        SharedLibrary loaded = SharedLibrary::load(library, &why);
        Functions table;
        if (loaded.valid()) {
            const char* missing = nullptr;
            table.bind([&](const char* name, auto& slot) {
                slot =
                    reinterpret_cast<std::remove_reference_t<decltype(slot)>>(loaded.symbol(name));
                if (!slot && !missing) missing = name;
            });
            if (!missing)
                return std::shared_ptr<const SdkLibrary>(new SdkLibrary(std::move(loaded), table));
            why = std::string("it has no function ") + missing;
        }
        if (error) *error = sdkLoadError(library, what, why);
        return nullptr;
    }

    // A table that is not loaded from a library (tests); null unless every
    // entry point is set.
    static std::shared_ptr<const SdkLibrary> fromTable(const Functions& table) {
        bool complete = true;
        Functions copy = table;
        copy.bind([&](const char*, auto& slot) { complete = complete && slot != nullptr; });
        if (!complete) return nullptr;
        return std::shared_ptr<const SdkLibrary>(new SdkLibrary(SharedLibrary(), table));
    }

    const Functions& functions() const { return functions_; }

private:
    SdkLibrary(SharedLibrary library, const Functions& table)
        : library_(std::move(library)), functions_(table) {}

    SharedLibrary library_;
    Functions functions_;
};

}  // namespace Kelvora
