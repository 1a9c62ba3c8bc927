// The i2c-dev helpers: bus lookup by number and by adapter name, chip
// address parsing, and the exported adapter functions with their messages.
#include "platform/i2c_helpers.hpp"

#include <gtest/gtest.h>
#include <linux/i2c-dev.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "support/diagnostics_capture.hpp"
#include "support/fake_seam.hpp"
#include "virtual/board/virtual_board.hpp"

namespace {

using namespace Kelvora;
using KelvoraTest::FakeSeam;

// A sysfs mounted at /sys with the given i2c-dev class entries, each with its
// name file at /sys/class/i2c-dev/<entry>/name.
void addSysfsAdapters(FakeSeam& seam, const std::vector<std::pair<std::string, std::string>>& ads) {
    seam.addFile("/proc/mounts", "proc /proc proc rw 0 0\nsysfs /sys sysfs rw,nosuid 0 0\n");
    std::vector<std::string> names = {".", ".."};
    for (const auto& [entry, name] : ads) {
        names.push_back(entry);
        seam.addFile("/sys/class/i2c-dev/" + entry + "/name", name + "\n");
    }
    seam.addDirectory("/sys/class/i2c-dev", names);
}

// The prefix sets the base, as in C: 0x10 is 16 and 010 is octal 8. The largest bus is 1048575, or
// 0xFFFFF; one more gives -2, and so does a number too long for a 64-bit integer. The seam holds
// no files, so a number is returned without a check that such a bus exists.
TEST(LookupI2cBus, NumbersInCNotation) {
    Kelvora::Testing::DiagnosticsCapture diagnostics;
    FakeSeam seam;
    struct Case {
        const char* text;
        int bus;
        const char* message;
    };
    const Case cases[] = {
        {"1", 1, ""},
        {"0x10", 16, ""},
        {"010", 8, ""},
        {"1048575", 1048575, ""},
        {"1048576", -2, "Error: I2C bus out of range!\n"},
        {"99999999999999999999999", -2, "Error: I2C bus out of range!\n"},
    };
    for (const Case& c : cases) {
        diagnostics.clear();
        EXPECT_EQ(lookupI2cBus(seam, c.text), c.bus) << c.text;
        EXPECT_EQ(diagnostics.take(), c.message) << c.text;
    }
}

// The whole name must match, without the newline its file ends with: Synopsys alone finds nothing.
// The mux name belongs to buses 10 and 11, so it gives -4 and not the first of them. It also
// begins like a bus name, i2c-11, and is still looked up as an adapter name.
TEST(LookupI2cBus, ByNameFromSysfs) {
    Kelvora::Testing::DiagnosticsCapture diagnostics;
    FakeSeam seam;
    addSysfsAdapters(seam, {{"i2c-1", "bcm2835 (i2c@7e804000)"},
                            {"i2c-10", "i2c-11-mux (chan_id 0)"},
                            {"i2c-11", "i2c-11-mux (chan_id 0)"},
                            {"i2c-22", "Synopsys DesignWare"}});
    struct Case {
        const char* text;
        int bus;
        const char* message;
    };
    const Case cases[] = {
        {"Synopsys DesignWare", 22, ""},
        {"bcm2835 (i2c@7e804000)", 1, ""},
        {"i2c-11-mux (chan_id 0)", -4, "Error: I2C bus name is not unique!\n"},
        {"", -1, "Error: I2C bus name doesn't match any bus present!\n"},
        {"Synopsys", -1, "Error: I2C bus name doesn't match any bus present!\n"},
    };
    for (const Case& c : cases) {
        diagnostics.clear();
        EXPECT_EQ(lookupI2cBus(seam, c.text), c.bus) << '"' << c.text << '"';
        EXPECT_EQ(diagnostics.take(), c.message) << '"' << c.text << '"';
    }
}

// An empty text holds no digits and must not pass for bus 0. Neither source of adapters exists
// here, which ends in the same -1 and message as a name that matches nothing.
TEST(LookupI2cBus, EmptyNameOnASystemWithoutAdapters) {
    Kelvora::Testing::DiagnosticsCapture diagnostics;
    FakeSeam seam;  // no /proc/bus/i2c, no /proc/mounts
    diagnostics.clear();
    EXPECT_EQ(lookupI2cBus(seam, ""), -1);
    EXPECT_EQ(diagnostics.take(), "Error: I2C bus name doesn't match any bus present!\n");
}

TEST(GatherI2cAdapters, ProcBusI2cLines) {
    FakeSeam seam;
    // Fields are split at tabs, and the third is the name. It loses the padding before its tab, so
    // the expected names have no trailing spaces.
    seam.addFile("/proc/bus/i2c",
                 "i2c-0\tsmbus    \tSMBus I801 adapter  \tSMBus adapter\n"
                 "i2c-3\ti2c\tshort\n"  // two tabs only: passed over
                 "i2c-7\ti2c      \tNVIDIA i2c adapter 7 \tI2C adapter\n");
    std::vector<I2cAdapter> ads;
    ASSERT_EQ(gatherI2cAdapters(seam, ads), 0);
    ASSERT_EQ(ads.size(), 2u);
    EXPECT_EQ(ads[0].nr, 0);
    EXPECT_EQ(ads[0].name, "SMBus I801 adapter");
    EXPECT_EQ(ads[1].nr, 7);
    EXPECT_EQ(ads[1].name, "NVIDIA i2c adapter 7");
}

TEST(GatherI2cAdapters, SysfsNameFileLocations) {
    Kelvora::Testing::DiagnosticsCapture diagnostics;
    FakeSeam seam;
    // The mount point is found by the file system type, matched without regard to case, and not by
    // the first field or a fixed /sys. Here it moves the whole search below /host/sys.
    seam.addFile("/proc/mounts", "none /run tmpfs rw 0 0\nsys /host/sys SysFs rw 0 0\n");
    seam.addDirectory("/host/sys/class/i2c-dev",
                      {".", "..", "i2c-1", "i2c-2", "i2c-3", "i2c-4", "i2c-5", "bogus"});
    // Name files are accepted at three depths: in the entry, in its device folder, and in an i2c-N
    // folder below device. For i2c-3 the listing puts power ahead of the right folder, so the
    // search must step over it.
    seam.addFile("/host/sys/class/i2c-dev/i2c-1/name", "direct\n");
    seam.addFile("/host/sys/class/i2c-dev/i2c-2/device/name", "in device\n");
    seam.addDirectory("/host/sys/class/i2c-dev/i2c-3/device", {".", "..", "power", "i2c-3"});
    seam.addFile("/host/sys/class/i2c-dev/i2c-3/device/i2c-3/name", "nested");
    seam.addFile("/host/sys/class/i2c-dev/i2c-4/name", "");  // opens, reads nothing
    // i2c-5: no name file anywhere; "bogus": a name but no bus number.
    seam.addFile("/host/sys/class/i2c-dev/bogus/name", "bogus\n");

    std::vector<I2cAdapter> ads;
    diagnostics.clear();
    ASSERT_EQ(gatherI2cAdapters(seam, ads), 0);
    // Just the empty name file is reported; the entry with no name file and the one with no bus
    // number are dropped in silence.
    EXPECT_EQ(diagnostics.take(), "/host/sys/class/i2c-dev/i2c-4/name: read error\n");
    ASSERT_EQ(ads.size(), 3u);
    EXPECT_EQ(ads[0].nr, 1);
    EXPECT_EQ(ads[0].name, "direct");
    EXPECT_EQ(ads[1].nr, 2);
    EXPECT_EQ(ads[1].name, "in device");
    EXPECT_EQ(ads[2].nr, 3);
    EXPECT_EQ(ads[2].name, "nested");
}

// A name file that opens but cannot be read is reported and its adapter
// passed over; before, the failed read looked like a missing file and the
// lookup went on to device/name without a word.
TEST(GatherI2cAdapters, NameFileThatOpensButCannotBeRead) {
    Virtual::VirtualBoardOptions options;
    options.board = Virtual::BoardFamily::RaspberryPi;
    Virtual::VirtualBoard board(options);
    const std::string adapter_name = "i2c-mux csi camera port";  // bus 10
    // This first lookup proves that bus 10 is found while its name file is readable, so the -1
    // below comes from the read error.
    ASSERT_EQ(lookupI2cBus(board, adapter_name.c_str()), 10);
    // /sys/class/i2c-dev/i2c-10 links to this folder.
    board.addUnreadableFile("/sys/devices/platform/i2c-controller.10/i2c-10/i2c-dev/i2c-10/name",
                            EIO);
    Kelvora::Testing::DiagnosticsCapture diagnostics;
    EXPECT_EQ(lookupI2cBus(board, adapter_name.c_str()), -1);
    EXPECT_EQ(diagnostics.take(),
              "/sys/class/i2c-dev/i2c-10/name: read error\n"
              "Error: I2C bus name doesn't match any bus present!\n");
}

// The seam's read tells a file that does not open from one that opens and
// cannot be read: the C library's and the virtual board's alike.
TEST(SeamReadFile, OpenedOrNot) {
    auto libc = makeLibcSeam();
    Virtual::VirtualBoardOptions options;
    options.board = Virtual::BoardFamily::RaspberryPi;
    Virtual::VirtualBoard board(options);
    board.addUnreadableFile("/sys/unreadable", EIO);
    struct Case {
        SystemSeam* seam;
        const char* path;
        int rc;
        bool opened;
    };
    const Case cases[] = {
        {libc.get(), "/nonexistent/file", -ENOENT, false},
        {libc.get(), "/", -EISDIR, true},  // a directory opens; its read fails
        {&board, "/nonexistent/file", -ENOENT, false},
        {&board, "/sys", -EISDIR, true},
        {&board, "/sys/unreadable", -EIO, true},
        {&board, "/proc/mounts", 0, true},
    };
    for (const Case& c : cases) {
        std::string text;
        // Starts as the opposite of the expected flag, so a failing readFile that leaves it unset
        // is caught. The flag is compared just for failed reads, where it separates a missing file
        // from an unreadable one.
        bool opened = !c.opened;
        EXPECT_EQ(c.seam->readFile(c.path, text, 100, &opened), c.rc) << c.path;
        if (c.rc < 0) {
            EXPECT_EQ(opened, c.opened) << c.path;
        }
    }
}

// Lines, names and paths longer than their buffers are cut or passed over;
// under the address sanitizer any overrun would show.
TEST(GatherI2cAdapters, OverlongTextIsBounded) {
    FakeSeam seam;
    const std::string long_mount = "/" + std::string(300, 'm');
    seam.addFile("/proc/mounts", "sysfs " + long_mount + " sysfs rw 0 0\n" + std::string(600, 'x') +
                                     "\nsysfs /sys sysfs rw 0 0\n");
    // The 9 would parse as a bus number, but the path to the name file comes to 19 + 305 + 5 = 329
    // characters, and the entry is dropped.
    const std::string long_entry = "i2c-9" + std::string(300, 'e');
    seam.addDirectory("/sys/class/i2c-dev", {".", "..", long_entry, "i2c-8"});
    seam.addFile("/sys/class/i2c-dev/" + long_entry + "/name", "too far\n");
    seam.addFile("/sys/class/i2c-dev/i2c-8/name", std::string(500, 'n') + "\n");
    std::vector<I2cAdapter> ads;
    ASSERT_EQ(gatherI2cAdapters(seam, ads), 0);
    ASSERT_EQ(ads.size(), 1u) << "the entry whose path is too long is passed over";
    EXPECT_EQ(ads[0].nr, 8);
    // Names are cut where overlong paths are dropped: the first 119 of the 500 characters are
    // kept.
    EXPECT_EQ(ads[0].name, std::string(119, 'n'));
}

TEST(ParseChipAddress, RangeAndSyntax) {
    Kelvora::Testing::DiagnosticsCapture diagnostics;
    struct Case {
        const char* text;
        int result;
        const char* message;
    };
    // 0x03 and 0x77 are both accepted, and their outer neighbours give -2. Text after the digits
    // makes the whole argument invalid: 12abc gives -1, not 12.
    const Case cases[] = {
        {"0x0c", 12, ""},
        {"0x77", 0x77, ""},
        {"3", 3, ""},
        {"0x78", -2, "Error: Chip address out of range (0x03-0x77)!\n"},
        {"0x02", -2, "Error: Chip address out of range (0x03-0x77)!\n"},
        {"12abc", -1, "Error: Chip address is not a number!\n"},
    };
    for (const Case& c : cases) {
        diagnostics.clear();
        EXPECT_EQ(parseChipAddress(c.text), c.result) << c.text;
        EXPECT_EQ(diagnostics.take(), c.message) << c.text;
    }
}

class ExportedI2c : public testing::Test {
protected:
    // The exported functions take no seam argument and work on the one that ScopedSeam installs.
    // seam must be declared before scoped, since members are built in that order; the tests keep
    // this pointer to set up nodes and failures.
    std::shared_ptr<FakeSeam> seam = std::make_shared<FakeSeam>();
    ScopedSeam scoped{seam};
};

TEST_F(ExportedI2c, OpenFormatsTheNodeAndReportsFailures) {
    Kelvora::Testing::DiagnosticsCapture diagnostics;
    seam->addNode("/dev/i2c-4");
    char name[20];
    const int fd = i2c_open_i2c_dev(4, name, sizeof name, 0);
    EXPECT_GE(fd, 0);
    EXPECT_STREQ(name, "/dev/i2c-4");

    diagnostics.clear();
    EXPECT_LT(i2c_open_i2c_dev(3, name, sizeof name, 0), 0);
    EXPECT_EQ(diagnostics.take(),
              "Error: Could not open file `/dev/i2c-3': " + std::string(strerror(ENOENT)) + "\n");
    diagnostics.clear();
    // A last argument of 1 silences the message; the open still fails.
    EXPECT_LT(i2c_open_i2c_dev(3, name, sizeof name, 1), 0);
    EXPECT_EQ(diagnostics.take(), "");

    seam->failOpen("/dev/i2c-5", EACCES);
    diagnostics.clear();
    EXPECT_LT(i2c_open_i2c_dev(5, name, sizeof name, 0), 0);
    EXPECT_EQ(diagnostics.take(), "Error: Could not open file `/dev/i2c-5': " +
                                      std::string(strerror(EACCES)) + "\nRun as root?\n");

    // The name is cut to the caller's buffer, and the cut name is opened.
    char small[8];
    diagnostics.clear();
    // Eight bytes hold seven characters and the terminator, so /dev/i2 is opened and is missing
    // although node 4 exists. The message still shows the full name, so it does not come from the
    // caller's buffer.
    EXPECT_LT(i2c_open_i2c_dev(4, small, sizeof small, 0), 0);
    EXPECT_STREQ(small, "/dev/i2");
    EXPECT_EQ(diagnostics.take(),
              "Error: Could not open file `/dev/i2c-4': " + std::string(strerror(ENOENT)) + "\n");
}

TEST_F(ExportedI2c, AdapterRequestsSendTheirValues) {
    seam->addNode("/dev/i2c-1");
    std::map<unsigned long, uintptr_t> sent;
    // These requests carry their number in the pointer argument itself, so it is converted and not
    // dereferenced. r is captured by value because the loop variable is gone when the handler
    // runs.
    for (unsigned long r : {I2C_SLAVE, I2C_SLAVE_FORCE, I2C_TIMEOUT, I2C_RETRIES})
        seam->onIoctl(r, [&sent, r](const std::string&, void* arg) {
            sent[r] = reinterpret_cast<uintptr_t>(arg);
            return 0;
        });
    seam->onIoctl(I2C_FUNCS, [](const std::string&, void* arg) {
        *static_cast<unsigned long*>(arg) = 0x0eff0009;
        return 0;
    });
    char name[20];
    const int fd = i2c_open_i2c_dev(1, name, sizeof name, 1);

    unsigned long funcs = 0;
    EXPECT_EQ(i2c_get_functionality(fd, &funcs), 0);
    EXPECT_EQ(funcs, 0x0eff0009u);
    // The last argument picks the request: 0 sends I2C_SLAVE, which the kernel refuses while a
    // driver holds the address, and 1 sends I2C_SLAVE_FORCE, which skips that check. The absence
    // test below uses count because sent[] would insert an entry.
    EXPECT_EQ(i2c_set_slave_addr(fd, 0x0c, 0), 0);
    EXPECT_EQ(sent.count(I2C_SLAVE_FORCE), 0u);
    EXPECT_EQ(sent[I2C_SLAVE], 0x0cu);
    EXPECT_EQ(i2c_set_slave_addr(fd, 0x0d, 1), 0);
    EXPECT_EQ(sent[I2C_SLAVE_FORCE], 0x0du);
    // 0 selects a default, 3 for the timeout and 2 for the retries, while 25 goes through
    // unchanged. The kernel takes the timeout in units of 10 ms, so 3 means 30 ms.
    EXPECT_EQ(i2c_set_adapter_timeout(fd, 0), 0);
    EXPECT_EQ(sent[I2C_TIMEOUT], 3u);
    EXPECT_EQ(i2c_set_adapter_timeout(fd, 25), 0);
    EXPECT_EQ(sent[I2C_TIMEOUT], 25u);
    EXPECT_EQ(i2c_set_adapter_retries(fd, 0), 0);
    EXPECT_EQ(sent[I2C_RETRIES], 2u);
}

TEST_F(ExportedI2c, FailedRequestsReportAndReturnMinusErrno) {
    Kelvora::Testing::DiagnosticsCapture diagnostics;
    seam->addNode("/dev/i2c-1");
    char name[20];
    const int fd = i2c_open_i2c_dev(1, name, sizeof name, 1);
    const std::string eio = strerror(EIO);
    struct Case {
        unsigned long request;
        std::function<int()> call;
        std::string message;
    };
    unsigned long funcs = 0;
    // The messages show the caller's argument: a timeout of 0 is reported as 0 although 3 is the
    // value sent. The lambdas hold fd and funcs by reference, so both must outlive the table.
    const Case cases[] = {
        {I2C_FUNCS, [&] { return i2c_get_functionality(fd, &funcs); },
         "Error: Could not get adapter functionality: " + eio + "\n"},
        {I2C_SLAVE, [&] { return i2c_set_slave_addr(fd, 0x0c, 0); },
         "Error: Could not set address to 0x0c: " + eio + "\n"},
        {I2C_TIMEOUT, [&] { return i2c_set_adapter_timeout(fd, 0); },
         "Error: Could not set timeout to 0: " + eio + "\n"},
        {I2C_RETRIES, [&] { return i2c_set_adapter_retries(fd, 0); },
         "Error: Could not set retries to 0: " + eio + "\n"},
    };
    for (const Case& c : cases) {
        seam->failIoctl(c.request, EIO);
        diagnostics.clear();
        EXPECT_EQ(c.call(), -EIO) << c.message;
        EXPECT_EQ(diagnostics.take(), c.message);
        // A failed request is not tried again, even by the function that sets the retries. Each
        // case has its own request, so an earlier one cannot add to the count.
        EXPECT_EQ(seam->countCalls(c.request), 1) << "issued once: " << c.message;
    }
}

}  // namespace
