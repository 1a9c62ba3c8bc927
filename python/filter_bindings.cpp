// The depth filters on NumPy arrays, their parameters, and the virtual
// camera's ground truth. Filtering works in place on the caller's arrays, so
// an array of another dtype or layout is refused rather than copied.
#include <pybind11/numpy.h>

#include <sstream>
#include <string>

#include "KelvoraDepthFilters.hpp"
#include "bindings.hpp"

namespace py = pybind11;

namespace Kelvora {

namespace {

// The array's float32 samples when it is a C-contiguous height x width
// float32 array (writable when `write`); otherwise raises.
float* planeOf(const py::array& a, const char* name, uint32_t width, uint32_t height, bool write) {
    // This compares dtype objects, not descriptions. NumPy keeps one object for native float32, so
    // float64 and byte-swapped float32 both fail. It is the only check here that raises TypeError;
    // the later ones raise ValueError.
    if (!a.dtype().is(py::dtype::of<float>()))
        throw py::type_error(std::string(name) + " must be a float32 array, not " +
                             std::string(py::str(a.dtype())));
    // NumPy counts rows first, so a runner of width 240 and height 180 needs shape (180, 240), and
    // the transposed (240, 180) is refused. The ndim test comes first because shape(1) does not
    // exist on a one-dimensional array.
    if (a.ndim() != 2 || a.shape(0) != static_cast<py::ssize_t>(height) ||
        a.shape(1) != static_cast<py::ssize_t>(width))
        throw py::value_error(std::string(name) + " must have shape (" + std::to_string(height) +
                              ", " + std::to_string(width) + ")");
    // The filters get a bare pointer without strides. A slice such as every second column has the
    // right dtype and can have the right shape, yet its samples are not adjacent in memory.
    if (!(a.flags() & py::array::c_style))
        throw py::value_error(std::string(name) + " must be C-contiguous");
    // Asked only of planes that are rewritten, so a read-only amplitude array is accepted.
    if (write && !a.writeable()) throw py::value_error(std::string(name) + " must be writable");
    // The const_cast serves both uses: for a written plane the check above has passed, and for a
    // read-only one the caller stores the result as const float*. The pointer does not keep the
    // array alive.
    return static_cast<float*>(const_cast<void*>(a.data()));
}

bool applyFilter(DepthFilterRunner& run, const py::array& depth, const py::object& amplitude,
                 const py::object& confidence) {
    // The runner's size is the reference for all planes, not the depth array's, because one runner
    // serves frames of one size. Every refusal below comes before apply() runs, so a refused call
    // leaves the arrays unchanged.
    const uint32_t w = run.width(), h = run.height();
    float* d = planeOf(depth, "depth", w, h, true);
    const float* a = amplitude.is_none()
                         ? nullptr
                         : planeOf(amplitude.cast<py::array>(), "amplitude", w, h, false);
    float* c = confidence.is_none()
                   ? nullptr
                   : planeOf(confidence.cast<py::array>(), "confidence", w, h, true);
    // Depends on enabled alone: with the threshold on, amplitude is required even if min_amplitude
    // is 0.
    if (run.chain().threshold.enabled && !a)
        throw py::value_error("the threshold filter needs the amplitude plane");
    // Confidence is needed only for a positive bound: min_confidence 0 works with None, while 0.5
    // with None raises.
    if (run.chain().threshold.enabled && run.chain().threshold.min_confidence > 0.0f && !c)
        throw py::value_error("the threshold filter's min_confidence needs the confidence plane");
    // Comes after the last check, since planeOf uses Python objects to test arrays and word its
    // errors. From here only raw pointers are used, and other Python threads can run while the
    // frame is filtered.
    py::gil_scoped_release unlocked;
    return run.apply(d, a, c);
}

py::tuple groundTruth(const std::string& text, uint32_t width, uint32_t height,
                      uint64_t measurement) {
    // Shared by the three library calls below; whichever fails leaves its reason here for the
    // ValueError. The size lookup needs both sizes to be 0: with 320 x 0 it is skipped, and the 0
    // goes on to the check as given.
    std::string error;
    // A size of 0 x 0: the full frame of the sensor the text names.
    if (width == 0 && height == 0 && !virtualSensorFrame(text.c_str(), &width, &height, &error))
        throw py::value_error(error);
    // Checked before the planes are made, so a size out of range is refused
    // with its reason rather than met as an allocation failure.
    if (!virtualGroundTruth(text.c_str(), width, height, nullptr, nullptr, &error, measurement))
        throw py::value_error(error);
    // The shape is (height, width), the reverse of the order in the library calls. The new arrays
    // hold unset memory until the second virtualGroundTruth call fills them.
    py::array_t<float> distance({height, width});
    py::array_t<bool> mixed({height, width});
    // Same arguments as the check above, now with real planes. NumPy's bool takes one byte per
    // element, so the flags can be written straight into the array as uint8_t, without a
    // conversion pass.
    if (!virtualGroundTruth(text.c_str(), width, height, distance.mutable_data(),
                            reinterpret_cast<uint8_t*>(mixed.mutable_data()), &error, measurement))
        throw py::value_error(error);
    return py::make_tuple(distance, mixed);
}

// Works for any filter type with an enabled member. fields is appended as it is, so it must be
// empty or start with a comma, as number() makes it: "SpatialFilter(enabled=True, ratio=0.05)".
// The flag is spelled the Python way instead of the stream's 1 or 0.
template <typename T>
std::string fieldsRepr(const char* name, const T& filter, const std::string& fields) {
    std::ostringstream s;
    s << name << "(enabled=" << (filter.enabled ? "True" : "False") << fields << ")";
    return s.str();
}

std::string number(const char* key, double v) {
    std::ostringstream s;
    s << ", " << key << "=" << v;
    return s.str();
}

}  // namespace

// The order of registration matters: pybind11 writes a signature when def runs, and a class not
// yet registered would appear under its C++ name. So the filters come before the chain that holds
// them, and the chain before the runner that takes it.
void bindFilters(py::module_& m) {
    // Assigning a field checks only that the value converts to the member's type. Ranges are
    // tested later, by DepthFilterChain.check() or when a DepthFilter is built.
    py::class_<ThresholdFilter>(m, "ThresholdFilter",
                                "Rejects pixels whose amplitude is below min_amplitude, whose "
                                "confidence is below min_confidence or whose depth lies outside "
                                "[min_depth_mm, max_depth_mm] (0: no bound).")
        .def(py::init<>())
        .def_readwrite("enabled", &ThresholdFilter::enabled)
        .def_readwrite("min_amplitude", &ThresholdFilter::min_amplitude)
        .def_readwrite("min_depth_mm", &ThresholdFilter::min_depth_mm)
        .def_readwrite("max_depth_mm", &ThresholdFilter::max_depth_mm)
        .def_readwrite("min_confidence", &ThresholdFilter::min_confidence)
        .def("__repr__", [](const ThresholdFilter& f) {
            // The fields are listed by hand, so a new parameter needs a line here as well as its
            // own def_readwrite.
            return fieldsRepr("ThresholdFilter", f,
                              number("min_amplitude", f.min_amplitude) +
                                  number("min_depth_mm", f.min_depth_mm) +
                                  number("max_depth_mm", f.max_depth_mm) +
                                  number("min_confidence", f.min_confidence));
        });
    py::class_<FlyingPixelFilter>(m, "FlyingPixelFilter",
                                  "Rejects flying pixels: on some line through the pixel both "
                                  "neighbours differ from it by more than ratio x its depth.")
        .def(py::init<>())
        .def_readwrite("enabled", &FlyingPixelFilter::enabled)
        .def_readwrite("ratio", &FlyingPixelFilter::ratio)
        .def("__repr__", [](const FlyingPixelFilter& f) {
            return fieldsRepr("FlyingPixelFilter", f, number("ratio", f.ratio));
        });
    py::class_<SpatialFilter>(m, "SpatialFilter",
                              "Edge-preserving smoothing: each valid pixel becomes the mean of "
                              "the valid pixels of its 3 x 3 neighbourhood within ratio x its "
                              "depth.")
        .def(py::init<>())
        .def_readwrite("enabled", &SpatialFilter::enabled)
        .def_readwrite("ratio", &SpatialFilter::ratio)
        .def("__repr__", [](const SpatialFilter& f) {
            return fieldsRepr("SpatialFilter", f, number("ratio", f.ratio));
        });
    py::class_<TemporalFilter>(m, "TemporalFilter",
                               "Per-pixel smoothing over frames (weight alpha for the new "
                               "frame; a jump beyond ratio x the smoothed depth restarts); an "
                               "invalid pixel keeps its depth for up to persistence frames.")
        .def(py::init<>())
        .def_readwrite("enabled", &TemporalFilter::enabled)
        .def_readwrite("alpha", &TemporalFilter::alpha)
        .def_readwrite("ratio", &TemporalFilter::ratio)
        .def_readwrite("persistence", &TemporalFilter::persistence)
        .def("__repr__", [](const TemporalFilter& f) {
            // persistence passes through the same double formatter, and a whole number prints
            // without a decimal point: 3 gives "persistence=3".
            return fieldsRepr("TemporalFilter", f,
                              number("alpha", f.alpha) + number("ratio", f.ratio) +
                                  number("persistence", f.persistence));
        });
    py::class_<HoleFillFilter>(m, "HoleFillFilter",
                               "Fills an invalid pixel with the farthest valid depth of its four "
                               "neighbours.")
        .def(py::init<>())
        .def_readwrite("enabled", &HoleFillFilter::enabled)
        .def("__repr__",
             [](const HoleFillFilter& f) { return fieldsRepr("HoleFillFilter", f, ""); });
    // Reading a filter member returns a reference into the chain, so chain.threshold.enabled =
    // True changes the chain itself. Assigning a whole filter copies its values in, and later
    // changes to the assigned object do not reach the chain.
    py::class_<DepthFilterChain>(m, "DepthFilterChain",
                                 "The depth filters, run in the order threshold, temporal, "
                                 "flying, spatial, fill; each off until enabled.")
        .def(py::init<>())
        .def_static("defaults", &DepthFilterChain::defaults,
                    "Threshold, temporal and flying on; spatial and fill off.")
        .def_readwrite("threshold", &DepthFilterChain::threshold)
        .def_readwrite("flying", &DepthFilterChain::flying)
        .def_readwrite("spatial", &DepthFilterChain::spatial)
        .def_readwrite("temporal", &DepthFilterChain::temporal)
        .def_readwrite("fill", &DepthFilterChain::fill)
        .def("any", &DepthFilterChain::any, "Whether any filter is enabled.")
        .def(
            "check",
            [](const DepthFilterChain& c) {
                std::string error;
                // The same test the DepthFilter constructor makes, offered alone so that a chain
                // can be checked before a frame size is known.
                if (!validDepthFilterChain(c, &error)) throw py::value_error(error);
            },
            "Raises ValueError naming the first parameter outside its range.")
        .def("__repr__", [](const DepthFilterChain& c) {
            // Each part is cast to a Python object so that its own __repr__ is used. The parts
            // appear in the order of the properties above, which is not the order in which the
            // filters run.
            return "DepthFilterChain(" + std::string(py::repr(py::cast(c.threshold))) + ", " +
                   std::string(py::repr(py::cast(c.flying))) + ", " +
                   std::string(py::repr(py::cast(c.spatial))) + ", " +
                   std::string(py::repr(py::cast(c.temporal))) + ", " +
                   std::string(py::repr(py::cast(c.fill))) + ")";
        });
    py::class_<DepthFilterRunner>(m, "DepthFilter",
                                  "A filter chain for the frames of one stream, all width x "
                                  "height: the temporal filter keeps its history between frames.")
        .def(py::init([](const DepthFilterChain& chain, uint32_t width, uint32_t height) {
                 std::string error;
                 if (!validDepthFilterChain(chain, &error)) throw py::value_error(error);
                 // Both ends are included: 1 and 65535 pass, 0 and 65536 raise ValueError. A
                 // negative number never gets here, as it does not convert to uint32_t and
                 // pybind11 raises TypeError. At the upper limit the pixel count is 4294836225,
                 // which still fits in 32 bits.
                 if (width < 1 || height < 1 || width > 65535 || height > 65535)
                     throw py::value_error("width and height must be 1 to 65535");
                 // The Python object takes ownership of this pointer and deletes the runner when
                 // it is collected.
                 return new DepthFilterRunner(chain, width, height);
             }),
             py::arg("chain"), py::arg("width"), py::arg("height"))
        .def("apply", &applyFilter, py::arg("depth"), py::arg("amplitude") = py::none(),
             py::arg("confidence") = py::none(),
             "Filters one frame in place: depth (float32, shape (height, width), millimetres, "
             "0 invalid) and confidence (optional) are rewritten; amplitude is read by the "
             "threshold. Rejected pixels get depth 0 and confidence 0. Returns True; raises "
             "TypeError or ValueError for arrays of another dtype, shape or layout.")
        .def("reset", &DepthFilterRunner::reset, "Forgets the temporal history.")
        .def_property_readonly("chain", &DepthFilterRunner::chain)
        .def_property_readonly("width", &DepthFilterRunner::width)
        .def_property_readonly("height", &DepthFilterRunner::height);
    // With the size defaults of 0, a call such as virtualGroundTruth(text, measurement=30) asks
    // for the full frame at a later measurement without naming a size.
    m.def("virtualGroundTruth", &groundTruth, py::arg("text"), py::arg("width") = 0,
          py::arg("height") = 0, py::arg("measurement") = 0,
          "The ground truth of the virtual camera that text names (a KELVORA_VIRTUAL_CAMERA "
          "value): (distance, mixed), the true radial distance of every pixel's centre ray in "
          "millimetres (float32) and whether each pixel is mixed (bool), shape (height, width) (0 "
          "x 0: "
          "the full frame of the sensor the text names), at "
          "the start of measurement `measurement` since stream-on (the box moves with motion=). "
          "Raises ValueError for a text the variable refuses or a replayed take.");
}

}  // namespace Kelvora
