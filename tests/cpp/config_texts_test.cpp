// The three configuration files, checked against texts rebuilt here from
// their sections, keys and values (the camera file against the file as the
// SDK has it, in tests/fixtures/), and the writer's failure behaviour.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "device/config_texts.hpp"
#include "support/diagnostics_capture.hpp"
#include "support/temp_work_dir.hpp"

namespace Kelvora {
namespace {

using Testing::readWholeFile;
using Testing::TempWorkDir;
using KeyValues = std::vector<std::pair<std::string, std::string>>;

// Breaks go between lines, and after the last one only on request: {"a", "b"} gives "a\nb" or
// "a\nb\n". An empty string in the list becomes a blank line, and an empty list gives an empty
// text either way.
std::string joinLines(const std::vector<std::string>& lines, bool final_line_break) {
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        text += lines[i];
        if (i + 1 < lines.size() || final_line_break) text += '\n';
    }
    return text;
}

void appendKeys(std::vector<std::string>& lines, const KeyValues& keys) {
    for (const auto& [key, value] : keys) lines.push_back(key + "=" + value);
}

// Sixteen lines: a heading with eight keys, five lines from the blank one to the next heading, and
// two distance keys. With a break after each line, the last included, they come to the 273 bytes
// that expectedFiles() states.
std::string expectedAlgorithm() {
    std::vector<std::string> lines = {"[DenoisingParams]"};
    appendKeys(lines, {{"TDenoiseLevel_Depth", "3"},
                       {"SDenoiseLevel_Depth", "3"},
                       {"TDenoiseMethod_Depth", "1"},
                       {"SDenoiseMethod_Depth", "1"},
                       {"TDenoiseLevel_Gray", "1"},
                       {"SDenoiseLevel_Gray", "1"},
                       {"TDenoiseMethod_Gray", "1"},
                       {"SDenoiseMethod_Gray", "1"}});
    lines.insert(lines.end(), {"", "[RepairParams]", "ERDOLvl=3", "", "[ConfidenceParams]"});
    appendKeys(lines, {{"ValidDistMin", "0"}, {"ValidDistMax", "7000"}});
    return joinLines(lines, true);
}

// ConfigCamera.json byte for byte as the depth SDK's files have it: the
// library writes its seven work-mode sections as one base and each mode's
// changes, so the test holds the whole file instead of the same table.
std::string expectedCamera() {
    const std::string here = __FILE__;
    return readWholeFile(here.substr(0, here.rfind("/cpp/")) + "/fixtures/ConfigCamera.json");
}

// Rebuilds the register file: a heading and 24 pairs, a blank line and 8 more pairs, then a blank
// line, the second heading and 35 driver registers, 25 + 9 + 37 = 71 lines. Names and values are
// kept as strings because the file mixes upper and lower case hexadecimal digits and is compared
// byte by byte.
std::string expectedRegisters() {
    const char* sensor_first[] = {
        "0x0C28", "0x00000000", "0x0C02", "0x00011410", "0x0224", "0x00000001",
        "0x0C07", "0x0800108A", "0x0C20", "0x14000000", "0x0432", "0x0d6649A6",
        "0x0721", "0x0000000F", "0x072B", "0x13271313", "0x0C01", "0x00000053",
        "0x0C04", "0x00000002", "0x0437", "0x04285602", "0x0408", "0x80000255",
        "0x0AB4", "0x00000303", "0x0435", "0x0000007f", "0x0C06", "0x00641203",
        "0x0482", "0x08384100", "0x0487", "0x08384100", "0x048C", "0x08384100",
        "0x0491", "0x08384100", "0x0402", "0x01600A00", "0x0475", "0x00000064",
        "0x0476", "0x000003E8", "0x0434", "0x11190720", "0x0429", "0x00989680"};
    const char* sensor_second[] = {"0x0722", "0x00072020", "0x0725", "0x00202003",
                                   "0x0708", "0x10130002", "0x0709", "0x01940201",
                                   "0x070a", "0x01019201", "0x070b", "0x9a0101a4",
                                   "0x070c", "0x019b0101", "0x070D", "0x00009c01"};
    // Driver registers 0x00 to 0x13 and 0x23 to 0x32 without 0x2a.
    const char* driver_values[] = {"0x10", "0x7a", "0xca", "0x22", "0x14", "0x42", "0x9a",
                                   "0x42", "0xca", "0x07", "0x06", "0xd5", "0x28", "0x90",
                                   "0xd0", "0xd3", "0x0c", "0x00", "0x01", "0x11", "0x04",
                                   "0xE0", "0x00", "0x0a", "0x01", "0x00", "0x05", "0xf1",
                                   "0xc8", "0x03", "0x01", "0xe0", "0xff", "0x00", "0x00"};
    std::vector<std::string> lines = {"[SENSOR]"};
    // Names stand at even places and their values right after them, so the arrays need an even
    // number of entries for i + 1 to stay inside.
    for (size_t i = 0; i < std::size(sensor_first); i += 2)
        lines.push_back(std::string(sensor_first[i]) + "=" + sensor_first[i + 1]);
    lines.push_back("");
    for (size_t i = 0; i < std::size(sensor_second); i += 2)
        lines.push_back(std::string(sensor_second[i]) + "=" + sensor_second[i + 1]);
    lines.insert(lines.end(), {"", "[VDRIVER]"});
    // Counts the values handed out, not the registers passed over. Registers 0x00 to 0x13 take
    // values 0 to 19, and 0x23 then takes value 20, "0x04".
    size_t v = 0;
    for (int reg = 0x00; reg <= 0x32; ++reg) {
        // The gaps in the register numbers are skipped before v advances, otherwise every value
        // after a gap would move to the wrong register.
        if ((reg > 0x13 && reg < 0x23) || reg == 0x2a) continue;
        char name[8];
        // The listing writes register 0x0F with a capital letter, the others in lower case.
        std::snprintf(name, sizeof name, reg == 0x0F ? "0x%02X" : "0x%02x", reg);
        lines.push_back(std::string(name) + "=" + driver_values[v++]);
    }
    // 20 registers up to 0x13 and 15 from 0x23 on use up all 35 values. A value added without its
    // register, or a range made shorter, shows up here.
    EXPECT_EQ(v, std::size(driver_values));
    return joinLines(lines, false);
}

// Line number and both lines at the first difference, for failure messages.
std::string firstDifference(const std::string& actual, const std::string& expected) {
    // Reading by lines drops the line breaks, so texts that differ only in the final break have no
    // differing line. The sizes in the first message below are what tells them apart.
    std::istringstream a(actual), e(expected);
    std::string la, le;
    for (int line = 1;; ++line) {
        const bool more_a = static_cast<bool>(std::getline(a, la));
        const bool more_e = static_cast<bool>(std::getline(e, le));
        if (!more_a && !more_e)
            return "same lines; sizes " + std::to_string(actual.size()) + " vs " +
                   std::to_string(expected.size());
        if (la != le || more_a != more_e)
            return "line " + std::to_string(line) + ": \"" + (more_a ? la : "<end>") +
                   "\" vs expected \"" + (more_e ? le : "<end>") + "\"";
    }
}

// Size, line count and final break are stated by hand beside the rebuilt text. They are a second
// check that does not depend on the rebuilding code, so a change to a file's contents usually
// means changing them too.
struct ExpectedFile {
    const char* name;
    std::string text;
    size_t size;
    size_t lines;
    bool final_line_break;
};

// Names in a directory, sorted.
std::vector<std::string> namesIn(const std::string& dir) {
    // Every kind of entry is listed, so leftover files, links and directories all count. The
    // directory iterator gives no particular order, and the sort makes the result comparable with
    // a fixed list.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The order matters: it is the order in which the writer is expected to produce the files, and the
// test with a blocked name uses the index to tell files before the blocked one from those after
// it.
std::vector<ExpectedFile> expectedFiles() {
    return {{"ConfigAlgorithm.json", expectedAlgorithm(), 273, 16, true},
            {"ConfigCamera.json", expectedCamera(), 9476, 432, false},
            {"register.json", expectedRegisters(), 946, 71, false}};
}

TEST(ConfigTexts, EachFileIsWrittenExactlyAsItsSectionsAndKeysGiveIt) {
    // The files are written and read by bare name, so the temporary directory has to be in place
    // before the writer runs.
    TempWorkDir dir;
    ASSERT_TRUE(writeConfigFiles());
    for (const ExpectedFile& file : expectedFiles()) {
        SCOPED_TRACE(file.name);
        const std::string written = readWholeFile(file.name);
        // The streamed part is evaluated only when the comparison fails, so the search for the
        // first difference costs nothing on a pass.
        EXPECT_EQ(written, file.text) << firstDifference(written, file.text);
        EXPECT_EQ(written.size(), file.size);
        // A text without a final break has one line more than it has breaks: the camera file has
        // 431 breaks and 432 lines, while the algorithm file has 16 of each.
        const size_t breaks = std::count(written.begin(), written.end(), '\n');
        EXPECT_EQ(breaks + (file.final_line_break ? 0 : 1), file.lines);
        // The test for an empty text comes first because back() may not be called on an empty
        // string. A file that came out empty then fails the check in the ordinary way.
        EXPECT_EQ(!written.empty() && written.back() == '\n', file.final_line_break);
        EXPECT_EQ(written.find('\r'), std::string::npos);
    }
}

// What stands at a file name is replaced, never written through: a link to
// a file elsewhere, a link to a device, a FIFO (which would block a writer
// for ever).
TEST(ConfigTexts, LinksFifosAndDevicesAtTheNamesAreReplacedNotWrittenThrough) {
    TempWorkDir dir;
    // The link below points here. The contents are compared again at the end, to show that the
    // writer did not follow the link.
    Testing::writeWholeFile("elsewhere", "keep me");
    std::filesystem::create_symlink("elsewhere", "register.json");
    // Every write to /dev/full fails with ENOSPC, so a writer that followed this link would report
    // failure.
    std::filesystem::create_symlink("/dev/full", "ConfigCamera.json");
    ASSERT_EQ(::mkfifo("ConfigAlgorithm.json", 0600), 0);
    // Held open, so that a writer going through the FIFO fails this test
    // instead of blocking it.
    const int fifo = ::open("ConfigAlgorithm.json", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fifo, 0);
    // The result is kept and asserted only after the FIFO is closed, since a failing ASSERT leaves
    // the test at once and would leak the descriptor.
    const bool written = writeConfigFiles();
    ::close(fifo);
    ASSERT_TRUE(written);
    for (const ExpectedFile& file : expectedFiles()) {
        SCOPED_TRACE(file.name);
        // symlink_status() looks at the name itself. The plain status would follow a link, and
        // register.json would pass as a regular file while still pointing at "elsewhere".
        ASSERT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file.name)));
        EXPECT_EQ(readWholeFile(file.name), file.text);
    }
    EXPECT_EQ(readWholeFile("elsewhere"), "keep me");
    // The three configuration files and "elsewhere" make four.
    EXPECT_EQ(namesIn(".").size(), 4u) << "no temporary file is left behind";
}

