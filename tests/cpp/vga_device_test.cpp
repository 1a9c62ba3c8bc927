// The 640 x 480 model against a recording SDK and a recording transport:
// sizes and controls per resolution and mode, stream start with its files
// and calibration, the life of the SDK instance, and the bounds of both
// conversions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "device/KelvoraDeviceVGA.hpp"
#include "support/diagnostics_capture.hpp"
#include "support/recording_sensor.hpp"
#include "support/temp_work_dir.hpp"

namespace Kelvora {
namespace {

using namespace std::chrono_literals;
using Testing::TempWorkDir;
using FakeSensor = Testing::RecordingSensor;

// ---------------------------------------------------------------- recording SDK

// One SDK instance that records every call. Like a real SDK it writes
// width x height floats into each plane, for the resolution it was
// initialised with; it leaves the handle alone when destroyed.
struct FakeSdk {
    // Names in call order; tests compare the whole list, so a call that is added, dropped or moved
    // fails them.
    std::vector<std::string> calls;
    // Answers the fake gives back. A false flag changes the returned value, not the recording, so
    // a failed call still shows up in the list.
    bool create_ok = true, init_ok = true, start_ok = true, phase_ok = true;
    bool single = false;
    bool destroyed = false;
    // Raised by use() when a handle is used after Destroy; TearDown expects it to be 0.
    int calls_after_destroy = 0;
    int32_t width = 0, height = 0;
    bool cali_called = false;
    // Pointer and length are kept apart from the copied bytes, because a null pointer may arrive
    // together with a non-zero length.
    const void* cali_data = nullptr;
    uint32_t cali_length = 0;
    std::string cali_bytes;
    std::string config_dir;

    int count(const std::string& name) const {
        return static_cast<int>(std::count(calls.begin(), calls.end(), name));
    }
};

// The lambdas in the function table capture nothing, so Create finds the fixture's record through
// this global. SetUp points it there and TearDown clears it.
FakeSdk* g_fake = nullptr;  // the instance SiSDKCreate hands out

// Common entry of the table's functions that take an existing handle. The record belongs to the
// fixture and outlives Destroy, so a late call can be counted here instead of touching freed
// memory.
FakeSdk* use(SiSDKHandle sdk, const char* name) {
    FakeSdk* f = static_cast<FakeSdk*>(sdk);
    if (f->destroyed) ++f->calls_after_destroy;
    f->calls.push_back(name);
    return f;
}

// Built once before the tests run. The lambdas read g_fake when they are called, not when the
// table is built, so one table serves every test.
const DepthSdkFunctions kFakeFunctions = [] {
    DepthSdkFunctions f;
    f.create = [](SiSDKHandle* sdk) {
        *sdk = g_fake;
        // Recorded directly and not through use(). The handle is filled in even if create_ok is
        // false, so the model has to go by the returned result and not by a non-null handle.
        g_fake->calls.push_back("Create");
        return g_fake->create_ok;
    };
    f.init = [](SiSDKHandle sdk, int32_t w, int32_t h) {
        FakeSdk* s = use(sdk, "Init");
        s->width = w;
        s->height = h;
        return s->init_ok;
    };
    f.set_config = [](SiSDKHandle sdk, const char* dir) {
        // Assigning to a std::string copies the text, so it can be compared after the model is
        // gone.
        use(sdk, "SetConfig")->config_dir = dir;
        return true;
    };
    f.set_cali_data = [](SiSDKHandle sdk, const void* data, uint32_t length) {
        FakeSdk* s = use(sdk, "SetCaliData");
        s->cali_called = true;
        s->cali_data = data;
        s->cali_length = length;
        // A std::string must not be built from a null pointer, so null gives empty bytes while
        // cali_length keeps what was passed.
        s->cali_bytes = data ? std::string(static_cast<const char*>(data), length) : "";
        return true;
    };
    f.start = [](SiSDKHandle sdk) { return use(sdk, "Start")->start_ok; };
    f.destroy = [](SiSDKHandle* sdk) {
        // Marks the record instead of freeing it. The caller's handle keeps its value, so the
        // model must null its own copy, which the failed-start test checks through d.sdk.
        use(*sdk, "Destroy")->destroyed = true;
        return true;
    };
    f.get_phase_image = [](SiSDKHandle sdk, const uint8_t*, float* depth, float* amplitude,
                           float* confidence) {
        FakeSdk* s = use(sdk, "GetPhaseImage");
        // Planes are filled at the size given to Init, whatever the model's controls say now: 640
        // x 480 makes 307200 floats each. A caller's smaller buffer would be overrun.
        const size_t n = static_cast<size_t>(s->width) * s->height;
        // A different constant for each plane lets a test tell them apart.
        std::fill(depth, depth + n, 1.0f);
        std::fill(amplitude, amplitude + n, 2.0f);
        std::fill(confidence, confidence + n, 3.0f);
        // The planes are written even when phase_ok is false, so the returned value is the sole
        // sign of failure.
        return s->phase_ok;
    };
    f.is_single_freq = [](SiSDKHandle sdk) { return use(sdk, "IsSingleFreq")->single; };
    f.set_single_freq = [](SiSDKHandle sdk, bool single) {
        use(sdk, "SetSingleFreq")->single = single;
        return true;
    };
    return f;
}();

// ---------------------------------------------------------------- seam that counts

// The C library, counting open descriptors and mappings; mmap can be made to fail.
class CountingSeam : public SystemSeam {
public:
    // Failures are negative error numbers, as in the rest of the seam: open_error = EACCES makes
    // this return -EACCES. That path skips the C library and leaves the count alone.
    int open(const char* path, int flags) override {
        if (open_error) return -open_error;
        int fd = libc_->open(path, flags);
        if (fd >= 0) ++open_fds;
        return fd;
    }
    int close(int fd) override {
        // Counted down without looking at the result, so a descriptor closed twice would push the
        // count below its true value.
        --open_fds;
        return libc_->close(fd);
    }
    int ioctl(int fd, unsigned long request, void* arg) override {
        return libc_->ioctl(fd, request, arg);
    }
    int mmap(void** addr, size_t length, int prot, int flags, int fd, int64_t offset) override {
        // Fails before the address is written or the count raised, so no munmap is owed for it.
        if (fail_mmap) return -ENOMEM;
        int rc = libc_->mmap(addr, length, prot, flags, fd, offset);
        // A result of 0 means success here; the address itself comes back through addr.
        if (rc == 0) ++mappings;
        return rc;
    }
    int munmap(void* addr, size_t length) override {
        --mappings;
        return libc_->munmap(addr, length);
    }
    int fstat(int fd, struct stat* st) override { return libc_->fstat(fd, st); }
    int readlink(const char* path, char* buf, size_t size) override {
        return libc_->readlink(path, buf, size);
    }
    int listDirectory(const char* path, std::vector<std::string>& names) override {
        return libc_->listDirectory(path, names);
    }
    using SystemSeam::readFile;
    // Overriding one readFile hides the others the base class declares under that name; the using
    // line above brings them back.
    int readFile(const char* path, std::string& out, size_t max_bytes, bool* opened) override {
        return libc_->readFile(path, out, max_bytes, opened);
    }
    int poll(int fd, short events, int timeout_ms) override {
        return libc_->poll(fd, events, timeout_ms);
    }

