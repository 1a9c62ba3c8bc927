// Helpers for tests that run the USB transport against the virtual USB
// camera: the virtual camera switched on for a scope, and configuration
// files written into a private temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace Kelvora::Testing {

// Sets KELVORA_VIRTUAL_CAMERA for the lifetime of the object and restores
// what was there before.
class ScopedVirtualCamera {
public:
    explicit ScopedVirtualCamera(const char* value) {
        if (const char* old = std::getenv(kName)) saved_ = old;
        setenv(kName, value, 1);
    }
    ~ScopedVirtualCamera() {
        if (saved_)
            setenv(kName, saved_->c_str(), 1);
        else
            unsetenv(kName);
    }
    ScopedVirtualCamera(const ScopedVirtualCamera&) = delete;
    ScopedVirtualCamera& operator=(const ScopedVirtualCamera&) = delete;

private:
    static constexpr const char* kName = "KELVORA_VIRTUAL_CAMERA";
    std::optional<std::string> saved_;
};

// A temporary folder, removed with the files written into it.
class ConfigFolder {
public:
    ConfigFolder() {
        char pattern[] = "/tmp/kelvora-usb-XXXXXX";
        if (mkdtemp(pattern)) dir_ = pattern;
        EXPECT_FALSE(dir_.empty()) << "cannot create a temporary folder";
    }
    ~ConfigFolder() {
        for (int k = 0; k < count_; ++k) unlink(name(k).c_str());
        if (!dir_.empty()) rmdir(dir_.c_str());
    }
    ConfigFolder(const ConfigFolder&) = delete;
    ConfigFolder& operator=(const ConfigFolder&) = delete;

    // Writes `text` into a new file and returns its path.
    std::string write(const std::string& text) {
        std::string path = name(count_++);
        std::ofstream(path) << text;
        return path;
    }

private:
    std::string name(int k) const { return dir_ + "/camera" + std::to_string(k) + ".txt"; }
    std::string dir_;
    int count_ = 0;
};

}  // namespace Kelvora::Testing
