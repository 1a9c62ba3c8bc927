// The files each virtual board family shows, and the board's fault injection
// and accounting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/videodev2.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>
#include <vector>

#include "platform/board.hpp"
#include "support/virtual_board_fixture.hpp"

namespace Kelvora::Virtual {
namespace {

using Testing::virtualBoard;

// A row pairs the text given to virtualBoard with what the discovery paths under /sys and /dev
// must then show. The test below walks the rows, so a new family needs a row here and no further
// code.
struct FamilyCase {
    const char* text;
    BoardKind kind;
    const char* video_name;  // /sys/dev/char/81:0/name, first line
    bool media;              // the capture unit's folder lists a media device
    // -1 stands for a board without a module bus; the I2C checks are then skipped.
    int module_bus;
};

// The bus number in the two Jetson names has to agree with module_bus: "6-000c" goes with 6 and
// "30-000c" with 30.
const FamilyCase kFamilies[] = {
    {"jetson-nano", JETSON_NANO, "vi-output, kelvora-quadrinet 6-000c", false, 6},
    {"jetson", JETSON, "vi-output, kelvora-quadrinet 30-000c", false, 30},
    {"raspberry-pi", RASPBERRY_PI, "csi-capture-image", true, 10},
    {"raspberry-pi-5", RASPBERRY_PI_5, "rp1-cfe-csi2_ch0", true, 4},
    {"radxa-rock", RADXA_ROCK, "stream_mipi_id0", true, 7},
    {"pc", UNKNOWN, "USB Camera: USB Camera", false, -1},
};

TEST(VirtualBoard, EachFamilyShowsWhatDiscoveryReads) {
    for (const FamilyCase& c : kFamilies) {
        SCOPED_TRACE(c.text);
        auto board = virtualBoard(c.text);
        EXPECT_EQ(detectBoard(*board), c.kind);

        std::string model;
        const int model_rc = board->readFile("/sys/firmware/devicetree/base/model", model, 4096);
        // UNKNOWN is the row without a device tree, so the model file must be missing there, not
        // empty.
        if (c.kind == UNKNOWN) {
            EXPECT_EQ(model_rc, -ENOENT);
        } else {
            ASSERT_EQ(model_rc, 0);
            EXPECT_EQ(model.back(), '\0') << "the device tree ends the model with a NUL";
            EXPECT_EQ(model.find('\n'), std::string::npos);
        }

        const int fd = board->open("/dev/video0", O_RDWR);
        ASSERT_GE(fd, 0);
        struct stat st {};
        ASSERT_EQ(board->fstat(fd, &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
        // The sysfs folder is found through the device numbers that fstat reports for the open
        // node, not through the node's name; numbers 81 and 0 give /sys/dev/char/81:0.
        const std::string sys = "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                                std::to_string(minor(st.st_rdev));
        char name[256];
        ASSERT_EQ(board->readFirstLine((sys + "/name").c_str(), name, sizeof name), 0);
        EXPECT_STREQ(name, c.video_name);

        std::vector<std::string> entries;
        ASSERT_EQ(board->listDirectory((sys + "/device").c_str(), entries), 0);
        // Three is the least that holds the two dot entries and one real one; the check also keeps
        // entries.back() below from reading an empty list.
        ASSERT_GE(entries.size(), 3u);
        EXPECT_EQ(entries[0], ".");
        bool has_media = false;
        for (const auto& e : entries) has_media |= e.rfind("media", 0) == 0;
        EXPECT_EQ(has_media, c.media);
        EXPECT_NE(entries.back().rfind("media", 0), 0u)
            << "the media entry is not simply the last one";
        if (c.media) {
            EXPECT_GE(board->open("/dev/media0", O_RDWR), 0);
        }

        std::string mounts;
        ASSERT_EQ(board->readFile("/proc/mounts", mounts, 4096), 0);
        EXPECT_NE(mounts.find(" /sys sysfs "), std::string::npos);
        ASSERT_EQ(board->listDirectory("/sys/class/i2c-dev", entries), 0);
        EXPECT_GT(entries.size(), 3u);
        // Starts at 2 to pass over the dot entries at the head of the listing, which have no
        // adapter name.
        for (size_t i = 2; i < entries.size(); ++i) {
            char adapter[128];
            EXPECT_EQ(board->readFirstLine(("/sys/class/i2c-dev/" + entries[i] + "/name").c_str(),
                                           adapter, sizeof adapter),
                      0)
                << entries[i];
        }

        EXPECT_EQ(board->moduleBus(), c.module_bus);
        if (c.module_bus >= 0) {
            const int i2c =
                board->open(("/dev/i2c-" + std::to_string(c.module_bus)).c_str(), O_RDWR);
            ASSERT_GE(i2c, 0);
            unsigned long funcs = 0;
            // I2C_FUNCS fills in a bit mask; the I2C_FUNC_I2C bit says that the adapter takes
            // plain I2C messages and not just SMBus commands.
            EXPECT_EQ(board->ioctl(i2c, I2C_FUNCS, &funcs), 0);
            EXPECT_TRUE(funcs & I2C_FUNC_I2C);
        }
    }
}

TEST(VirtualBoard, SubdeviceLinksEndInTheirNodeName) {
    auto board = virtualBoard("raspberry-pi-5");
    char link[256];
    const int n = board->readlink("/sys/dev/char/81:2", link, sizeof link);
    ASSERT_GT(n, 0);
    // readlink writes no terminator, so the string is built from the returned length.
    const std::string target(link, static_cast<size_t>(n));
    EXPECT_EQ(target.substr(target.rfind('/')), "/v4l-subdev1") << target;
    EXPECT_GE(board->open("/dev/v4l-subdev1", O_RDWR), 0);
    EXPECT_EQ(board->readlink("/sys/dev/char/81:2", link, 4), 4) << "truncated, no terminator";
    EXPECT_EQ(board->readlink("/proc/mounts", link, sizeof link), -EINVAL);
}

TEST(VirtualBoard, InjectedFaultsHitTheNthMatchingCall) {
    auto board = virtualBoard("raspberry-pi");
    const int fd = board->open("/dev/video0", O_RDWR);
    ASSERT_GE(fd, 0);
    v4l2_capability cap{};
    int input = 0;

    // The second VIDIOC_QUERYCAP and the one after it fail; other requests
    // are not counted.
    board->failCall(SeamCall::Ioctl, 2, EINTR, VIDIOC_QUERYCAP, 2);
    EXPECT_EQ(board->ioctl(fd, VIDIOC_QUERYCAP, &cap), 0);
    EXPECT_EQ(board->ioctl(fd, VIDIOC_S_INPUT, &input), 0);
    EXPECT_EQ(board->ioctl(fd, VIDIOC_QUERYCAP, &cap), -EINTR);
    EXPECT_EQ(board->ioctl(fd, VIDIOC_QUERYCAP, &cap), -EINTR);
    EXPECT_EQ(board->ioctl(fd, VIDIOC_QUERYCAP, &cap), 0);
    board->clearFaults();

    // Any call: the third seam call from now, whatever it is.
    board->failCall(SeamCall::Any, 3, EIO);
    std::string text;
    // Calls 1 and 2 of the count: readFile takes one step, however it gets its text, and so does
    // the ioctl. The open after them is the third and fails.
    EXPECT_EQ(board->readFile("/proc/mounts", text, 100), 0);
    EXPECT_EQ(board->ioctl(fd, VIDIOC_QUERYCAP, &cap), 0);
    EXPECT_EQ(board->open("/dev/media0", O_RDWR), -EIO);
    board->clearFaults();

    // A failed close still releases the descriptor, as on Linux.
    const size_t before = board->openDescriptors();
    board->failCall(SeamCall::Close, 1, EIO);
    EXPECT_EQ(board->close(fd), -EIO);
    EXPECT_EQ(board->openDescriptors(), before - 1);
    EXPECT_EQ(board->close(fd), -EBADF);
}

TEST(VirtualBoard, DescriptorsAreLowestFreeAndCounted) {
    auto board = virtualBoard("radxa-rock");
    // Not const, since the ioctl calls below take its address as their argument; both must fail
    // before the type of that buffer matters.
    int a = board->open("/dev/video0", O_RDWR);
    const int b = board->open("/dev/media0", O_RDWR);
    // Numbering starts at 3, as in a process whose standard streams hold 0 to 2.
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 4);
    EXPECT_EQ(board->close(a), 0);
    // 3 was freed by the close and is handed out again although 4 is still in use, which leaves
    // two descriptors open.
    EXPECT_EQ(board->open("/dev/v4l-subdev0", O_RDWR), 3);
    EXPECT_EQ(board->openDescriptors(), 2u);
    EXPECT_EQ(board->open("/dev/video9", O_RDWR), -ENOENT);
    EXPECT_EQ(board->ioctl(99, VIDIOC_QUERYCAP, &a), -EBADF);
    const int file = board->open("/proc/mounts", O_RDONLY);
    // An open regular file gives ENOTTY, whereas the number 99, which was never opened, gives
    // EBADF.
    EXPECT_EQ(board->ioctl(file, VIDIOC_QUERYCAP, &a), -ENOTTY);
}

}  // namespace
}  // namespace Kelvora::Virtual
