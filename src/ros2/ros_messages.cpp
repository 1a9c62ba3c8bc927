// The ROS 2 messages of frames, in the order and types of their public
// definitions (sensor_msgs, std_msgs, builtin_interfaces, diagnostic_msgs).
#include <cmath>
#include <cstring>
#include <limits>

#include "KelvoraRos2.hpp"
#include "ros2/cdr_writer.hpp"

// Turns image planes, depth maps, camera models and status records into CDR messages, and checks
// namespace strings. Each serialize function lays a CdrWriter over the caller's vector, writes the
// fields in wire order and ends in finish, so a refused message leaves that vector empty. Both
// image functions share beginImage, which writes everything ahead of the pixels and hands back the
// place to fill. Point clouds take PointRays, worked out once from a Pinhole, so each pixel only
// scales its ray.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "messages are written as little-endian CDR in the machine's order");

namespace Kelvora {
namespace Ros2 {

namespace {

void writeHeader(CdrWriter& w, const Header& header) {
    w.i32(header.stamp.sec);
    w.u32(header.stamp.nanosec);
    w.string(header.frame_id);
}

// Fields of an Image up to its data, which the caller fills; null when the
// plane does not fit a message.
uint8_t* beginImage(CdrWriter& w, const Header& header, uint32_t width, uint32_t height,
                    uint32_t bytes_per_pixel, const std::string& encoding) {
    uint64_t step = uint64_t{width} * bytes_per_pixel;
    uint64_t size = step * height;
    // When step exceeds 32 bits, size may have wrapped, but this returns before size is read.
    // Below that limit, the product of two 32-bit numbers fits 64 bits.
    if (width == 0 || height == 0 || step > std::numeric_limits<uint32_t>::max()) return nullptr;
    writeHeader(w, header);
    w.u32(height);
    w.u32(width);
    w.string(encoding);
    w.u8(0);  // is_bigendian
    w.u32(static_cast<uint32_t>(step));
    // The header fields are already written when this refuses, so callers must pass the null on to
    // finish, which drops the partial message.
    if (size > std::numeric_limits<uint32_t>::max() || !w.count(size)) return nullptr;
    return w.bytes(size);
}

// Passes ok through so that callers can return it directly, and empties the vector on failure so
// that no truncated message is left to publish.
bool finish(std::vector<uint8_t>& out, bool ok) {
    if (!ok) out.clear();
    return ok;
}

// CDR carries no field names, so the order of these calls is the format. The values go out as a
// length followed by key and value strings.
void writeStatus(CdrWriter& w, const DiagnosticStatus& s) {
    w.u8(s.level);
    w.string(s.name);
    w.string(s.message);
    w.string(s.hardware_id);
    w.count(s.values.size());
    for (const auto& kv : s.values) {
        w.string(kv.first);
        w.string(kv.second);
    }
}

struct EncodingRow {
    DepthEncoding encoding;
    const char* name;
    uint32_t bytes_per_pixel;
};
// The sizes here must match the strides in serializeDepthImage, which writes 4 bytes for Metres32F
// and 2 for anything else. A new row needs its own branch there.
constexpr EncodingRow kEncodings[] = {
    {DepthEncoding::Metres32F, "32FC1", 4},
    {DepthEncoding::Millimetres16U, "16UC1", 2},
};

const EncodingRow& rowOf(DepthEncoding encoding) {
    for (const auto& row : kEncodings)
        if (row.encoding == encoding) return row;
    // A value outside the table falls back to the first row, so the reference is valid for any
    // input.
    return kEncodings[0];
}

// The comparison already rejects NaN, zero and negatives; isfinite is needed for positive
// infinity.
bool hasDepth(float d) {
    return std::isfinite(d) && d > 0.0f;
}

}  // namespace

Stamp Stamp::fromNanoseconds(int64_t ns) {
    int64_t sec = ns / 1000000000;
    int64_t rest = ns % 1000000000;
    // Division truncates toward zero, but nanosec is unsigned and must count forward from sec. For
    // -1 ns, sec 0 and rest -1 become sec -1 and rest 999999999.
    if (rest < 0) {
        rest += 1000000000;
        sec -= 1;
    }
    return Stamp{static_cast<int32_t>(sec), static_cast<uint32_t>(rest)};
}

const char* encodingName(DepthEncoding encoding) {
    return rowOf(encoding).name;
}

// The match is exact, including case, and out keeps its old value when nothing matches.
bool parseDepthEncoding(const std::string& name, DepthEncoding& out) {
    for (const auto& row : kEncodings)
        if (name == row.name) {
            out = row.encoding;
            return true;
        }
    return false;
}

Pinhole Pinhole::fromFieldOfView(uint32_t width, uint32_t height, double hfov_deg) {
    Pinhole p;
    p.width = width;
    p.height = height;
    // Degrees to radians as Python's math.radians does, so the model is
    // bit for bit kelvora.geometry's.
    double f = (width / 2.0) / std::tan(hfov_deg * (M_PI / 180.0) / 2.0);
    // Pixels are taken as square: a width of 640 and 90 degrees give about 320 for both, and the
    // vertical view follows from the height.
    p.fx = p.fy = f;
    p.cx = width / 2.0;
    p.cy = height / 2.0;
    return p;
}

// Keeps one x per column and one y per row, not a ray per pixel. The added 0.5 aims at pixel
// centres: with cx 320, columns 319 and 320 lie half a pixel to either side of the axis.
PointRays::PointRays(const Pinhole& m) : width_(m.width), height_(m.height) {
    x_.resize(width_);
    y_.resize(height_);
    for (uint32_t u = 0; u < width_; ++u) x_[u] = (u + 0.5 - m.cx) / m.fx;
    for (uint32_t v = 0; v < height_; ++v) y_[v] = (v + 0.5 - m.cy) / m.fy;
}

// Takes millimetres and gives metres. The indices are not checked, so u and v must be below the
// width and height.
void PointRays::point(uint32_t u, uint32_t v, float depth_mm, float out[3]) const {
    if (!hasDepth(depth_mm)) {
        out[0] = out[1] = out[2] = std::numeric_limits<float>::quiet_NaN();
        return;
    }
    // Radial depth along the ray (x, y, 1): z is the distance over the
    // ray's length, each coordinate the ray's times z, in double and
    // rounded to float last.
    double x = x_[u], y = y_[v];
    // For a ray with x 0.75 and y 0 the length is 1.25, so 1000 mm gives z 0.8 and x 0.6, a point
    // exactly 1 m away.
    double z = (static_cast<double>(depth_mm) / 1000.0) / std::sqrt(x * x + y * y + 1.0);
    out[0] = static_cast<float>(x * z);
    out[1] = static_cast<float>(y * z);
    out[2] = static_cast<float>(z);
}

bool serializeImage(std::vector<uint8_t>& out, const Header& header, const void* pixels,
                    uint32_t width, uint32_t height, uint32_t bytes_per_pixel,
                    const std::string& encoding) {
    CdrWriter w(out);
    uint8_t* data = beginImage(w, header, width, height, bytes_per_pixel, encoding);
    // The source must hold tightly packed rows, since the plane is copied in one piece with no
    // stride.
    if (data) std::memcpy(data, pixels, size_t{width} * height * bytes_per_pixel);
    return finish(out, data && w.ok());
}

bool serializeDepthImage(std::vector<uint8_t>& out, const Header& header, const float* depth_mm,
                         uint32_t width, uint32_t height, DepthEncoding encoding) {
    const EncodingRow& row = rowOf(encoding);
    CdrWriter w(out);
    uint8_t* data = beginImage(w, header, width, height, row.bytes_per_pixel, row.name);
    if (!data) return finish(out, false);
    size_t n = size_t{width} * height;
    if (encoding == DepthEncoding::Metres32F) {
        for (size_t i = 0; i < n; ++i) {
            float d = depth_mm[i];
            // Missing depth is NaN in the float encoding, whereas the 16-bit one below has to use
            // 0.
            float m = hasDepth(d) ? d / 1000.0f : std::numeric_limits<float>::quiet_NaN();
            std::memcpy(data + 4 * i, &m, 4);
        }
    } else {
        for (size_t i = 0; i < n; ++i) {
            float d = depth_mm[i];
            // Rounded half to even, as the default rounding mode does.
            float mm = hasDepth(d) ? std::nearbyint(d) : 0.0f;
            // The limit is tested before the cast because converting an out-of-range float is
            // undefined. A depth of 70000 mm becomes 0, meaning no depth, as does 0.4 mm after
            // rounding.
            uint16_t v = mm <= 65535.0f ? static_cast<uint16_t>(mm) : 0;
            std::memcpy(data + 2 * i, &v, 2);
        }
    }
    return finish(out, w.ok());
}

bool serializeCameraInfo(std::vector<uint8_t>& out, const Header& header, const Pinhole& m) {
    CdrWriter w(out);
    writeHeader(w, header);
    w.u32(m.height);
    w.u32(m.width);
    w.string(m.distortion_model);
    // Distortion varies in length and needs a count; the k, r and p matrices are fixed arrays and
    // must go without one.
    w.count(m.distortion.size());
    w.f64s(m.distortion.data(), m.distortion.size());
    const double k[9] = {m.fx, 0, m.cx, 0, m.fy, m.cy, 0, 0, 1};
    const double r[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // The row-major k with a fourth column of zeros.
    const double p[12] = {m.fx, 0, m.cx, 0, 0, m.fy, m.cy, 0, 0, 0, 1, 0};
    w.f64s(k, 9);
    w.f64s(r, 9);
    w.f64s(p, 12);
    w.u32(0);                              // binning_x
    w.u32(0);                              // binning_y
    for (int i = 0; i < 4; ++i) w.u32(0);  // roi: x_offset, y_offset, height, width
    w.boolean(false);                      // roi.do_rectify
    return finish(out, w.ok());
}

bool serializePointCloud(std::vector<uint8_t>& out, const Header& header, const float* depth_mm,
                         const PointRays& rays) {
    constexpr uint32_t kPointStep = 12;
    constexpr uint8_t kFloat32 = 7;  // sensor_msgs/msg/PointField FLOAT32
    // Each point is three packed 4-byte floats: 640 columns make a row of 7680 bytes, and 480 rows
    // make 3686400.
    uint64_t row_step = uint64_t{rays.width()} * kPointStep;
    uint64_t size = row_step * rays.height();
    if (rays.width() == 0 || rays.height() == 0 || size > std::numeric_limits<uint32_t>::max())
        return finish(out, false);
    CdrWriter w(out);
    writeHeader(w, header);
    w.u32(rays.height());
    w.u32(rays.width());
    static const char* const kFields[3] = {"x", "y", "z"};
    w.count(3);
    for (uint32_t i = 0; i < 3; ++i) {
        w.string(kFields[i]);
        // Offsets 0, 4 and 8 must follow the order in which PointRays::point fills its output.
        w.u32(4 * i);  // offset
        w.u8(kFloat32);
        w.u32(1);  // count
    }
    w.boolean(false);  // is_bigendian
    w.u32(kPointStep);
    w.u32(static_cast<uint32_t>(row_step));
    w.count(size);
    uint8_t* data = w.bytes(size);
    if (!data) return finish(out, false);
    for (uint32_t v = 0; v < rays.height(); ++v)
        for (uint32_t u = 0; u < rays.width(); ++u) {
            float p[3];
            // Depth is read row by row, so depth_mm must hold width times height values matching
            // the rays.
            rays.point(u, v, depth_mm[size_t{v} * rays.width() + u], p);
            std::memcpy(data, p, sizeof p);
            data += kPointStep;
        }
    w.boolean(false);  // is_dense: pixels without depth are NaN points
    return finish(out, w.ok());
}

bool serializeDiagnosticStatus(std::vector<uint8_t>& out, const DiagnosticStatus& status) {
    CdrWriter w(out);
    writeStatus(w, status);
    return finish(out, w.ok());
}

bool serializeDiagnosticArray(std::vector<uint8_t>& out, const Header& header,
                              const std::vector<DiagnosticStatus>& statuses) {
    CdrWriter w(out);
    writeHeader(w, header);
    w.count(statuses.size());
    for (const auto& s : statuses) writeStatus(w, s);
    return finish(out, w.ok());
}

// Fills why only on refusal, with the first rule broken.
bool validNamespace(const std::string& ns, std::string& why) {
    if (ns.empty() || ns[0] != '/') {
        why = "a namespace starts with '/'";
        return false;
    }
    // The size test lets the root namespace "/" through.
    if (ns.size() > 1 && ns.back() == '/') {
        why = "a namespace does not end with '/'";
        return false;
    }
    if (ns.find("//") != std::string::npos || ns.find("__") != std::string::npos) {
        why = "a namespace has no empty name and no '__'";
        return false;
    }
    for (size_t i = 1; i < ns.size(); ++i) {
        char c = ns[i];
        bool word =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (c >= '0' && c <= '9');
        if (c != '/' && !word) {
            why = "a namespace holds only letters, digits, '_' and '/'";
            return false;
        }
        // The loop starts at 1, so looking back one character stays in range. "/cam2" passes,
        // "/cam/2d" does not.
        if (c >= '0' && c <= '9' && ns[i - 1] == '/') {
            why = "a name in a namespace does not start with a digit";
            return false;
        }
    }
    return true;
}

}  // namespace Ros2
}  // namespace Kelvora
