// Publishes a camera's depth frames as ROS 2 topics, from C++: what
// `kelvora ros2` does, for a program that embeds the library.
//
//   ros2_publish --virtual raspberry-pi-5 --frames 90 --namespace /kelvora
#include <KelvoraRos2.hpp>
#include <KelvoraTOFCamera.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// ROS time: the system clock, as ROS 2 stamps sensor data.
Kelvora::Ros2::Stamp rosNow() {
    using namespace std::chrono;
    // The tick of system_clock varies by platform, so the cast fixes the unit to nanoseconds
    // before the count is split into seconds and a remainder.
    return Kelvora::Ros2::Stamp::fromNanoseconds(
        duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace

int main(int argc, char** argv) {
    int frames = 90;
    Kelvora::Ros2::PublisherOptions options;
    for (int i = 1; i < argc; ++i) {
        // An option given last, without its value, falls through to the usage text and exit code
        // 2.
        const bool more = i + 1 < argc;
        if (!std::strcmp(argv[i], "--virtual") && more) {
            // Must run before the camera is constructed below, because the camera takes its system
            // seam in its constructor.
            setenv("KELVORA_VIRTUAL_CAMERA", argv[++i], 1);
        } else if (!std::strcmp(argv[i], "--frames") && more) {
            frames = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--namespace") && more) {
            options.name_space = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--virtual BOARD] [--frames N] [--namespace NS]\n",
                         argv[0]);
            return 2;
        }
    }
    std::string error;
    // Created ahead of the camera, so a refused namespace ends the program before any device is
    // opened.
    auto publisher = Kelvora::Ros2::KelvoraRos2Publisher::create(options, error);
    if (!publisher) {
        std::fprintf(stderr, "error: %s\n", error.c_str());
        return 1;
    }
    Kelvora::KelvoraTOFCamera camera;
    if (camera.open(Kelvora::Connection::CSI, 0) != Kelvora::KelvoraSuccess ||
        camera.start(Kelvora::FrameType::DEPTH) != Kelvora::KelvoraSuccess) {
        std::fprintf(stderr, "error: cannot open the camera\n");
        return 1;
    }
    int published = 0;
    while (published < frames) {
        // A null frame after 2000 ms only leaves the loop: stop, close and the summary still run,
        // and the short count makes the exit code 1.
        Kelvora::KelvoraFrameBuffer* frame = camera.requestFrame(2000);
        if (!frame) {
            std::fprintf(stderr, "error: no frame within 2 s\n");
            break;
        }
        // The downcast holds because the stream was started as DEPTH.
        auto* depth = static_cast<Kelvora::DepthData*>(frame);
        publisher->publishDepth(depth->depth, depth->amplitude, depth->confidence,
                                depth->depth_format.width, depth->depth_format.height, rosNow());
        // Released only after publishing, since the planes belong to the camera's pool; with its
        // three buffers all held, no further frame could arrive.
        camera.releaseFrame(frame);
        ++published;
    }
    camera.stop();
    camera.close();
    std::printf("published %d frames on %s, %u subscribers at the end\n", published,
                publisher->topicName("depth").c_str(), publisher->subscribers());
    return published == frames ? 0 : 1;
}
