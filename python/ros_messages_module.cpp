// kelvora._ros_messages: the ROS 2 messages of frames as bytes, from the
// library's serialisers, for the take recorder and the ROS 2 publisher
// alike (one serialisation for files and the wire).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "KelvoraRos2.hpp"
#include "ros_bindings.hpp"

namespace py = pybind11;
using namespace Kelvora::Ros2;

namespace {

// The bytes object copies the vector's contents, so a caller may pass a local buffer that dies
// when it returns.
py::bytes asBytes(const std::vector<uint8_t>& cdr) {
    return py::bytes(reinterpret_cast<const char*>(cdr.data()), cdr.size());
}

// Takes the serialiser's result after the call, so `cdr` is read only on success; pybind11 turns
// the exception into a Python ValueError.
py::bytes checked(bool ok, const std::vector<uint8_t>& cdr) {
    if (!ok) throw std::invalid_argument("the plane does not fit a ROS 2 message");
    return asBytes(cdr);
}

}  // namespace

PYBIND11_MODULE(_ros_messages, m) {
    m.doc() = "ROS 2 messages (plain CDR with its encapsulation header) of frames";
    m.def(
        "depth_image",
        [](const FloatPlane& depth, const std::string& encoding, int64_t stamp_ns,
           const std::string& frame_id) {
            std::vector<uint8_t> cdr;
            // planeSize swaps NumPy's order of rows first: an array of shape (180, 240) gives w =
            // 240 and h = 180.
            auto [w, h] = planeSize(depth);
            // An unknown encoding name throws from depthEncoding while the arguments are
            // evaluated, before anything is serialised.
            bool ok = serializeDepthImage(cdr, Header{Stamp::fromNanoseconds(stamp_ns), frame_id},
                                          depth.data(), w, h, depthEncoding(encoding));
            return checked(ok, cdr);
        },
        py::arg("depth_mm"), py::arg("encoding"), py::arg("stamp_ns"), py::arg("frame_id"));
    m.def(
        "image",
        [](const py::array& plane, const std::string& encoding, int64_t stamp_ns,
           const std::string& frame_id) {
            // Makes the samples contiguous but keeps their dtype, where a FloatPlane parameter
            // would cast them to float32. The serialiser gets a bare pointer without strides, so a
            // sliced or transposed view has to be copied first.
            py::array a = py::array::ensure(plane, py::array::c_style);
            // A failed conversion leaves `a` null, so that test must come before ndim().
            if (!a || a.ndim() != 2) throw std::invalid_argument("an image is a 2-D array");
            std::vector<uint8_t> cdr;
            // The item size tells the serialiser how wide a sample is, for example 2 for a uint16
            // plane.
            bool ok =
                serializeImage(cdr, Header{Stamp::fromNanoseconds(stamp_ns), frame_id}, a.data(),
                               static_cast<uint32_t>(a.shape(1)), static_cast<uint32_t>(a.shape(0)),
                               static_cast<uint32_t>(a.itemsize()), encoding);
            return checked(ok, cdr);
        },
        py::arg("plane"), py::arg("encoding"), py::arg("stamp_ns"), py::arg("frame_id"));
    m.def(
        "camera_info",
        [](const py::object& model, int64_t stamp_ns, const std::string& frame_id) {
            std::vector<uint8_t> cdr;
            bool ok = serializeCameraInfo(cdr, Header{Stamp::fromNanoseconds(stamp_ns), frame_id},
                                          pinholeOf(model));
            return checked(ok, cdr);
        },
        py::arg("model"), py::arg("stamp_ns"), py::arg("frame_id"));
    m.def(
        "point_cloud",
        [](const FloatPlane& depth, const py::object& model, int64_t stamp_ns,
           const std::string& frame_id) {
            PointRays rays(pinholeOf(model));
            auto [w, h] = planeSize(depth);
            // The serialiser takes its dimensions from `rays` alone, so a smaller plane would be
            // read past its end. Equal sample counts are not enough: a (240, 180) array against a
            // 240 x 180 model gives w = 180 and is refused.
            if (w != rays.width() || h != rays.height())
                throw std::invalid_argument("the depth plane's size is not the model's");
            std::vector<uint8_t> cdr;
            bool ok = serializePointCloud(cdr, Header{Stamp::fromNanoseconds(stamp_ns), frame_id},
                                          depth.data(), rays);
            return checked(ok, cdr);
        },
        py::arg("depth_mm"), py::arg("model"), py::arg("stamp_ns"), py::arg("frame_id"));
    m.def(
        "diagnostic_status",
        [](int level, const std::string& name, const std::string& message,
           const std::string& hardware_id, const KeyValues& values) {
            std::vector<uint8_t> cdr;
            // levelOf checks the range before narrowing to eight bits; otherwise 256 would wrap to
            // level 0.
            bool ok = serializeDiagnosticStatus(
                cdr, DiagnosticStatus{levelOf(level), name, message, hardware_id, values});
            return checked(ok, cdr);
        },
        py::arg("level"), py::arg("name"), py::arg("message"), py::arg("hardware_id"),
        py::arg("values"));
}
