// A fresh temporary directory made the working directory for the life of a
// scope; the previous working directory is restored and the directory
// removed with everything in it.
#pragma once

#include <string>

namespace Kelvora::Testing {

class TempWorkDir {
public:
    TempWorkDir();
    ~TempWorkDir();
    TempWorkDir(const TempWorkDir&) = delete;
    TempWorkDir& operator=(const TempWorkDir&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string previous_;
    std::string path_;
};

// The whole content of a file, or `missing` when it cannot be read.
std::string readWholeFile(const std::string& path, const std::string& missing = "<missing>");
void writeWholeFile(const std::string& path, const std::string& content);

}  // namespace Kelvora::Testing
