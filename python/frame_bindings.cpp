// The frame classes: a frame object wraps a buffer that the camera's pool
// lends, never owns it, and copies its planes into new NumPy arrays, into an
// array the caller passes (out=), or shows them as read-only views (the
// underscore methods, for the kelvora layer).
#include <pybind11/numpy.h>

#include <cstring>
#include <string>
#include <typeinfo>

#include "KelvoraTOFCamera.hpp"
#include "bindings.hpp"
#include "lent_frames.hpp"
#include "plane_memory.hpp"
#include "plane_views.hpp"

namespace py = pybind11;

namespace Kelvora {

// Plane arrays carry their element type in the generated signatures.
template <typename T>
class PlaneArray : public py::array_t<T> {
public:
    explicit PlaneArray(py::array_t<T>&& a) : py::array_t<T>(std::move(a)) {}
};

// The caller's array of an accessor's out= keyword: any object (None, or
// what is checked to be a fitting array), named as the array in signatures.
template <typename T>
class OutArray : public py::object {
    static int anyObject(PyObject*) { return 1; }

public:
    PYBIND11_OBJECT_DEFAULT(OutArray, py::object, anyObject)
};

}  // namespace Kelvora

namespace pybind11::detail {
template <>
struct handle_type_name<Kelvora::OutArray<int16_t>> {
    static constexpr auto name = const_name("numpy.ndarray[numpy.int16] | None");
};
template <>
struct handle_type_name<Kelvora::OutArray<float>> {
    static constexpr auto name = const_name("numpy.ndarray[numpy.float32] | None");
};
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
// Its memory comes from the plane cache, so it may hold an older plane's
// samples until the copy: a missing plane reads as zeros, not as those.
template <typename T>
PlaneArray<T> copyPlane(KelvoraFrameBuffer& frame, FrameType plane, FrameType shape_of) {
    FrameDataFormat format{};
    frame.getFormat(shape_of, format);
    py::array_t<T> array = [&] {
        PlaneMemory::Scope cached(PlaneMemory::get());
        return py::array_t<T>(
            {static_cast<py::ssize_t>(format.height), static_cast<py::ssize_t>(format.width)});
    }();
    const void* data = frame.getData(plane);
    const size_t bytes = static_cast<size_t>(array.size()) * sizeof(T);
    if (data)
        std::memcpy(array.mutable_data(), data, bytes);
    else
        std::memset(array.mutable_data(), 0, bytes);
    return PlaneArray<T>(std::move(array));
}

std::string shapeText(py::ssize_t height, py::ssize_t width) {
    return "(" + std::to_string(height) + ", " + std::to_string(width) + ")";
}

// Copies `plane` into the caller's `out`, refused unless it is a writable,
// C-contiguous array of T of the plane's shape: nothing is converted or
// allocated, so the caller's array is the one filled.
template <typename T>
PlaneArray<T> fillPlane(KelvoraFrameBuffer& frame, FrameType plane, FrameType shape_of,
                        const py::object& out, const char* method) {
    if (!py::isinstance<py::array>(out))
        throw py::type_error(std::string(method) + ": out must be a numpy.ndarray, not " +
                             std::string(py::str(py::type::handle_of(out).attr("__name__"))));
    auto array = py::reinterpret_borrow<py::array>(out);
    FrameDataFormat format{};
    frame.getFormat(shape_of, format);
    const auto height = static_cast<py::ssize_t>(format.height);
    const auto width = static_cast<py::ssize_t>(format.width);
    const py::dtype want = py::dtype::of<T>();
    auto refuse = [&](const std::string& what) {
        throw py::value_error(std::string(method) + ": out " + what + "; it must be a writable, " +
                              "C-contiguous " + std::string(py::str(want)) + " array of shape " +
                              shapeText(height, width));
    };
    if (!array.dtype().equal(want) || array.dtype().byteorder() == '>')
        refuse("has dtype " + std::string(py::str(array.dtype())));
    if (array.ndim() != 2 || array.shape(0) != height || array.shape(1) != width) {
        std::string shape = "(";
        for (py::ssize_t i = 0; i < array.ndim(); ++i)
            shape += (i ? ", " : "") + std::to_string(array.shape(i));
        refuse("has shape " + shape + (array.ndim() == 1 ? ",)" : ")"));
    }
    if (!(array.flags() & py::array::c_style)) refuse("is not C-contiguous");
    if (!array.writeable()) refuse("is read-only");
    const void* data = frame.getData(plane);
    const size_t bytes = static_cast<size_t>(height * width) * sizeof(T);
    if (data && bytes) std::memcpy(array.mutable_data(), data, bytes);
    return PlaneArray<T>(py::reinterpret_borrow<py::array_t<T>>(out));
}

// A copy, or the caller's array filled.
template <typename T>
PlaneArray<T> plane(KelvoraFrameBuffer& frame, FrameType plane, FrameType shape_of,
                    const py::object& out, const char* method) {
    if (out.is_none()) return copyPlane<T>(frame, plane, shape_of);
    return fillPlane<T>(frame, plane, shape_of, out, method);
}

// A read-only (height, width) view onto `plane`, without a copy; its base
// keeps the memory (plane_views.hpp), the camera object and `owner` alive.
template <typename T>
PlaneArray<T> viewPlane(KelvoraFrameBuffer& frame, FrameType plane, FrameType shape_of,
                        py::object owner) {
    static const py::detail::type_info* camera_type =
        py::detail::get_type_info(typeid(KelvoraTOFCamera));
    const KelvoraTOFCamera* camera = lentFrames().lender(&frame);
    py::handle camera_object = py::detail::get_object_handle(camera, camera_type);
    if (!camera_object) throwStale("view");
    FrameDataFormat format{};
    frame.getFormat(shape_of, format);
    const auto height = static_cast<py::ssize_t>(format.height);
    const auto width = static_cast<py::ssize_t>(format.width);
    auto* data = static_cast<T*>(frame.getData(plane));
    py::array_t<T> array(
        {height, width},
        {width * static_cast<py::ssize_t>(sizeof(T)), static_cast<py::ssize_t>(sizeof(T))}, data,
        planeViews().anchor(camera_object, camera, &frame, std::move(owner)));
    py::detail::array_proxy(array.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return PlaneArray<T>(std::move(array));
}

FrameDataFormat formatOf(KelvoraFrameBuffer& frame, FrameType plane) {
    FrameDataFormat format{};
    frame.getFormat(plane, format);
    return format;
}

// (timestamp, width, height) of a held frame, for kelvora's FrameView: a
// tuple, where a KelvoraFormat is one more instance to register and free on
// every frame the reader takes.
py::tuple stampOf(KelvoraFrameBuffer& frame, FrameType plane) {
    const FrameDataFormat format = formatOf(frame, plane);
    return py::make_tuple(format.timestamp, format.width, format.height);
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

// The out= keyword, in every accessor's docstring.
#define OUT_DOC                                                                                \
    " With out=, a writable, C-contiguous array of that dtype and shape, the plane is copied " \
    "into it and it is returned (nothing is allocated); ValueError for an array of another "   \
    "dtype, shape or layout or a read-only one, TypeError for an out that is no NumPy array."

// The view methods, used by kelvora's FrameView.
#define VIEW_DOC                                                                               \
    "It shows the frame's own buffer while the frame is held; once the frame is released the " \
    "camera refills the buffer and the view's contents change (its memory stays allocated as " \
    "long as the view lives). The view also keeps owner alive, when one is given. Raises "     \
    "RuntimeError, like the copying accessor, when the frame is no longer valid."

void bindFrames(py::module_& m) {
    py::class_<KelvoraFrameBuffer, Lent<KelvoraFrameBuffer>>(m, "KelvoraFrame");

    py::class_<RawData, KelvoraFrameBuffer, Lent<RawData>>(m, "RawData")
        // Takes the base class, so RawData.getRawData(other_frame) is possible
        // and must be refused rather than read through a missing plane.
        .def(
            "getRawData",
            [](KelvoraFrameBuffer& self, const OutArray<int16_t>& out) {
                return plane<int16_t>(readableRaw(self), FrameType::RAW, FrameType::RAW, out,
                                      "getRawData");
            },
            "Get raw data from the frame\n\n"
            "A new int16 array of shape (height, width): the sensor frames of one capture, "
            "stacked, in sensor counts. Raises RuntimeError when the frame was released, its "
            "camera started a new stream or was destroyed; TypeError for a frame that is no "
            "RawData." OUT_DOC,
            py::kw_only(), py::arg("out") = py::none())
        .def(
            "_rawView",
            [](KelvoraFrameBuffer& self, py::object owner) {
                return viewPlane<int16_t>(readableRaw(self), FrameType::RAW, FrameType::RAW,
                                          std::move(owner));
            },
            "The raw plane as a read-only view, without a copy. " VIEW_DOC,
            py::arg("owner") = py::none())
        .def(
            "getFrameFormat",
            [](RawData& self) {
                return formatOf(readable<RawData>(self, "getFrameFormat"), FrameType::RAW);
            },
            "Get the information of this frame\n\n"
            "A new KelvoraFormat: width and height in samples, the plane type, and timestamp, "
            "the capture time in ms. Raises RuntimeError when the frame is no longer valid.")
        .def(
            "_stamp",
            [](RawData& self) {
                return stampOf(readable<RawData>(self, "_stamp"), FrameType::RAW);
            },
            "(timestamp, width, height) of getFrameFormat(), as a tuple. Raises RuntimeError "
            "when the frame is no longer valid.")
        .def("__repr__", [](RawData& self) { return frameRepr(self, "RawData", FrameType::RAW); });

    py::class_<DepthData, KelvoraFrameBuffer, Lent<DepthData>>(m, "DepthData")
        .def(
            "getDepthData",
            [](DepthData& self, const OutArray<float>& out) {
                return plane<float>(readable<DepthData>(self, "getDepthData"), FrameType::DEPTH,
                                    FrameType::DEPTH, out, "getDepthData");
            },
            "Get depth data from the frame\n\n"
            "A new float32 array of shape (height, width): depth in millimetres on the 240 x 180 "
            "sensor. Raises RuntimeError when the frame was released, its camera started a new "
            "stream or was destroyed." OUT_DOC,
            py::kw_only(), py::arg("out") = py::none())
        .def(
            "getConfidenceData",
            [](DepthData& self, const OutArray<float>& out) {
                return plane<float>(readable<DepthData>(self, "getConfidenceData"),
                                    FrameType::CONFIDENCE, FrameType::DEPTH, out,
                                    "getConfidenceData");
            },
            "Get confidence data from the frame\n\n"
            "A new float32 array of shape (height, width) of the depth plane's size. Raises "
            "RuntimeError when the frame was released, its camera started a new stream or was "
            "destroyed." OUT_DOC,
            py::kw_only(), py::arg("out") = py::none())
        .def(
            "getAmplitudeData",
            [](DepthData& self, const OutArray<float>& out) {
                return plane<float>(readable<DepthData>(self, "getAmplitudeData"),
                                    FrameType::AMPLITUDE, FrameType::DEPTH, out,
                                    "getAmplitudeData");
            },
            "Get amplitude data from the frame\n\n"
            "A new float32 array of shape (height, width) of the depth plane's size. Raises "
            "RuntimeError when the frame was released, its camera started a new stream or was "
            "destroyed." OUT_DOC,
            py::kw_only(), py::arg("out") = py::none())
        .def(
            "_depthView",
            [](DepthData& self, py::object owner) {
                return viewPlane<float>(readable<DepthData>(self, "_depthView"), FrameType::DEPTH,
                                        FrameType::DEPTH, std::move(owner));
            },
            "The depth plane (mm) as a read-only view, without a copy. " VIEW_DOC,
            py::arg("owner") = py::none())
        .def(
            "_amplitudeView",
            [](DepthData& self, py::object owner) {
                return viewPlane<float>(readable<DepthData>(self, "_amplitudeView"),
                                        FrameType::AMPLITUDE, FrameType::DEPTH, std::move(owner));
            },
            "The amplitude plane as a read-only view, without a copy. " VIEW_DOC,
            py::arg("owner") = py::none())
        .def(
            "_confidenceView",
            [](DepthData& self, py::object owner) {
                return viewPlane<float>(readable<DepthData>(self, "_confidenceView"),
                                        FrameType::CONFIDENCE, FrameType::DEPTH, std::move(owner));
            },
            "The confidence plane as a read-only view, without a copy. " VIEW_DOC,
            py::arg("owner") = py::none())
        .def(
            "getFrameFormat",
            [](DepthData& self) {
                return formatOf(readable<DepthData>(self, "getFrameFormat"), FrameType::DEPTH);
            },
            "Get the information of this frame\n\n"
            "A new KelvoraFormat: width and height in samples, the plane type, and timestamp, "
            "the capture time in ms. Raises RuntimeError when the frame is no longer valid.")
        .def(
            "_stamp",
            [](DepthData& self) {
                return stampOf(readable<DepthData>(self, "_stamp"), FrameType::DEPTH);
            },
            "(timestamp, width, height) of getFrameFormat(), as a tuple. Raises RuntimeError "
            "when the frame is no longer valid.")
        .def("__repr__",
             [](DepthData& self) { return frameRepr(self, "DepthData", FrameType::DEPTH); });
}

}  // namespace Kelvora
