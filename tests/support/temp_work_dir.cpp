/*
 * Moves the process into a new directory for the life of one object and back out again, and reads
 * and writes whole files as raw bytes.
 */
#include "support/temp_work_dir.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace Kelvora::Testing {

TempWorkDir::TempWorkDir() : previous_(std::filesystem::current_path().string()) {
    // mkdtemp replaces the six X characters in place, so the pattern must be writable and holds
    // the real name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvora-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    std::filesystem::current_path(path_);
}

TempWorkDir::~TempWorkDir() {
    std::error_code ignored;
    // The process leaves before the directory is removed, and the error codes keep this destructor
    // from throwing.
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(path_, ignored);
}

std::string readWholeFile(const std::string& path, const std::string& missing) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return missing;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeWholeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace Kelvora::Testing
