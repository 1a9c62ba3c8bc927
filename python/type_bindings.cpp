// The library's enumerations and its two value records.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "KelvoraTOFCamera.hpp"
#include "bindings.hpp"

namespace py = pybind11;

namespace Kelvora {

namespace {

// Members of a plain enumeration compare by value with whatever an int
// compares equal to: ints and the members of either plain enumeration, but
// not the members of a scoped one, which refuse everything but their own
// kind. pybind11's own operators try the member's integer type first, which
// for the unsigned TOFDeviceType refuses a TOFErrorCode member and makes
// `a == b` differ from `b == a`.
template <typename Enum>
void compareByValue(py::enum_<Enum>& e) {
    e.attr("__eq__") = py::cpp_function(
        [](const py::object& self, const py::object& other) {
            return !other.is_none() && py::int_(self).equal(other);
        },
        py::name("__eq__"), py::is_method(e), py::arg("other"), py::pos_only());
    e.attr("__ne__") = py::cpp_function(
        [](const py::object& self, const py::object& other) {
            return other.is_none() || !py::int_(self).equal(other);
        },
        py::name("__ne__"), py::is_method(e), py::arg("other"), py::pos_only());
}

// TOFControl(n) of a number that names no control raises ValueError, as a
// Python enumeration does; pybind11 would make a member of any int. Values
// in `unnamed` are controls without a member.
template <typename Enum>
void refuseUnknownValues(py::enum_<Enum>& e, std::vector<int> unnamed) {
    const py::object init = e.attr("__init__");
    const py::object members = e.attr("__members__");
    e.attr("__init__") = py::cpp_function(
        [init, members, unnamed](const py::object& self, const py::int_& value) {
            const int v = value.cast<int>();
            bool known = std::find(unnamed.begin(), unnamed.end(), v) != unnamed.end();
            for (const auto& item : py::reinterpret_borrow<py::dict>(members))
                known = known ||
                        py::int_(py::reinterpret_borrow<py::object>(item.second)).cast<int>() == v;
            if (!known)
                throw py::value_error(
                    std::to_string(v) + " is not a valid " +
                    py::str(self.get_type().attr("__name__")).cast<std::string>());
            init(self, value);
        },
        py::name("__init__"), py::is_method(e), py::arg("value"));
}

// The request names of unpickled statistics: StreamStats points at a name
// that outlives it, as the library's own names do.
const char* internedRequestName(const std::string& name) {
    static std::set<std::string> names;
    return names.insert(name).first->c_str();
}

// The TOFOutput member's name, or its number for a value without one.
std::string outputName(FrameType type) {
    switch (type) {
        case FrameType::RAW: return "RAW";
        case FrameType::DEPTH: return "DEPTH";
        case FrameType::CONFIDENCE: return "CONFIDENCE";
        case FrameType::CACHE: return "CACHE";
        default: return "TOFOutput(" + std::to_string(static_cast<int>(type)) + ")";
    }
}

}  // namespace

void bindEnums(py::module_& m) {
    // Plain C++ enumerations (DeviceType, TofErrorCode) compare with integers;
    // scoped ones only with members of their own enum.
    py::enum_<DeviceType> device_type(m, "TOFDeviceType");
    device_type.value("VGA", VGA).value("HQVGA", HQVGA);
    compareByValue(device_type);

    // AMPLITUDE (3) has no member: it selects a plane, it is no output type.
    py::enum_<FrameType>(m, "TOFOutput")
        .value("RAW", FrameType::RAW)
        .value("DEPTH", FrameType::DEPTH)
        .value("CONFIDENCE", FrameType::CONFIDENCE)
        .value("CACHE", FrameType::CACHE);

    py::enum_<Connection>(m, "TOFConnect")
        .value("CSI", Connection::CSI)
        .value("USB", Connection::USB);

    // AUTO_FRAME_RATE (9) has no member; TOFControl(9) reaches it.
    py::enum_<CameraCtrl> control(m, "TOFControl");
    control.value("RANGE", CameraCtrl::RANGE)
        .value("FMT_WIDTH", CameraCtrl::FMT_WIDTH)
        .value("FMT_HEIGHT", CameraCtrl::FMT_HEIGHT)
        .value("MODE", CameraCtrl::MODE)
        .value("FRAME_MODE", CameraCtrl::FRAME_MODE)
        .value("EXPOSURE", CameraCtrl::EXPOSURE)
        .value("FRAME_RATE", CameraCtrl::FRAME_RATE)
        .value("SKIP_FRAME", CameraCtrl::SKIP_FRAME)
        .value("SKIP_FRAME_LOOP", CameraCtrl::SKIP_FRAME_LOOP)
        .value("CONFIG_DIR_EXT", CameraCtrl::CONFIG_DIR_EXT);
    refuseUnknownValues(control, {static_cast<int>(CameraCtrl::AUTO_FRAME_RATE)});

    py::enum_<TofWorkMode>(m, "TofWorkMode")
        .value("SINGLE_FREQ", TofWorkMode::SINGLE_FREQ)
        .value("DOUBLE_FREQ", TofWorkMode::DOUBLE_FREQ)
        .value("TRIPLE_FREQ", TofWorkMode::TRIPLE_FREQ)
        .value("QUAD_FREQ", TofWorkMode::QUAD_FREQ)
        .value("DISTANCE", TofWorkMode::DISTANCE)
        .value("HDR", TofWorkMode::HDR)
        .value("AE", TofWorkMode::AE)
        .value("BG_OUTDOOR", TofWorkMode::BG_OUTDOOR)
        .value("GRAY_ONLY", TofWorkMode::GRAY_ONLY)
        .value("CUSTOM1", TofWorkMode::CUSTOM1)
        .value("CUSTOM2", TofWorkMode::CUSTOM2)
        .value("CUSTOM3", TofWorkMode::CUSTOM3)
        .def("__int__", [](TofWorkMode mode) { return static_cast<int>(mode); });

    using FM = TofFrameWorkMode;
    py::enum_<FM>(m, "TofFrameWorkMode")
        .value("SINGLE_FREQ_2PHASE", FM::SINGLE_FREQ_2PHASE)
        .value("SINGLE_FREQ_4PHASE", FM::SINGLE_FREQ_4PHASE)
        .value("SINGLE_FREQ_4PHASE_GRAY", FM::SINGLE_FREQ_4PHASE_GRAY)
        .value("SINGLE_FREQ_4PHASE_BG", FM::SINGLE_FREQ_4PHASE_BG)
        .value("SINGLE_FREQ_4PHASE_4BG", FM::SINGLE_FREQ_4PHASE_4BG)
        .value("SINGLE_FREQ_4PHASE_GRAY_5BG", FM::SINGLE_FREQ_4PHASE_GRAY_5BG)
        .value("SINGLE_FREQ_GRAY_BG_4PHASE_GRAY_BG", FM::SINGLE_FREQ_GRAY_BG_4PHASE_GRAY_BG)
        .value("SINGLE_FREQ_GRAY_BG_4PHASE_BG", FM::SINGLE_FREQ_GRAY_BG_4PHASE_BG)
        .value("SINGLE_FREQ_BG_GRAY_BG_4PHASE", FM::SINGLE_FREQ_BG_GRAY_BG_4PHASE)
        .value("SINGLE_FREQ_BG_4PHASE_BG_GRAY", FM::SINGLE_FREQ_BG_4PHASE_BG_GRAY)
        .value("DOUBLE_FREQ_4PHASE", FM::DOUBLE_FREQ_4PHASE)
        .value("DOUBLE_FREQ_4PHASE_GRAY_4PHASE_BG", FM::DOUBLE_FREQ_4PHASE_GRAY_4PHASE_BG)
        .value("DOUBLE_FREQ_4PHASE_4BG", FM::DOUBLE_FREQ_4PHASE_4BG)
        .value("DOUBLE_FREQ_4PHASE_GRAY_5BG", FM::DOUBLE_FREQ_4PHASE_GRAY_5BG)
        .value("TRIPLE_FREQ_4PHASE", FM::TRIPLE_FREQ_4PHASE)
        .value("TRIPLE_FREQ_4PHASE_GRAY_4PHASE_GRAY_4PHASE_BG",
               FM::TRIPLE_FREQ_4PHASE_GRAY_4PHASE_GRAY_4PHASE_BG)
        .value("QUAD_FREQ_4PHASE", FM::QUAD_FREQ_4PHASE)
        .value("QUAD_FREQ_4PHASE_GRAY_4PHASE_BG_4PHASE_GRAY_4PHASE_BG",
               FM::QUAD_FREQ_4PHASE_GRAY_4PHASE_BG_4PHASE_GRAY_4PHASE_BG)
        .value("BG_OUTDOOR", FM::BG_OUTDOOR)
        .value("GRAY_ONLY", FM::GRAY_ONLY)
        .value("CUSTOM", FM::CUSTOM)
        .def("__int__", [](FM mode) { return static_cast<int>(mode); });

    py::enum_<TofErrorCode> error_code(m, "TOFErrorCode");
    error_code.value("KelvoraSuccess", KelvoraSuccess)
        .value("KelvoraInvalidParameter", KelvoraInvalidParameter)
        .value("KelvoraNoCache", KelvoraNoCache)
        .value("KelvoraUnkownDevice", KelvoraUnkownDevice)
        .value("KelvoraNotImplemented", KelvoraNotImplemented)
        .value("KelvoraSkipFrame", KelvoraSkipFrame)
        .value("KelvoraSystemError", KelvoraSystemError)
        .value("KelvoraUnkownError", KelvoraUnkownError);
    compareByValue(error_code);
    error_code.def("str", [](TofErrorCode code) { return std::string(to_str(code)); });
}

// For pickle protocols 0 and 1, Python's fallback reduction calls the
// pybind11 base type on the object, and that aborts the process. Reducing as
// protocol 2 does instead pickles an enum member through its __getstate__
// and __setstate__, and refuses the other classes with TypeError, at every
// protocol.
void pickleAsProtocol2(py::module_& m) {
    const py::object module_name = m.attr("__name__");
    for (auto item : m.attr("__dict__").cast<py::dict>()) {
        py::handle cls = item.second;
        // Only the module's own classes.
        if (!PyType_Check(cls.ptr()) || !module_name.equal(cls.attr("__module__"))) continue;
        cls.attr("__reduce_ex__") = py::cpp_function(
            [](py::handle self, int protocol) {
                py::handle object_type(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
                return object_type.attr("__reduce_ex__")(self, std::max(protocol, 2));
            },
            py::name("__reduce_ex__"), py::is_method(cls), py::arg("protocol"), py::pos_only());
    }
}

void bindRecords(py::module_& m) {
    // No constructor: instances come only from the camera and its frames.
    py::class_<FrameDataFormat>(m, "KelvoraFormat")
        .def_readwrite("width", &FrameDataFormat::width)
        .def_readwrite("height", &FrameDataFormat::height)
        .def_readwrite("timestamp", &FrameDataFormat::timestamp)
        .def_readwrite("type", &FrameDataFormat::type)
        .def("__repr__", [](const FrameDataFormat& f) {
            return "<KelvoraFormat " + std::to_string(f.width) + "x" + std::to_string(f.height) +
                   " " + outputName(f.type) + " timestamp=" + std::to_string(f.timestamp) + " ms>";
        });

    py::class_<CameraInfo>(m, "KelvoraInfo")
        .def_readwrite("index", &CameraInfo::index)
        .def_readwrite("connect", &CameraInfo::connect)
        .def_readwrite("device_type", &CameraInfo::device_type)
        .def_readwrite("type", &CameraInfo::type)
        .def_readwrite("width", &CameraInfo::width)
        .def_readwrite("height", &CameraInfo::height)
        .def_readwrite("bit_width", &CameraInfo::bit_width)
        .def_readwrite("bpp", &CameraInfo::bpp)
        .def("__repr__", [](const CameraInfo& i) {
            return std::string("<KelvoraInfo ") + (i.connect == Connection::USB ? "USB" : "CSI") +
                   " index " + std::to_string(i.index) + " " +
                   (i.device_type == HQVGA ? "HQVGA" : "VGA") + " " + outputName(i.type) + " " +
                   std::to_string(i.width) + "x" + std::to_string(i.height) + " bit_width " +
                   std::to_string(i.bit_width) + " bpp " + std::to_string(i.bpp) + ">";
        });

    // What happened to a stream's frames (KelvoraCamera.getStreamStats).
    py::class_<StreamStats>(m, "KelvoraStreamStats")
        .def_readonly("captures_delivered", &StreamStats::captures_delivered)
        .def_readonly("frames_skipped", &StreamStats::frames_skipped)
        .def_readonly("gap_restarts", &StreamStats::gap_restarts)
        .def_readonly("error_buffers", &StreamStats::error_buffers)
        .def_readonly("short_buffers", &StreamStats::short_buffers)
        .def_readonly("captures_dropped", &StreamStats::captures_dropped)
        .def_readonly("failed_reads", &StreamStats::failed_reads)
        .def_readonly("read_timeouts", &StreamStats::read_timeouts)
        .def_readonly("stream_restarts", &StreamStats::stream_restarts)
        .def_readonly("frames_read", &StreamStats::frames_read)
        .def_readonly("last_error", &StreamStats::last_error)
        .def_readonly("device_gone", &StreamStats::device_gone)
        .def_property_readonly(
            "last_request",
            [](const StreamStats& s) { return std::string(s.last_request ? s.last_request : ""); })
        // Picklable, so that a Frame carrying its statistics passes through a
        // multiprocessing queue.
        .def(py::pickle(
            [](const StreamStats& s) {
                return py::make_tuple(s.captures_delivered, s.frames_skipped, s.gap_restarts,
                                      s.error_buffers, s.short_buffers, s.captures_dropped,
                                      s.failed_reads, s.read_timeouts, s.stream_restarts,
                                      s.frames_read, s.last_error,
                                      std::string(s.last_request ? s.last_request : ""));
            },
            [](const py::tuple& t) {
                if (t.size() != 12) throw py::value_error("not a pickled KelvoraStreamStats");
                StreamStats s{};
                uint64_t* counts[] = {&s.captures_delivered, &s.frames_skipped, &s.gap_restarts,
                                      &s.error_buffers,      &s.short_buffers,  &s.captures_dropped,
                                      &s.failed_reads,       &s.read_timeouts,  &s.stream_restarts,
                                      &s.frames_read};
                for (size_t i = 0; i < 10; ++i) *counts[i] = t[i].cast<uint64_t>();
                s.last_error = t[10].cast<int32_t>();
                s.last_request = internedRequestName(t[11].cast<std::string>());
                return s;
            }))
        .def("__repr__", [](const StreamStats& s) {
            return "KelvoraStreamStats(captures_delivered=" + std::to_string(s.captures_delivered) +
                   ", frames_skipped=" + std::to_string(s.frames_skipped) +
                   ", gap_restarts=" + std::to_string(s.gap_restarts) +
                   ", error_buffers=" + std::to_string(s.error_buffers) +
                   ", short_buffers=" + std::to_string(s.short_buffers) +
                   ", captures_dropped=" + std::to_string(s.captures_dropped) +
                   ", failed_reads=" + std::to_string(s.failed_reads) +
                   ", read_timeouts=" + std::to_string(s.read_timeouts) +
                   ", stream_restarts=" + std::to_string(s.stream_restarts) +
                   ", frames_read=" + std::to_string(s.frames_read) +
                   ", last_error=" + std::to_string(s.last_error) + ", last_request='" +
                   (s.last_request ? s.last_request : "") +
                   "', device_gone=" + (s.device_gone ? "True" : "False") + ")";
        });
}

}  // namespace Kelvora
