// ROS 2 messages of the camera's frames, and a publisher of them over DDS.
//
// The message functions write the plain CDR (little-endian XCDR1, with its
// four-byte encapsulation header) of sensor_msgs/msg/Image, CameraInfo,
// PointCloud2 and diagnostic_msgs/msg/DiagnosticStatus and DiagnosticArray,
// exactly as a ROS 2 node puts them on the wire and into a bag. They need
// nothing of DDS: the take recorder writes the same bytes into its files.
//
// KelvoraRos2Publisher (libkelvora_ros2, built when Cyclone DDS is found)
// publishes a camera's frames under a namespace as ordinary ROS 2 topics
// (`rt/<namespace>/depth`, type `sensor_msgs::msg::dds_::Image_`, ...), so
// any ROS 2 node on the network subscribes to them with no bridge.
//
// Units: depth planes in millimetres as the camera gives them; images on
// the wire follow REP 118 (32FC1 metres with NaN for no depth, or 16UC1
// millimetres with 0); points in metres in the optical frame (x right,
// y down, z forward).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#if defined(KELVORA_BUILDING_ROS2)
#define KELVORA_ROS2_API __attribute__((visibility("default")))
#else
#define KELVORA_ROS2_API
#endif

namespace Kelvora {
namespace Ros2 {

// builtin_interfaces/msg/Time.
struct Stamp {
    int32_t sec = 0;
    uint32_t nanosec = 0;
    // Nanoseconds since the epoch of the clock; negative times floor to the
    // second before, as ROS 2 stores them.
    static Stamp fromNanoseconds(int64_t ns);
};

// std_msgs/msg/Header.
struct Header {
    Stamp stamp;
    std::string frame_id;
};

enum class DepthEncoding {
    Metres32F,       // "32FC1": metres, NaN where there is no depth
    Millimetres16U,  // "16UC1": millimetres, 0 where there is no depth or beyond 65535 mm
};
// The encoding's name on the wire ("32FC1", "16UC1").
KELVORA_ROS2_API const char* encodingName(DepthEncoding encoding);
// The encoding of a name; false for a name that is neither.
KELVORA_ROS2_API bool parseDepthEncoding(const std::string& name, DepthEncoding& out);

// A pinhole model: focal lengths and principal point in pixels.
struct Pinhole {
    uint32_t width = 0;
    uint32_t height = 0;
    double fx = 0, fy = 0, cx = 0, cy = 0;
    std::string distortion_model = "plumb_bob";
    std::vector<double> distortion = {0, 0, 0, 0, 0};
    // Square pixels, principal point at the centre, horizontal field of view
    // in degrees (70 is the virtual camera's).
    static Pinhole fromFieldOfView(uint32_t width, uint32_t height, double hfov_deg = 70.0);
};

// A key and its text of a diagnostic status.
using KeyValues = std::vector<std::pair<std::string, std::string>>;

// diagnostic_msgs/msg/DiagnosticStatus. Levels: 0 OK, 1 WARN, 2 ERROR, 3 STALE.
struct DiagnosticStatus {
    uint8_t level = 0;
    std::string name;
    std::string message;
    std::string hardware_id;
    KeyValues values;
};

// The pixel rays of a pinhole model, worked out once so that each point
// cloud costs one pass over the depth plane.
class KELVORA_ROS2_API PointRays {
public:
    explicit PointRays(const Pinhole& model);
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    // Point of pixel (u, v) at radial depth `depth_mm`; NaN for no depth.
    void point(uint32_t u, uint32_t v, float depth_mm, float out[3]) const;

private:
    uint32_t width_, height_;
    std::vector<double> x_, y_;  // ray slopes per column and per row
};

// Each serialiser replaces `out` with the whole message (encapsulation
// header included) and returns false, leaving `out` empty, when the sizes
// do not fit the message (more than 4 GiB, or a plane of no pixels).
// Reusing one `out` per topic keeps its storage from frame to frame.

// sensor_msgs/msg/Image of a plane of `width` x `height` pixels of
// `bytes_per_pixel` bytes each, row after row, in the machine's order
// (little-endian), under the given encoding name ("32FC1", "16SC1", ...).
KELVORA_ROS2_API bool serializeImage(std::vector<uint8_t>& out, const Header& header,
                                     const void* pixels, uint32_t width, uint32_t height,
                                     uint32_t bytes_per_pixel, const std::string& encoding);
// sensor_msgs/msg/Image of a depth plane in millimetres, converted to the
// encoding as it is written.
KELVORA_ROS2_API bool serializeDepthImage(std::vector<uint8_t>& out, const Header& header,
                                          const float* depth_mm, uint32_t width, uint32_t height,
                                          DepthEncoding encoding);
// sensor_msgs/msg/CameraInfo of an unrectified pinhole camera.
KELVORA_ROS2_API bool serializeCameraInfo(std::vector<uint8_t>& out, const Header& header,
                                          const Pinhole& model);
// sensor_msgs/msg/PointCloud2 of a depth plane of the rays' size: one
// point (x, y, z float32, metres) per pixel, organised (height x width),
// NaN where there is no depth.
KELVORA_ROS2_API bool serializePointCloud(std::vector<uint8_t>& out, const Header& header,
                                          const float* depth_mm, const PointRays& rays);
KELVORA_ROS2_API bool serializeDiagnosticStatus(std::vector<uint8_t>& out,
                                                const DiagnosticStatus& status);
KELVORA_ROS2_API bool serializeDiagnosticArray(std::vector<uint8_t>& out, const Header& header,
                                               const std::vector<DiagnosticStatus>& statuses);

// What a publisher publishes and how.
struct PublisherOptions {
    std::string name_space = "/kelvora";  // topics are <name_space>/depth, ...
    std::string frame_id = "kelvora_optical_frame";
    DepthEncoding depth_encoding = DepthEncoding::Metres32F;
    bool points = false;    // <name_space>/points
    bool raw = false;       // <name_space>/raw (raw streams only)
    bool reliable = false;  // reliable instead of best effort (sensor-data profile)
    int domain = -1;        // DDS domain; negative: ROS_DOMAIN_ID, else 0
};

// Topics of one camera on one DDS domain. Every topic uses ROS 2's names on
// the wire; images, camera info and points use the sensor-data profile
// (best effort, volatile, keep last 5) unless `reliable`, and /diagnostics
// is reliable (keep last 10), as ROS 2's diagnostic tools subscribe.
// One thread publishes at a time; the counts may be read from any thread.
class KELVORA_ROS2_API KelvoraRos2Publisher {
public:
    // A publisher, or null with `error` saying why (a namespace ROS 2 refuses,
    // no DDS domain).
    static std::unique_ptr<KelvoraRos2Publisher> create(const PublisherOptions& options,
                                                        std::string& error);
    virtual ~KelvoraRos2Publisher();

