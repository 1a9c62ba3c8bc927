// The publisher's topics, read in this process by a second participant
// through the ROS 2 types compiled from our IDL: Cyclone's own decoder
// must find the values our serialisers wrote, under ROS 2's names.
#include <dds/dds.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "KelvoraRos2.hpp"
#include "ros2_messages.h"

namespace Kelvora {
namespace Ros2 {
namespace {

using Clock = std::chrono::steady_clock;

// A domain and a namespace of this process's own, so that tests running at
// once on one machine never see each other's samples.
int testDomain() {
    // Process id 4321 gives domain 121, so the range is 100 to 199. Processes whose ids differ by
    // a multiple of 100 share a domain; the namespace, which holds the whole id, then keeps their
    // namespaced topics apart.
    return 100 + getpid() % 100;
}
std::string testNamespace() {
    return "/test" + std::to_string(getpid());
}

bool waitFor(const std::function<bool()>& done) {
    // The deadline is fixed once, on the steady clock, so neither slow calls of `done` nor a
    // change of the wall clock moves it.
    for (auto end = Clock::now() + std::chrono::seconds(10); Clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look after the deadline: a condition that came true during the final sleep still
    // counts.
    return done();
}

// Owns one participant. Topics and readers are created under it and go with it, so the handles
// that reader() returns must not be used after the Subscriber is gone.
class Subscriber {
public:
    Subscriber() : participant_(dds_create_participant(testDomain(), nullptr, nullptr)) {}
    // Deleting a participant also deletes the entities created under it, which is why reader()
    // keeps no list of them.
    ~Subscriber() { dds_delete(participant_); }
    dds_entity_t reader(const std::string& topic, const dds_topic_descriptor_t* type,
                        bool reliable = false) {
        dds_qos_t* q = dds_create_qos();
        // A best-effort reader matches writers of both kinds, a reliable one needs a reliable
        // writer. The default therefore suits tests that don't care about the writer's
        // reliability.
        dds_qset_reliability(q, reliable ? DDS_RELIABILITY_RELIABLE : DDS_RELIABILITY_BEST_EFFORT,
                             DDS_SECS(1));
        dds_qset_history(q, DDS_HISTORY_KEEP_LAST, 5);
        // ROS 2 puts "rt" before the names of its topics in DDS: "/test42/depth" is
        // "rt/test42/depth" on the wire.
        dds_entity_t t = dds_create_topic(participant_, type, ("rt" + topic).c_str(), q, nullptr);
        dds_entity_t r = dds_create_reader(participant_, t, q, nullptr);
        // Cyclone copies the settings when it creates the topic and the reader, so they can be
        // released here.
        dds_delete_qos(q);
        return r;
    }
    // Takes one sample into `sample` (waiting up to 10 s).
    static bool take(dds_entity_t reader, void* sample) {
        // A non-null pointer makes Cyclone decode into the caller's struct instead of lending its
        // own. Strings and sequences inside it are allocated, so each caller frees the contents
        // afterwards.
        void* samples[1] = {sample};
        dds_sample_info_t info[1];
        // A sample without valid data reports only a change of instance state; it is taken and
        // dropped, and the wait goes on. An error from dds_take also just means another try until
        // the time runs out.
        return waitFor(
            [&] { return dds_take(reader, samples, info, 1, 1) == 1 && info[0].valid_data; });
    }

private:
    dds_entity_t participant_;
};

template <typename T>
T valueAt(const void* data, size_t at) {
    // Copied bytewise because the offset into a byte buffer need not be aligned for T. There is no
    // bounds check: callers assert the buffer's length first.
    T v;
    std::memcpy(&v, static_cast<const uint8_t*>(data) + at, sizeof v);
    return v;
}

TEST(Ros2Publisher, TopicsArriveAsRos2TypesWithTheirValues) {
    PublisherOptions options;
    options.name_space = testNamespace();
    options.points = true;
    options.domain = testDomain();
    std::string error;
    auto publisher = KelvoraRos2Publisher::create(options, error);
    ASSERT_TRUE(publisher) << error;
    EXPECT_EQ(publisher->topicName("depth"), testNamespace() + "/depth");

    Subscriber sub;
    dds_entity_t depth = sub.reader(testNamespace() + "/depth", &sensor_msgs_msg_dds__Image__desc);
    dds_entity_t amplitude =
        sub.reader(testNamespace() + "/amplitude", &sensor_msgs_msg_dds__Image__desc);
    dds_entity_t info =
        sub.reader(testNamespace() + "/camera_info", &sensor_msgs_msg_dds__CameraInfo__desc);
    dds_entity_t points =
        sub.reader(testNamespace() + "/points", &sensor_msgs_msg_dds__PointCloud2__desc);
    dds_entity_t diagnostics =
        sub.reader("/diagnostics", &diagnostic_msgs_msg_dds__DiagnosticArray__desc, true);
    // Readers are volatile by default and get nothing written before they match, so publishing
    // must wait for all five. The diagnostics reader asks for reliability, so this count also
    // shows that its writer is reliable.
    ASSERT_TRUE(waitFor([&] { return publisher->subscribers() == 5; }))
        << publisher->subscribers() << " of 5 readers matched";
    EXPECT_EQ(publisher->depthSubscribers(), 1u);

    constexpr uint32_t W = 4, H = 3;
    float mm[W * H], amp[W * H];
    for (uint32_t i = 0; i < W * H; ++i) {
        // Distinct values, 500 to 1600 mm, so that a pixel put in the wrong place shows up.
        mm[i] = 500.0f + 100.0f * i;
        amp[i] = 0.25f * i;
    }
    mm[5] = 0.0f;  // no depth
    ASSERT_TRUE(publisher->publishDepth(mm, amp, nullptr, W, H, Stamp{7, 8}));
    ASSERT_TRUE(publisher->publishDiagnostics(
        {{1, "kelvora: camera", "reconnecting", "csi:0", {{"frames", "3"}}}}, Stamp{7, 9}));
    // Still one after both calls: diagnostics do not count as a frame.
    EXPECT_EQ(publisher->framesPublished(), 1u);

    sensor_msgs_msg_dds__Image_ image{};
    ASSERT_TRUE(Subscriber::take(depth, &image));
    EXPECT_EQ(image.header.stamp.sec, 7);
    EXPECT_EQ(image.header.stamp.nanosec, 8u);
    EXPECT_STREQ(image.header.frame_id, "kelvora_optical_frame");
    EXPECT_EQ(image.width, W);
    EXPECT_EQ(image.height, H);
    EXPECT_STREQ(image.encoding, "32FC1");
    EXPECT_EQ(image.step, W * 4);
    // An assertion that stops the test, since the loop below reads all 48 bytes.
    ASSERT_EQ(image.data._length, W * H * 4);
    // Millimetres go in and metres come out: pixel 0 is 500 mm and must read 0.5. Pixel 5, the one
    // without depth, must be NaN.
    for (uint32_t i = 0; i < W * H; ++i) {
        float m = valueAt<float>(image.data._buffer, 4 * i);
        if (i == 5)
            EXPECT_TRUE(std::isnan(m));
        else
            EXPECT_FLOAT_EQ(m, mm[i] / 1000.0f) << i;
    }
    // Frees the strings and sequences but not the struct itself, which lives on the stack.
    sensor_msgs_msg_dds__Image__free(&image, DDS_FREE_CONTENTS);

    sensor_msgs_msg_dds__Image_ amp_image{};
    ASSERT_TRUE(Subscriber::take(amplitude, &amp_image));
    ASSERT_EQ(amp_image.data._length, W * H * 4);
    // Amplitude passes through unscaled: the last pixel is 0.25 * 11 = 2.75, at byte 44.
    EXPECT_EQ(valueAt<float>(amp_image.data._buffer, 4 * 11), amp[11]);
    sensor_msgs_msg_dds__Image__free(&amp_image, DDS_FREE_CONTENTS);

    sensor_msgs_msg_dds__CameraInfo_ camera{};
    ASSERT_TRUE(Subscriber::take(info, &camera));
    // The options set no camera model, so the publisher is expected to use the same default field
    // of view as this call.
    Pinhole model = Pinhole::fromFieldOfView(W, H);
    EXPECT_EQ(camera.width, W);
    EXPECT_STREQ(camera.distortion_model, "plumb_bob");
    EXPECT_EQ(camera.d._length, 5u);
    // k is a 3x3 matrix stored by rows: index 0 is fx, 2 is cx and 5 is cy. p is 3x4, so its index
    // 10 is row 2, column 2.
    EXPECT_EQ(camera.k[0], model.fx);
    EXPECT_EQ(camera.k[2], model.cx);
    EXPECT_EQ(camera.k[5], model.cy);
    EXPECT_EQ(camera.p[10], 1.0);
    sensor_msgs_msg_dds__CameraInfo__free(&camera, DDS_FREE_CONTENTS);

    sensor_msgs_msg_dds__PointCloud2_ cloud{};
    ASSERT_TRUE(Subscriber::take(points, &cloud));
    // The product is compared, so a cloud laid out as rows or as one long line passes.
    EXPECT_EQ(cloud.width * cloud.height, W * H);
    ASSERT_EQ(cloud.fields._length, 3u);
    EXPECT_STREQ(cloud.fields._buffer[2].name, "z");
    // z follows x and y, two floats of 4 bytes each; with z itself a point takes 12 bytes.
    EXPECT_EQ(cloud.fields._buffer[2].offset, 8u);
    EXPECT_EQ(cloud.point_step, 12u);
    // Pixel 5 has no depth and becomes a NaN point, so the cloud may not claim to be dense.
    EXPECT_FALSE(cloud.is_dense);
    ASSERT_EQ(cloud.data._length, W * H * 12);
    PointRays rays(model);
    float expected[3];
    // Index 11 in a plane 4 wide is column 3, row 2 (2 * 4 + 3), at 1600 mm.
    rays.point(3, 2, mm[11], expected);
    EXPECT_EQ(valueAt<float>(cloud.data._buffer, 11 * 12 + 8), expected[2]);
    EXPECT_TRUE(std::isnan(valueAt<float>(cloud.data._buffer, 5 * 12)));
    sensor_msgs_msg_dds__PointCloud2__free(&cloud, DDS_FREE_CONTENTS);

    diagnostic_msgs_msg_dds__DiagnosticArray_ array{};
    ASSERT_TRUE(Subscriber::take(diagnostics, &array));
    ASSERT_EQ(array.status._length, 1u);
    EXPECT_EQ(array.status._buffer[0].level, 1);
    EXPECT_STREQ(array.status._buffer[0].message, "reconnecting");
    ASSERT_EQ(array.status._buffer[0].values._length, 1u);
    EXPECT_STREQ(array.status._buffer[0].values._buffer[0].value, "3");
    diagnostic_msgs_msg_dds__DiagnosticArray__free(&array, DDS_FREE_CONTENTS);
}

TEST(Ros2Publisher, FramesCountWithNoSubscriberAndRawNeedsItsTopic) {
    PublisherOptions options;
    options.name_space = testNamespace() + "/idle";
    options.domain = testDomain();
    std::string error;
    auto publisher = KelvoraRos2Publisher::create(options, error);
    ASSERT_TRUE(publisher) << error;
    float mm[4] = {1, 2, 3, 4};
    // The frame is accepted and counted although nobody reads it.
    EXPECT_TRUE(publisher->publishDepth(mm, mm, mm, 2, 2, Stamp{}));
    EXPECT_EQ(publisher->framesPublished(), 1u);
    EXPECT_EQ(publisher->subscribers(), 0u);
    // No raw topic was asked for.
    int16_t raw[4] = {};
    EXPECT_FALSE(publisher->publishRaw(raw, 2, 2, Stamp{}));
}

TEST(Ros2Publisher, ReliableOnRequestAndRawOnItsTopic) {
    // A reliable reader matches only a reliable writer: the sensor-data
    // profile's best-effort writers leave it alone.
    for (bool reliable : {false, true}) {
        PublisherOptions options;
        options.name_space = testNamespace() + (reliable ? "/reliable" : "/best_effort");
        options.raw = true;
        options.reliable = reliable;
        options.domain = testDomain();
        std::string error;
        auto publisher = KelvoraRos2Publisher::create(options, error);
        ASSERT_TRUE(publisher) << error;
        Subscriber sub;
        dds_entity_t raw =
            sub.reader(options.name_space + "/raw", &sensor_msgs_msg_dds__Image__desc, true);
        // That no match happens cannot be waited for, so discovery gets 200 ms before the count is
        // checked. The reliable case polls for its match instead.
        std::this_thread::sleep_for(std::chrono::milliseconds(reliable ? 0 : 200));
        if (!reliable) {
            EXPECT_EQ(publisher->subscribers(), 0u);
            continue;
        }
        ASSERT_TRUE(waitFor([&] { return publisher->subscribers() == 1; }));
        // Both signs and values of one and two significant bytes, as 3 columns by 2 rows: a step
        // of 6 bytes, 12 in all.
        const int16_t samples[6] = {-2048, -1, 0, 1, 2047, 7};
        ASSERT_TRUE(publisher->publishRaw(samples, 3, 2, Stamp{1, 2}));
        sensor_msgs_msg_dds__Image_ image{};
        ASSERT_TRUE(Subscriber::take(raw, &image));
        EXPECT_STREQ(image.encoding, "16SC1");
        EXPECT_EQ(image.step, 6u);
        ASSERT_EQ(image.data._length, 12u);
        EXPECT_EQ(std::memcmp(image.data._buffer, samples, 12), 0);
        sensor_msgs_msg_dds__Image__free(&image, DDS_FREE_CONTENTS);
    }
}

TEST(Ros2Publisher, RefusesWhatRos2WouldRefuse) {
    struct Case {
        const char* what;
        PublisherOptions options;
        const char* error;
    };
    PublisherOptions bad_ns, no_frame;
    // The hex escape ends at the '-', which is no hex digit, so the name holds a control
    // character. The expected message shows it as '?'.
    bad_ns.name_space = "/cam\x01-1";
    no_frame.frame_id = "";
    const Case cases[] = {
        {"namespace", bad_ns, "namespace '/cam?-1': a namespace holds only letters"},
        {"frame id", no_frame, "the frame id is empty"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(KelvoraRos2Publisher::create(c.options, error)) << c.what;
        // rfind from position 0 can match only at the start, so this checks a prefix and leaves
        // the rest of the message free.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.what << ": " << error;
    }
}

}  // namespace
}  // namespace Ros2
}  // namespace Kelvora