    // Both counts are balances, opened minus closed. Tests expect 0 once the model has let go of
    // everything.
    int open_fds = 0;
    int mappings = 0;
    bool fail_mmap = false;
    int open_error = 0;  // an error number every open fails with, 0 for none

private:
    // Does the real work, so the tests see actual files, FIFOs and mappings.
    std::shared_ptr<SystemSeam> libc_ = makeLibcSeam();
};

// ---------------------------------------------------------------- fixture

class VgaDevice : public ::testing::Test {
protected:
    void SetUp() override { g_fake = &fake; }
    void TearDown() override {
        // The model goes first, so calls made by its destructor are still counted by the check
        // below and still find g_fake set.
        device.reset();
        EXPECT_EQ(fake.calls_after_destroy, 0) << "a call reached a destroyed instance";
        g_fake = nullptr;
    }

    // Builds a model on the fake table and the counting seam but does not call init, so no
    // instance exists yet. The grace of 0 ms keeps close() from slowing each test; the test of the
    // wait passes the real default.
    KelvoraDeviceVGA& make(std::chrono::milliseconds grace = 0ms) {
        VgaDeviceOptions options;
        options.sdk = DepthSdkLibrary::fromTable(kFakeFunctions);
        options.seam = seam;
        options.destroy_grace = grace;
        device = std::make_unique<KelvoraDeviceVGA>(RASPBERRY_PI_5, options);
        return *device;
    }
    // A model bound to the transport with a created instance.
    KelvoraDeviceVGA& opened(std::chrono::milliseconds grace = 0ms) {
        make(grace);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns a reference.
        EXPECT_EQ(device->init(&sensor), 0);
        return *device;
    }
    // Drops the model and starts the next case with a fresh instance record.
    void nextCase() {
        // Must come before the record is replaced: the old model's destructor calls Destroy, which
        // would otherwise land in the new case's list.
        device.reset();
        // Assigned in place, so g_fake still points at the right object. The seam is not reset
        // here; a case that sets open_error has to clear it itself.
        fake = FakeSdk{};
        sensor.set_calls.clear();
    }
    // Returns the value and leaves the status in last_status. The unlikely start value shows
    // whether a refused control wrote to the output: -12345 afterwards means it did not.
    int get(CameraCtrl ctrl, int initial = -12345) {
        last_value = initial;
        last_status = device->getControl(ctrl, &last_value);
        return last_value;
    }

