// kelvora._dds: the ROS 2 publisher over DDS (built when Cyclone DDS is
// found). Publishing works on the arrays in place and lets other Python
// threads run meanwhile.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "KelvoraRos2.hpp"
#include "ros_bindings.hpp"

namespace py = pybind11;
using namespace Kelvora::Ros2;

namespace {

using StatusTuple = std::tuple<int, std::string, std::string, std::string, KeyValues>;

// Backs Publisher's constructor. create() reports failure with a null pointer and a reason in
// error, which becomes a Python RuntimeError; on success the unique_ptr passes straight to the
// Python object, which then owns the publisher.
std::unique_ptr<KelvoraRos2Publisher> makePublisher(const std::string& name_space,
                                                    const std::string& frame_id,
                                                    const std::string& depth_encoding, bool points,
                                                    bool raw, bool reliable, int domain) {
    PublisherOptions o;
    o.name_space = name_space;
    o.frame_id = frame_id;
    o.depth_encoding = depthEncoding(depth_encoding);
    o.points = points;
    o.raw = raw;
    o.reliable = reliable;
    o.domain = domain;
    std::string error;
    auto p = KelvoraRos2Publisher::create(o, error);
    if (!p) throw std::runtime_error(error);
    return p;
}

// Gives publishDepth a pointer into the caller's own array, or null when Python passed None.
// Nothing is copied, so the pointer is good only while the optional it came from lives, which here
// is the length of the publish_depth call.
const float* optionalPlane(const std::optional<FloatPlane>& plane, uint32_t w, uint32_t h) {
    if (!plane) return nullptr;
    // publishDepth takes one width and height for all its planes, so a smaller plane would be read
    // past its end. With a 240 x 180 depth plane, an amplitude plane of 240 x 90 ends here as a
    // ValueError.
    if (planeSize(*plane) != std::make_pair(w, h))
        throw std::invalid_argument("every plane of a frame has the depth plane's size");
    return plane->data();
}

}  // namespace

// The name here must equal the name Python imports, because the import looks for an init function
// built from it.
PYBIND11_MODULE(_dds, m) {
    m.doc() = "ROS 2 topics of a camera over DDS";
    py::class_<KelvoraRos2Publisher>(m, "Publisher")
        .def(py::init(&makePublisher), py::arg("name_space") = "/kelvora",
             py::arg("frame_id") = "kelvora_optical_frame", py::arg("depth_encoding") = "32FC1",
             py::arg("points") = false, py::arg("raw") = false, py::arg("reliable") = false,
             py::arg("domain") = -1)
        .def(
            "publish_depth",
            [](KelvoraRos2Publisher& p, const FloatPlane& depth,
               const std::optional<FloatPlane>& amplitude,
               const std::optional<FloatPlane>& confidence, int64_t stamp_ns) {
                auto [w, h] = planeSize(depth);
                const float* a = optionalPlane(amplitude, w, h);
                const float* c = optionalPlane(confidence, w, h);
                // Released only after the size checks. Python objects must not be created or
                // released below this line; depth.data() merely reads a pointer, and the call's
                // arguments keep the arrays referenced. The lock is taken again before the result
                // is converted for Python.
                py::gil_scoped_release unlocked;
                return p.publishDepth(depth.data(), a, c, w, h, Stamp::fromNanoseconds(stamp_ns));
            },
            py::arg("depth_mm"), py::arg("amplitude"), py::arg("confidence"), py::arg("stamp_ns"))
        .def(
            "publish_raw",
            [](KelvoraRos2Publisher& p, const RawPlane& raw, int64_t stamp_ns) {
                auto [w, h] = planeSize(raw);
                py::gil_scoped_release unlocked;
                return p.publishRaw(raw.data(), w, h, Stamp::fromNanoseconds(stamp_ns));
            },
            py::arg("raw"), py::arg("stamp_ns"))
        .def(
            "set_model",
            [](KelvoraRos2Publisher& p, const py::object& model) { p.setModel(pinholeOf(model)); },
            py::arg("model"))
        .def(
            "publish_diagnostics",
            [](KelvoraRos2Publisher& p, const std::vector<StatusTuple>& statuses,
               int64_t stamp_ns) {
                // pybind11 has already turned the Python list into C++ tuples, so this loop and
                // the publishing below work on plain C++ values. The names in the loop follow the
                // element order of StatusTuple, and an empty list still leads to a publish call.
                std::vector<DiagnosticStatus> all;
                for (const auto& [level, name, message, hardware_id, values] : statuses)
                    all.push_back({levelOf(level), name, message, hardware_id, values});
                py::gil_scoped_release unlocked;
                return p.publishDiagnostics(all, Stamp::fromNanoseconds(stamp_ns));
            },
            py::arg("statuses"), py::arg("stamp_ns"))
        .def("topic_name", &KelvoraRos2Publisher::topicName, py::arg("topic"))
        .def_property_readonly("frames_published", &KelvoraRos2Publisher::framesPublished)
        .def_property_readonly("subscribers", &KelvoraRos2Publisher::subscribers)
        .def_property_readonly("depth_subscribers", &KelvoraRos2Publisher::depthSubscribers);
}