// A write that the file system refuses part-way (a full disk; here a file
// size limit) fails the writer with one line instead of passing for written.
TEST(ConfigTexts, AWriteThatFailsPartWayIsReported) {
    TempWorkDir dir;
    struct sigaction ignore {
    }, previous_action{};
    // By default SIGXFSZ ends the process when a write passes the size limit. With the signal
    // ignored, the write fails with EFBIG instead, and the writer gets to handle it.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous_action), 0);
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    // Starting from a copy keeps the hard limit. Only the soft limit goes down, so the old one can
    // be restored without privileges.
    rlimit small = previous;
    // The limit applies to each file by itself: 273 bytes fit below 2000, and 9476 do not.
    small.rlim_cur = 2000;  // room for the first file, not the second
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    Testing::DiagnosticsCapture diagnostics;
    // The limit and the signal action hold for the whole process, so both are put back before the
    // checks, whose own output could otherwise run into the limit.
    const bool written = writeConfigFiles();
    ::setrlimit(RLIMIT_FSIZE, &previous);
    ::sigaction(SIGXFSZ, &previous_action, nullptr);
    EXPECT_FALSE(written);
    // Comparing the whole text also proves that this is the only message, with nothing reported
    // for the first file or the third.
    EXPECT_EQ(diagnostics.take(),
              "ConfigCamera.json: the depth SDK's configuration could not be written (" +
                  std::string(std::strerror(EFBIG)) + ")\n");
    // The list shows three things at once: the first file stays, the part-written second one is
    // gone along with any temporary file, and the third was never started.
    EXPECT_EQ(namesIn("."), std::vector<std::string>{"ConfigAlgorithm.json"});
}

