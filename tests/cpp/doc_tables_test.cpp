// Test labels: virtual_camera
// The documents' tables of the virtual boards list exactly the families the
// option text knows, in its order: a board added to the name table and not
// to the documents (or the other way round) fails here.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/temp_work_dir.hpp"
#include "virtual/board/virtual_camera_text.hpp"

namespace Kelvora {
namespace {

// The first column's names of the table whose header starts `header`.
std::vector<std::string> tableNames(const std::string& document, const std::string& header) {
    std::istringstream text(Testing::readWholeFile(KELVORA_SOURCE_DIR "/" + document));
    std::vector<std::string> names;
    std::string line;
    bool inside = false;
    while (std::getline(text, line)) {
        if (!inside) {
            inside = line.rfind(header, 0) == 0;
            continue;
        }
        if (line.rfind("|", 0) != 0) break;
        const size_t open = line.find('`'), close = line.find('`', open + 1);
        if (open != std::string::npos && close != std::string::npos && open < line.find('|', 1))
            names.push_back(line.substr(open + 1, close - open - 1));
    }
    EXPECT_TRUE(inside) << document << " has no table headed " << header;
    return names;
}

TEST(DocTables, TheBoardTablesListEveryVirtualBoard) {
    const std::vector<std::string> names = Virtual::boardFamilyNames();
    EXPECT_EQ(tableNames("README.md", "| Board |"), names);
    EXPECT_EQ(tableNames("docs/virtual-camera.md", "| Board |"), names);
    // The boards in detail: a column each.
    const std::string doc = Testing::readWholeFile(KELVORA_SOURCE_DIR "/docs/virtual-camera.md");
    std::string header = "| |";
    for (const std::string& name : names) header += " " + name + " |";
    EXPECT_NE(doc.find("\n" + header + "\n"), std::string::npos) << header;
}

}  // namespace
}  // namespace Kelvora