    // Depth (and amplitude, confidence when not null; points when asked)
    // of one frame, with camera info, all stamped `stamp`. Planes are
    // `width` x `height` floats. Returns false when DDS refused a sample.
    virtual bool publishDepth(const float* depth_mm, const float* amplitude,
                              const float* confidence, uint32_t width, uint32_t height,
                              Stamp stamp) = 0;
    // The raw capture (16SC1) when the publisher has a raw topic.
    virtual bool publishRaw(const int16_t* raw, uint32_t width, uint32_t height, Stamp stamp) = 0;
    // Replaces the camera info's model (by default the field of view's for
    // each frame's size).
    virtual void setModel(const Pinhole& model) = 0;
    // One message on /diagnostics (not under the namespace, as ROS 2 has it).
    virtual bool publishDiagnostics(const std::vector<DiagnosticStatus>& statuses, Stamp stamp) = 0;

    // Frames published so far.
    virtual uint64_t framesPublished() const = 0;
    // Subscribers matched now on the depth topic, and on all topics.
    virtual uint32_t depthSubscribers() const = 0;
    virtual uint32_t subscribers() const = 0;
    // The full topic name of a topic of this publisher ("depth" ->
    // "/kelvora/depth").
    virtual std::string topicName(const std::string& topic) const = 0;
};

// Whether a namespace is one ROS 2 accepts: "/" followed by names of
// letters, digits and underscores, separated by "/", no name starting with
// a digit, no "__", no trailing "/". `why` says what is wrong.
KELVORA_ROS2_API bool validNamespace(const std::string& name_space, std::string& why);

}  // namespace Ros2
}  // namespace Kelvora