TEST(ConfigTexts, ALongerExistingFileIsTruncated) {
    TempWorkDir dir;
    // Longer than the 946 bytes to be written, so overwriting in place without cutting the file
    // would leave 4054 of these letters behind the new text.
    Testing::writeWholeFile("register.json", std::string(5000, 'x'));
    ASSERT_TRUE(writeConfigFiles());
    // Compared with the constant and not with the rebuilt text, as the contents are checked
    // against that in the first test. Here only leftovers of the old file matter.
    EXPECT_EQ(readWholeFile("register.json"), std::string(kRegisterText));
    EXPECT_EQ(std::filesystem::file_size("register.json"), 946u);
}

// A directory in the way of one file name stops the writer there, also for
// root, who ignores permissions: the files before it are written, the ones
// after it are not touched.
TEST(ConfigTexts, WritingStopsAtTheFirstFileThatCannotBeOpened) {
    const std::vector<ExpectedFile> files = expectedFiles();
    for (size_t blocked = 0; blocked < files.size(); ++blocked) {
        SCOPED_TRACE(files[blocked].name);
        // A new directory for each turn, so files written in one turn cannot be mistaken for
        // output of the next.
        TempWorkDir dir;
        std::filesystem::create_directory(files[blocked].name);
        Testing::DiagnosticsCapture diagnostics;
        EXPECT_FALSE(writeConfigFiles());
        const std::string message = diagnostics.take();
        // Searching backwards from position 0 can match only at the very start, so this asks
        // whether the message begins with the blocked file's name and a colon.
        EXPECT_EQ(message.rfind(files[blocked].name + std::string(": "), 0), 0u) << message;
        EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
        // The files before the blocked one plus the directory that blocks it: with the second name
        // blocked, that is ConfigAlgorithm.json and the directory ConfigCamera.json, two names.
        EXPECT_EQ(namesIn(".").size(), blocked + 1) << "no temporary file is left behind";
        for (size_t i = 0; i < files.size(); ++i) {
            if (i < blocked) {
                EXPECT_EQ(readWholeFile(files[i].name), files[i].text) << files[i].name;
            } else if (i > blocked) {
                EXPECT_FALSE(std::filesystem::exists(files[i].name)) << files[i].name;
            }
        }
        // The obstacle itself must survive: unlike a link or a FIFO, a directory at the name is
        // not replaced.
        EXPECT_TRUE(std::filesystem::is_directory(files[blocked].name));
    }
}

}  // namespace
}  // namespace Kelvora
