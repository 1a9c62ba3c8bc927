// The installed ROS 2 header and library: a message serialised, a publisher
// created on a domain and a frame published with nobody listening.
#include <KelvoraRos2.hpp>

#include <cstdio>
#include <vector>

// Takes one flat depth image through two separate steps: serialising it into a byte buffer, then
// creating a publisher and sending the same pixels. The first failure is printed to standard error
// and ends the program with status 1.
int main() {
    using namespace Kelvora::Ros2;
    // One value per pixel, 240 * 180 = 43200, matching the sizes passed to both calls below.
    std::vector<float> depth(240 * 180, 1500.0f);
    std::vector<uint8_t> cdr;
    if (!serializeDepthImage(cdr, Header{{1, 0}, "kelvora_optical_frame"}, depth.data(), 240, 180,
                             DepthEncoding::Millimetres16U)) {
        std::fprintf(stderr, "serialising failed\n");
        return 1;
    }
    PublisherOptions options;
    options.name_space = "/install_check";
    options.domain = 231;
    std::string error;
    auto publisher = KelvoraRos2Publisher::create(options, error);
    if (!publisher) {
        std::fprintf(stderr, "no publisher: %s\n", error.c_str());
        return 1;
    }
    if (!publisher->publishDepth(depth.data(), nullptr, nullptr, 240, 180, Stamp{1, 0})) {
        std::fprintf(stderr, "publishing failed\n");
        return 1;
    }
    // The byte count is that of the buffer serialised above, not of what the publisher sent.
    std::printf("ros2: %zu bytes of depth image, %s published %llu frame\n", cdr.size(),
                publisher->topicName("depth").c_str(),
                static_cast<unsigned long long>(publisher->framesPublished()));
    return 0;
}
