// The frame classes: a frame object wraps a buffer that the camera's pool
// lends, never owns it, and copies its planes into new NumPy arrays.
#include <pybind11/numpy.h>

#include <cstring>
#include <string>
#include <typeinfo>

#include "KelvoraTOFCamera.hpp"
#include "bindings.hpp"
#include "lent_frames.hpp"

namespace py = pybind11;

namespace Kelvora {

// Plane arrays carry their element type in the generated signatures.
template <typename T>
class PlaneArray : public py::array_t<T> {
public:
    explicit PlaneArray(py::array_t<T>&& a) : py::array_t<T>(std::move(a)) {}
};

}  // namespace Kelvora

namespace pybind11::detail {
template <>
struct handle_type_name<Kelvora::PlaneArray<int16_t>> {
    static constexpr auto name = const_name("numpy.ndarray[numpy.int16]");
};
template <>
struct handle_type_name<Kelvora::PlaneArray<float>> {
    static constexpr auto name = const_name("numpy.ndarray[numpy.float32]");
};
}  // namespace pybind11::detail

namespace Kelvora {

namespace {

// Frame classes never delete what they wrap: the pool owns every buffer.
template <typename T>
using Lent = std::unique_ptr<T, py::nodelete>;

[[noreturn]] void throwStale(const char* method) {
    throw std::runtime_error(std::string(method) +
                             ": this frame is no longer valid; it was released, its camera "
                             "started a new stream or its camera was destroyed");
}

// Checks that `frame` is still lent to Python and is a `Buffer`, before
// anything reads through it. A frame object whose buffer went back to the
// pool, or was freed with its pool or camera, may point at memory the
// capture thread writes or that no longer exists. A buffer of another class
// at the same address means the object is stale and its memory reused.
template <typename Buffer>
Buffer& readable(Buffer& frame, const char* method) {
    const std::type_info* lent_class = lentFrames().lentClass(&frame);
    if (!lent_class || *lent_class != typeid(Buffer)) throwStale(method);
    return frame;
}

// RawData.getRawData takes any frame: one that is lent but is no RawData has
// no raw plane, and is refused as the wrong type.
RawData& readableRaw(KelvoraFrameBuffer& frame) {
    const std::type_info* lent_class = lentFrames().lentClass(&frame);
    if (!lent_class) throwStale("getRawData");
    if (*lent_class != typeid(RawData))
        throw py::type_error("getRawData: the frame is not a RawData frame");
    return static_cast<RawData&>(frame);
}

// A new (height, width) array holding a copy of `plane`, shaped by `shape_of`.
template <typename T>
PlaneArray<T> copyPlane(KelvoraFrameBuffer& frame, FrameType plane, FrameType shape_of) {
    FrameDataFormat format{};
    frame.getFormat(shape_of, format);
    py::array_t<T> array(
        {static_cast<py::ssize_t>(format.height), static_cast<py::ssize_t>(format.width)});
    const void* data = frame.getData(plane);
    const size_t bytes = static_cast<size_t>(array.size()) * sizeof(T);
    if (data && bytes) std::memcpy(array.mutable_data(), data, bytes);
    return PlaneArray<T>(std::move(array));
}

FrameDataFormat formatOf(KelvoraFrameBuffer& frame, FrameType plane) {
    FrameDataFormat format{};
    frame.getFormat(plane, format);
    return format;
}

// A frame's repr reads its format only while the frame is still lent: a
// stale frame object may point at freed memory.
template <typename Buffer>
std::string frameRepr(Buffer& frame, const char* name, FrameType plane) {
    const std::type_info* lent_class = lentFrames().lentClass(&frame);
    if (!lent_class || *lent_class != typeid(Buffer))
        return std::string("<") + name + " (no longer valid)>";
    const FrameDataFormat format = formatOf(frame, plane);
    return std::string("<") + name + " " + std::to_string(format.width) + "x" +
           std::to_string(format.height) + " timestamp=" + std::to_string(format.timestamp) +
           " ms>";
}

}  // namespace

void bindFrames(py::module_& m) {
    py::class_<KelvoraFrameBuffer, Lent<KelvoraFrameBuffer>>(m, "KelvoraFrame");

    py::class_<RawData, KelvoraFrameBuffer, Lent<RawData>>(m, "RawData")
        // Takes the base class, so RawData.getRawData(other_frame) is possible
        // and must be refused rather than read through a missing plane.
        .def(
            "getRawData",
            [](KelvoraFrameBuffer& self) {
                return copyPlane<int16_t>(readableRaw(self), FrameType::RAW, FrameType::RAW);
            },
            "Get raw data from the frame\n\n"
            "A new int16 array of shape (height, width): the sensor frames of one capture, "
            "stacked. Raises RuntimeError when the frame was released, its camera started a new "
            "stream or was destroyed; TypeError for a frame that is no RawData.")
        .def(
            "getFrameFormat",
            [](RawData& self) {
                return formatOf(readable<RawData>(self, "getFrameFormat"), FrameType::RAW);
            },
            "Get the information of this frame\n\n"
            "A new KelvoraFormat: width and height in samples, the plane type, and timestamp, "
            "the capture time in ms. Raises RuntimeError when the frame is no longer valid.")
        .def("__repr__",
             [](RawData& self) { return frameRepr(self, "RawData", FrameType::RAW); });

    py::class_<DepthData, KelvoraFrameBuffer, Lent<DepthData>>(m, "DepthData")
        .def(
            "getDepthData",
            [](DepthData& self) {
                return copyPlane<float>(readable<DepthData>(self, "getDepthData"), FrameType::DEPTH,
                                        FrameType::DEPTH);
            },
            "Get depth data from the frame\n\n"
            "A new float32 array of shape (height, width): depth in millimetres on the 240 x 180 "
            "sensor. Raises RuntimeError when the frame was released, its camera started a new "
            "stream or was destroyed.")
        .def(
            "getConfidenceData",
            [](DepthData& self) {
                return copyPlane<float>(readable<DepthData>(self, "getConfidenceData"),
                                        FrameType::CONFIDENCE, FrameType::DEPTH);
            },
            "Get confidence data from the frame\n\n"
            "A new float32 array of shape (height, width) of the depth plane's size. Raises "
            "RuntimeError when the frame was released, its camera started a new stream or was "
            "destroyed.")
        .def(
            "getAmplitudeData",
            [](DepthData& self) {
                return copyPlane<float>(readable<DepthData>(self, "getAmplitudeData"),
                                        FrameType::AMPLITUDE, FrameType::DEPTH);
            },
            "Get amplitude data from the frame\n\n"
            "A new float32 array of shape (height, width) of the depth plane's size. Raises "
            "RuntimeError when the frame was released, its camera started a new stream or was "
            "destroyed.")
        .def(
            "getFrameFormat",
            [](DepthData& self) {
                return formatOf(readable<DepthData>(self, "getFrameFormat"), FrameType::DEPTH);
            },
            "Get the information of this frame\n\n"
            "A new KelvoraFormat: width and height in samples, the plane type, and timestamp, "
            "the capture time in ms. Raises RuntimeError when the frame is no longer valid.")
        .def("__repr__",
             [](DepthData& self) { return frameRepr(self, "DepthData", FrameType::DEPTH); });
}

}  // namespace Kelvora