    // Declared first and so destroyed last, after the model and the seam that work with files in
    // it. Tests name those files by relative path.
    TempWorkDir dir;  // postStart writes its files here
    FakeSdk fake;
    FakeSensor sensor;
    std::shared_ptr<CountingSeam> seam = std::make_shared<CountingSeam>();
    // Declared after the record, sensor and seam it uses, so it would be destroyed before them
    // even without the reset in TearDown.
    std::unique_ptr<KelvoraDeviceVGA> device;
    FrameSize raw{}, depth{};
    int last_value = 0, last_status = 0;
};

// ---------------------------------------------------------------- sizes and controls

struct Geometry {
    int width, height, mode;        // mode: 0 single, 1 dual
    int rows, range, highest_rate;  // highest_rate 0: none for this pair
};

TEST_F(VgaDevice, SizesRangeAndHighestRateFollowResolutionAndMode) {
    // Raw rows are 5 x (height + 1) in single mode and twice that in dual mode: 480 gives 2405 and
    // 4810, 240 gives 1205 and 2410. Width plays no part. The range follows the mode alone, 1250
    // or 4500. The last two entries have sizes and a range but no rate.
    const Geometry cases[] = {
        {640, 480, 1, 4810, 4500, 23}, {640, 480, 0, 2405, 1250, 41}, {320, 240, 0, 1205, 1250, 61},
        {320, 240, 1, 2410, 4500, 36}, {640, 240, 0, 1205, 1250, 0},  {320, 480, 1, 4810, 4500, 0},
    };
    for (const Geometry& g : cases) {
        SCOPED_TRACE(testing::Message() << g.width << " x " << g.height << " mode " << g.mode);
        nextCase();
        KelvoraDeviceVGA& d = opened();
        EXPECT_EQ(get(CameraCtrl::FMT_WIDTH), 640);
        EXPECT_EQ(get(CameraCtrl::FMT_HEIGHT), 480);
        // Each control is judged by itself. On the way to 320 x 240 the model passes through 320 x
        // 480, a pair without a rate, and must still answer 0.
        ASSERT_EQ(d.setControl(CameraCtrl::FMT_WIDTH, g.width), 0);
        ASSERT_EQ(d.setControl(CameraCtrl::FMT_HEIGHT, g.height), 0);
        ASSERT_EQ(d.setControl(CameraCtrl::MODE, g.mode), 0);

        // The depth kind starts as 7 so that a write to it would show.
        FrameSize r{}, dp{7, 0, 0};
        d.getFrameSize(&r, &dp, CameraInfo{});
        EXPECT_EQ(r.kind, 2);
        EXPECT_EQ(r.width, g.width);
        // The raw height is the number of captured rows, not the image height: 4810 for 640 x 480
        // in dual mode.
        EXPECT_EQ(r.height, g.rows);
        EXPECT_EQ(dp.kind, 7) << "the depth kind is not the model's to write";
        EXPECT_EQ(dp.width, g.width);
        EXPECT_EQ(dp.height, g.height);

        EXPECT_EQ(get(CameraCtrl::RANGE), g.range);
        EXPECT_EQ(get(CameraCtrl::MODE), g.mode);
        const int rate = get(CameraCtrl::FRAME_RATE);
        if (g.highest_rate) {
            EXPECT_EQ(last_status, 0);
            EXPECT_EQ(rate, g.highest_rate);
        } else {
            EXPECT_EQ(last_status, KelvoraInvalidParameter);
            EXPECT_EQ(rate, -12345) << "value written for a pair without a rate";
        }

        int highest = -12345;
        if (g.highest_rate) {
            EXPECT_EQ(d.getHighestFrameRate(&highest), 0);
            EXPECT_EQ(highest, g.highest_rate);
            EXPECT_EQ(d.preStart(), 0);
            // The transport is told the raw row count as its height, width first, and nothing
            // else; the list is compared as a whole.
            const std::vector<std::pair<CameraCtrl, int>> announced = {
                {CameraCtrl::FMT_WIDTH, g.width}, {CameraCtrl::FMT_HEIGHT, g.rows}};
            EXPECT_EQ(sensor.set_calls, announced);
        } else {
            // A pair without a mode is refused as a pair, before anything
            // reaches the transport.
            EXPECT_EQ(d.getHighestFrameRate(&highest), KelvoraInvalidParameter);
            EXPECT_EQ(highest, -12345);
            EXPECT_EQ(d.preStart(), KelvoraInvalidParameter);
            EXPECT_TRUE(sensor.set_calls.empty());
        }
    }
}

TEST_F(VgaDevice, RefusedControlsChangeNothingAndReachNeitherSdkNorTransport) {
    KelvoraDeviceVGA& d = opened();
    // Taken after init, so Create is already in it and a further SDK call makes the later
    // comparison fail.
    const std::vector<std::string> calls_before = fake.calls;
    // Values outside the supported set, controls that cannot be set to such a value, and
    // FRAME_MODE, which answers with its own status 4 where the others give 1.
    struct Case {
        CameraCtrl ctrl;
        int value;
        int status;
    } cases[] = {
        {CameraCtrl::FMT_WIDTH, 800, 1},    {CameraCtrl::FMT_HEIGHT, 100, 1},
        {CameraCtrl::MODE, 2, 1},           {CameraCtrl::MODE, -1, 1},
        {CameraCtrl::RANGE, 4000, 1},       {CameraCtrl::EXPOSURE, 100, 1},
        {CameraCtrl::FRAME_MODE, 1, 4},     {CameraCtrl::SKIP_FRAME, 1, 1},
        {CameraCtrl::CONFIG_DIR_EXT, 0, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(d.setControl(c.ctrl, c.value), c.status)
            << "control " << static_cast<int>(c.ctrl) << " value " << c.value;
    }
    // Compared before the reads below, since reading a control may itself ask the SDK.
    EXPECT_EQ(fake.calls, calls_before);
    EXPECT_TRUE(sensor.set_calls.empty());
    EXPECT_EQ(get(CameraCtrl::FMT_WIDTH), 640);
    EXPECT_EQ(get(CameraCtrl::FMT_HEIGHT), 480);
    // The start value 99 comes back, so the output was left alone.
    EXPECT_EQ(get(CameraCtrl::FRAME_MODE, 99), 99);
    EXPECT_EQ(last_status, KelvoraNotImplemented);
    // A valid value is still accepted after the refusals.
    EXPECT_EQ(d.setControl(CameraCtrl::FMT_HEIGHT, 240), 0);
    EXPECT_EQ(get(CameraCtrl::FMT_HEIGHT), 240);
}

TEST_F(VgaDevice, TransportControlsPassItsAnswerThrough) {
    KelvoraDeviceVGA& d = opened();
    // The transport supplies a value and an error together, and both must come back unchanged.
    sensor.get_value = 77;
    sensor.get_status = KelvoraSystemError;
    EXPECT_EQ(get(CameraCtrl::EXPOSURE), 77);
    EXPECT_EQ(last_status, KelvoraSystemError);

    // A refused rate keeps the table's bound; an accepted one hands the
    // question to the transport from then on.
    sensor.set_status = KelvoraInvalidParameter;
    EXPECT_EQ(d.setControl(CameraCtrl::FRAME_RATE, 30), KelvoraInvalidParameter);
    sensor.get_status = 0;
    // The transport would answer 77 here, so 23 shows that the answer came from the table for 640
    // x 480 in dual mode.
    EXPECT_EQ(get(CameraCtrl::FRAME_RATE), 23);
    sensor.set_status = 0;
    EXPECT_EQ(d.setControl(CameraCtrl::FRAME_RATE, 15), 0);
    sensor.get_value = 15;
    EXPECT_EQ(get(CameraCtrl::FRAME_RATE), 15);
    EXPECT_EQ(sensor.get_calls.back(), CameraCtrl::FRAME_RATE);
    int highest = 0;
    EXPECT_EQ(d.getHighestFrameRate(&highest), 0);
    EXPECT_EQ(highest, 23) << "the bound stays the mode's highest once a rate was set";
}

TEST_F(VgaDevice, ConfigurationDirectoryIsCopiedAndHandedToTheSdk) {
    KelvoraDeviceVGA& d = opened();
    const char* text = nullptr;
    std::string dir_text = "/opt/kelvora/conf";
    EXPECT_EQ(d.setControlExt(CameraCtrl::CONFIG_DIR_EXT, dir_text.c_str()), 0);
    // Changes the caller's buffer after the call; a model that kept the pointer would no longer
    // return the first path.
    dir_text.assign("overwritten");
    // A refused null must leave the stored directory in place, as the read below confirms.
    EXPECT_EQ(d.setControlExt(CameraCtrl::CONFIG_DIR_EXT, nullptr), KelvoraInvalidParameter);
    EXPECT_EQ(d.setControlExt(CameraCtrl::RANGE, "x"), KelvoraInvalidParameter);
    EXPECT_EQ(d.getControlExt(CameraCtrl::RANGE, &text), KelvoraInvalidParameter);
    ASSERT_EQ(d.getControlExt(CameraCtrl::CONFIG_DIR_EXT, &text), 0);
    EXPECT_STREQ(text, "/opt/kelvora/conf");

    // One byte is enough to make the start hand over a calibration, so that SetCaliData appears in
    // the expected order.
    Testing::writeWholeFile("cali.bin", "c");
    EXPECT_EQ(d.postStart(), 0);
    EXPECT_EQ(fake.config_dir, "/opt/kelvora/conf");
    // Calibration and directory reach the instance between its init and its start.
    const std::vector<std::string> order = {"Create", "Init", "SetCaliData", "SetConfig", "Start"};
    EXPECT_EQ(fake.calls, order);
}

// ---------------------------------------------------------------- stream start

TEST_F(VgaDevice, StartWithoutCalibrationFileSucceedsAndWritesTheFiles) {
    KelvoraDeviceVGA& d = opened();
    EXPECT_EQ(d.postStart(), 0);
    const std::vector<std::string> expected = {"Create", "Init", "Start"};
    EXPECT_EQ(fake.calls, expected) << "no calibration and no configuration directory";
    EXPECT_EQ(fake.width, 640);
    EXPECT_EQ(fake.height, 480);
    // Exact sizes in bytes: a change to the text the model writes into these files has to be
    // matched here.
    EXPECT_EQ(std::filesystem::file_size("ConfigAlgorithm.json"), 273u);
    EXPECT_EQ(std::filesystem::file_size("ConfigCamera.json"), 9476u);
    EXPECT_EQ(std::filesystem::file_size("register.json"), 946u);

    // A second start on the same model, now with the file present but empty. It must count as no
    // calibration, and its descriptor must be closed again.
    Testing::writeWholeFile("cali.bin", "");
    EXPECT_EQ(d.postStart(), 0);
    EXPECT_FALSE(fake.cali_called) << "an empty file hands over nothing";
    EXPECT_EQ(seam->open_fds, 0);
}

TEST_F(VgaDevice, CalibrationBytesAreHandedOverMappedOrAsNullWithTheirLength) {
    Testing::writeWholeFile("cali.bin", "calibration-bytes");
    KelvoraDeviceVGA& d = opened();
    EXPECT_EQ(d.postStart(), 0);
    EXPECT_EQ(fake.cali_bytes, "calibration-bytes");
    // The 17 characters of the text, without a terminating zero.
    EXPECT_EQ(fake.cali_length, 17u);

    // When mapping fails the start still succeeds and the SDK gets null with the true length. The
    // first start left a non-null cali_data, so null proves that SetCaliData ran again.
    seam->fail_mmap = true;
    EXPECT_EQ(d.postStart(), 0);
    EXPECT_EQ(fake.cali_data, nullptr);
    EXPECT_EQ(fake.cali_length, 17u);
}

// Something at "cali.bin" that is not a regular file is refused before the
// SDK is touched: a FIFO must not block the start (nor count as an empty
// file), a directory must not reach the SDK as a null pointer with a length.
TEST_F(VgaDevice, ACalibrationNameThatIsNotARegularFileRefusesTheStart) {
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"FIFO", [] { ASSERT_EQ(::mkfifo("cali.bin", 0600), 0); }},
        {"directory", [] { std::filesystem::create_directory("cali.bin"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nextCase();
        // The previous case's entry has to go first, since mkfifo fails on a name that exists.
        std::filesystem::remove_all("cali.bin");
        c.make();
        // Held open, so that a reader opening the FIFO finds a writer and
        // fails this test instead of blocking it.
        const int held = ::open("cali.bin", O_RDWR | O_NONBLOCK);
        // Opened before the capture begins, so that output from init cannot mix with the single
        // line compared below.
        KelvoraDeviceVGA& d = opened();
        Testing::DiagnosticsCapture diagnostics;
        EXPECT_EQ(d.postStart(), KelvoraUnkownError);
        EXPECT_EQ(diagnostics.take(), "cali.bin: not a regular file; the stream is not started\n");
        // A directory cannot be opened for writing, so held is -1 in that case and there is
        // nothing to close.
        if (held >= 0) ::close(held);
        EXPECT_EQ(fake.count("Init"), 0);
        EXPECT_EQ(fake.count("SetCaliData"), 0);
        EXPECT_EQ(seam->open_fds, 0);
        EXPECT_EQ(d.getControl(CameraCtrl::MODE, &last_value), 0) << "the instance is untouched";
    }
    std::filesystem::remove_all("cali.bin");
    nextCase();
    Testing::writeWholeFile("cali.bin", "ok");
    EXPECT_EQ(opened().postStart(), 0) << "a regular file after the refusal starts";
}

// A calibration that is there but cannot be opened is no missing one: the
// stream would start uncalibrated without a word.
TEST_F(VgaDevice, ACalibrationFileThatCannotBeOpenedRefusesTheStart) {
    struct Case {
        const char* name;
        std::function<void(CountingSeam&)> make;
        const char* reason;
    } cases[] = {
        {"link loop", [](CountingSeam&) { ASSERT_EQ(::symlink("cali.bin", "cali.bin"), 0); },
         "Too many levels of symbolic links"},
        {"permission denied",
         [](CountingSeam& s) {
             // The refusal is injected through the seam and not made with file permissions,
             // because root would open the file regardless of its mode bits.
             Testing::writeWholeFile("cali.bin", "c");
             s.open_error = EACCES;
         },
         "Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nextCase();
        // Removes a link itself and does not follow it, so the looping link of the first case
        // causes no trouble.
        std::filesystem::remove_all("cali.bin");
        c.make(*seam);
        KelvoraDeviceVGA& d = opened();
        Testing::DiagnosticsCapture diagnostics;
        EXPECT_EQ(d.postStart(), KelvoraUnkownError);
        EXPECT_EQ(diagnostics.take(), std::string("cali.bin: cannot be opened (") + c.reason +
                                          "); the stream is not started\n");
        EXPECT_EQ(fake.count("Init"), 0);
        // The seam outlives nextCase(), so the injected error would otherwise carry over into
        // whatever opens a file next.
        seam->open_error = 0;
    }
    std::filesystem::remove_all("cali.bin");
}

TEST_F(VgaDevice, RepeatedStartsKeepOneCalibrationMappingAndCloseReleasesIt) {
    Testing::writeWholeFile("cali.bin", std::string(4096, 'c'));
    KelvoraDeviceVGA& d = opened();
    // Each start maps the file and hands it over again, so the previous mapping and descriptor
    // have to be released on the way: three handovers, one of each left.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(d.postStart(), 0);
    EXPECT_EQ(fake.count("SetCaliData"), 3);
    EXPECT_EQ(seam->mappings, 1);
    // The descriptor stays open as long as the mapping, until close().
    EXPECT_EQ(seam->open_fds, 1);
    d.close();
    EXPECT_EQ(seam->mappings, 0);
    EXPECT_EQ(seam->open_fds, 0);
}

TEST_F(VgaDevice, StartThatCannotWriteItsFilesFailsBeforeTheSdkIsInitialised) {
    // A directory in the way of the first file name; this also holds for root.
    std::filesystem::create_directory("ConfigAlgorithm.json");
    KelvoraDeviceVGA& d = opened();
    EXPECT_EQ(d.postStart(), KelvoraUnkownError);
    EXPECT_EQ(fake.count("Init"), 0);
    EXPECT_EQ(fake.count("Destroy"), 0) << "the instance is left as it was";
    // An answer with status 0 shows that the instance is still there; after a failed SDK start the
    // same question gives an error.
    EXPECT_EQ(get(CameraCtrl::MODE), 1);
    EXPECT_EQ(last_status, 0);
}

// ---------------------------------------------------------------- the SDK instance

TEST_F(VgaDevice, InitNeedsATransportAndAnInstanceTheSdkCreated) {
    KelvoraDeviceVGA& d = make();
    EXPECT_EQ(d.init(nullptr), KelvoraInvalidParameter);
    // The null transport is refused before Create is called.
    EXPECT_TRUE(fake.calls.empty());
    fake.create_ok = false;
    EXPECT_EQ(d.init(&sensor), KelvoraUnkownError);
    // Without an instance the controls that ask it and a start answer
    // without reaching the SDK.
    fake.calls.clear();
    EXPECT_EQ(d.getControl(CameraCtrl::RANGE, &last_value), KelvoraUnkownError);
    EXPECT_EQ(d.setControl(CameraCtrl::MODE, 0), KelvoraUnkownError);
    EXPECT_EQ(d.preStart(), KelvoraUnkownError);
    EXPECT_TRUE(sensor.set_calls.empty());
    EXPECT_EQ(d.close(), 0);
    EXPECT_TRUE(fake.calls.empty());
}

TEST_F(VgaDevice, AFailedInitOrStartDestroysTheInstanceAndNothingReachesItAgain) {
    for (const char* failing : {"Init", "Start"}) {
        SCOPED_TRACE(failing);
        nextCase();
        // One of the two flags is false per round, so Init and Start are each tried as the failing
        // step.
        fake.init_ok = std::string(failing) != "Init";
        fake.start_ok = std::string(failing) != "Start";
        KelvoraDeviceVGA& d = opened();
        EXPECT_EQ(d.postStart(), KelvoraUnkownError);
        EXPECT_EQ(fake.count("Destroy"), 1);
        // The fake leaves the handle as it was, so this null was set by the model.
        EXPECT_EQ(d.sdk, nullptr);

        const size_t calls = fake.calls.size();
        // FRAME_RATE is included because it fails as well without an instance, even though no rate
        // was set and the transport was not asked.
        for (CameraCtrl ctrl : {CameraCtrl::RANGE, CameraCtrl::MODE, CameraCtrl::FRAME_RATE}) {
            get(ctrl);
            EXPECT_EQ(last_status, KelvoraUnkownError) << static_cast<int>(ctrl);
        }
        EXPECT_EQ(d.setControl(CameraCtrl::MODE, 1), KelvoraUnkownError);
        EXPECT_EQ(d.preStart(), KelvoraUnkownError);
        EXPECT_EQ(d.postStart(), KelvoraUnkownError);
        // Buffers of full size for 640 x 480 in dual mode, so a refusal cannot be put down to a
        // short capture. The three outputs may share one plane since nothing is to be written.
        std::vector<float> planes(640 * 480 * 3);
        std::vector<uint8_t> capture(2 * 640 * 4810);
        EXPECT_FALSE(d.getPhaseImage(capture.data(), planes.data(), planes.data(), planes.data()));
        EXPECT_EQ(d.close(), 0);
        // After close() the destructor must find nothing left to destroy.
        device.reset();
        EXPECT_EQ(fake.calls.size(), calls) << "a call reached the destroyed instance";
    }
}

TEST_F(VgaDevice, CloseWaitsHalfASecondAndDestroysTheInstanceOnce) {
    // Takes the wait from default options, so this test checks the value that applies when a
    // caller sets none.
    KelvoraDeviceVGA& d = opened(VgaDeviceOptions{}.destroy_grace);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(d.close(), 0);
    const auto took = std::chrono::steady_clock::now() - begin;
    // Just a lower bound; an upper one would fail on a busy machine.
    EXPECT_GE(took, 500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                           << " ms";
    EXPECT_EQ(fake.count("Destroy"), 1);
    // A second close succeeds without a second Destroy, and so does the destructor after it.
    EXPECT_EQ(d.close(), 0);
    device.reset();
    EXPECT_EQ(fake.count("Destroy"), 1);
}

TEST_F(VgaDevice, DestructionDestroysAnInstanceCloseDidNot) {
    Testing::writeWholeFile("cali.bin", "c");
    opened();
    EXPECT_EQ(device->postStart(), 0);
    // No close() before this: the destructor has to destroy the instance and release the mapping
    // and descriptor on its own.
    device.reset();
    EXPECT_EQ(fake.count("Destroy"), 1);
    EXPECT_EQ(seam->mappings, 0);
    EXPECT_EQ(seam->open_fds, 0);
}

// ---------------------------------------------------------------- conversion bounds

TEST_F(VgaDevice, RawCopyStaysWithinTheCaptureAndTheRawPlane) {
    struct Case {
        const char* what;
        uint32_t capture_w, capture_h;  // what the transport streams with
        bool change_mode_after_start;
    } cases[] = {
        {"transport took the announced size", 640, 4810, false},
        {"transport kept its own size", 640, 480, false},
        {"mode changed while streaming", 640, 4810, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nextCase();
        KelvoraDeviceVGA& d = opened();
        ASSERT_EQ(d.preStart(), 0);
        // Sets the size the transport streams with, between the announcement in preStart and
        // postStart, so the model can meet a size other than the one it asked for.
        sensor.streams(c.capture_w, c.capture_h);
        ASSERT_EQ(d.postStart(), 0);
        // Read before the mode changes, so the raw plane has 4810 rows in every case. After the
        // switch to single mode the table says 2405, yet the check below still wants the whole
        // capture copied.
        d.getFrameSize(&raw, &depth, CameraInfo{});
        if (c.change_mode_after_start) {
            ASSERT_EQ(d.setControl(CameraCtrl::MODE, 0), 0);
        }

        // Exactly sized buffers, so a copy past either end is caught.
        std::vector<uint8_t> capture(2u * c.capture_w * c.capture_h);
        // Since 7 is odd, 256 neighbouring bytes all differ, so a shifted copy does not compare
        // equal.
        for (size_t i = 0; i < capture.size(); ++i) capture[i] = static_cast<uint8_t>(i * 7 + 1);
        // Filled with -1, bytes of 0xFF, so a part that is neither copied nor cleared stands out.
        std::vector<int16_t> plane(static_cast<size_t>(raw.width) * raw.height, -1);
        EXPECT_TRUE(d.getRawImages(capture.data(), plane.data()));
        // In bytes, two per sample. With a 640 x 480 capture 614400 bytes are copied and the other
        // 5542400 of the plane must be zero.
        const size_t copied = std::min(capture.size(), plane.size() * 2);
        EXPECT_EQ(std::memcmp(plane.data(), capture.data(), copied), 0);
        const auto* rest = reinterpret_cast<const uint8_t*>(plane.data()) + copied;
        EXPECT_EQ(std::count(rest, rest + (plane.size() * 2 - copied), 0),
                  static_cast<long>(plane.size() * 2 - copied))
            << "the plane beyond a short capture is cleared";
    }
}

TEST_F(VgaDevice, ConversionRunsOnlyWhenTheCaptureHoldsWhatTheSdkReads) {
    KelvoraDeviceVGA& d = opened();
    ASSERT_EQ(d.setControl(CameraCtrl::MODE, 0), 0);
    ASSERT_EQ(d.preStart(), 0);
    sensor.streams(640, 2405);
    ASSERT_EQ(d.postStart(), 0);
    d.getFrameSize(&raw, &depth, CameraInfo{});
    // One single-frequency capture: 2 x 640 x 2405 = 3078400 bytes.
    std::vector<uint8_t> capture(2u * 640 * 2405);
    std::vector<float> dp(640 * 480), amp(640 * 480), conf(640 * 480);
    auto convert = [&] {
        return d.getPhaseImage(capture.data(), dp.data(), amp.data(), conf.data());
    };

    EXPECT_TRUE(convert());
    // The last element shows that the plane was filled to its end.
    EXPECT_EQ(dp.back(), 1.0f);
    fake.phase_ok = false;
    EXPECT_FALSE(convert()) << "the SDK's verdict is passed on";
    fake.phase_ok = true;

    // A resolution change while streaming takes effect at the next start; the
    // SDK still converts at the size it was initialised with.
    ASSERT_EQ(d.setControl(CameraCtrl::FMT_WIDTH, 320), 0);
    EXPECT_TRUE(convert());

    // Dual-frequency mode reads twice the rows this stream captures.
    ASSERT_EQ(d.setControl(CameraCtrl::MODE, 1), 0);
    // Dual mode would need 6156800 bytes, twice what is there. The count must not move: the
    // refusal has to come before the SDK reads the capture.
    const int before = fake.count("GetPhaseImage");
    EXPECT_FALSE(convert());
    EXPECT_EQ(fake.count("GetPhaseImage"), before);
}

TEST_F(VgaDevice, ConversionBeforeAStartReachesNothing) {
    KelvoraDeviceVGA& d = opened();
    // Small buffers are enough, as no conversion is expected to read or write them.
    std::vector<uint8_t> capture(16);
    std::vector<float> plane(16);
    EXPECT_FALSE(d.getPhaseImage(capture.data(), plane.data(), plane.data(), plane.data()));
    EXPECT_FALSE(d.getPhaseImage(nullptr, plane.data(), plane.data(), plane.data()));
    EXPECT_EQ(fake.count("GetPhaseImage"), 0);
}

// ---------------------------------------------------------------- the library

TEST(VgaDeviceLibrary, AMissingDepthSdkFailsInitWithOneLineNamingIt) {
    Kelvora::Testing::DiagnosticsCapture diagnostics;
    const char* was = std::getenv("KELVORA_VIRTUAL_CAMERA");
    // Copied at once, because unsetting the variable may invalidate the pointer getenv returned.
    const std::string saved = was ? was : "";
    ::unsetenv("KELVORA_VIRTUAL_CAMERA");
    FakeSensor sensor;
    // No options are given, so the model has to look for the SDK library itself. The test
    // therefore needs a machine where that library cannot be loaded.
    KelvoraDeviceVGA d(UNKNOWN);
    // Drops what construction may have printed, so the single line counted below is from init.
    diagnostics.clear();
    const int rc = d.init(&sensor);
    const std::string message = diagnostics.take();
    // Put back before the checks, so a failure cannot leave later tests with a changed
    // environment.
    if (was) ::setenv("KELVORA_VIRTUAL_CAMERA", saved.c_str(), 1);
    EXPECT_EQ(rc, KelvoraUnkownError);
    EXPECT_NE(message.find("libsi4c"), std::string::npos) << message;
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
    EXPECT_EQ(message.back(), '\n');
    EXPECT_EQ(d.close(), 0);
}

}  // namespace
}  // namespace Kelvora
