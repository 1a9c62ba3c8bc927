// KelvoraCamera: each method converts its arguments, calls one camera
// operation and converts the result. The operations that can block for long
// (construction, which may index a replayed take, open, stop, close, and
// requestFrame while it waits) run without the interpreter lock, so other
// Python threads keep running; the capture thread never calls into the
// interpreter, so no wait can deadlock. start keeps the lock: it frees the
// frames of the previous stream, which another thread could be reading.
#include <pybind11/stl.h>  // std::optional: a path or None

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "KelvoraDepthFilters.hpp"
#include "KelvoraTOFCamera.hpp"
#include "bindings.hpp"
#include "lent_frames.hpp"
#include "plane_memory.hpp"
#include "plane_views.hpp"
#include "stream_epochs.hpp"

namespace py = pybind11;

namespace Kelvora {

namespace {

// The longest stretch a waiting requestFrame spends without the interpreter
// lock: between two slices it checks for signals, so Ctrl-C ends a wait
// within about this long.
constexpr int16_t kWaitSliceMs = 50;

// Destroying a camera frees its pool: its frame objects stop being readable.
struct CameraDeleter {
    void operator()(KelvoraTOFCamera* camera) const {
        lentFrames().forgetCamera(camera);
        streamEpochs().forget(camera);
        planeViews().streamEnded(camera);
        PlaneMemory::releaseCached();
        delete camera;
    }
};

// An object made with KelvoraCamera.__new__ and never initialised holds no
// camera: pybind11 hands its methods uninitialised memory as the camera.
// Every method refuses such an object. Only an initialised camera is in
// pybind11's instance registry, and the lookup compares the address alone.
KelvoraTOFCamera& initialised(KelvoraTOFCamera* camera) {
    static const py::detail::type_info* camera_type =
        py::detail::get_type_info(typeid(KelvoraTOFCamera));
    if (!camera || !py::detail::get_object_handle(camera, camera_type))
        throw py::type_error("KelvoraCamera object holds no camera: its __init__ was never called");
    return *camera;
}

// Binds a camera operation as a method that refuses an uninitialised object.
template <typename R, typename... Args>
auto method(R (KelvoraTOFCamera::*operation)(Args...)) {
    return [operation](KelvoraTOFCamera* self, Args... args) -> R {
        return (initialised(self).*operation)(args...);
    };
}
// Likewise, the operation running without the interpreter lock.
struct Unlocked {};
template <typename R, typename... Args>
auto method(R (KelvoraTOFCamera::*operation)(Args...), Unlocked) {
    return [operation](KelvoraTOFCamera* self, Args... args) -> R {
        KelvoraTOFCamera& camera = initialised(self);
        py::gil_scoped_release unlocked;
        return (camera.*operation)(args...);
    };
}
template <typename R, typename... Args>
auto method(R (KelvoraTOFCamera::*operation)(Args...) const) {
    return [operation](KelvoraTOFCamera* self, Args... args) -> R {
        return (initialised(self).*operation)(args...);
    };
}

// A start replaces the pool (when it succeeded, or failed only in launching
// the capture thread) and frees every buffer the camera lent before; a
// requestFrame waiting in another thread must not hand out a frame it
// claimed from the old pool.
TofErrorCode startStream(KelvoraTOFCamera* self, FrameType type) {
    KelvoraTOFCamera& camera = initialised(self);
    streamEpochs().poolReplaced(&camera);
    planeViews().poolEnding(&camera);
    TofErrorCode rc;
    try {
        rc = camera.start(type);
    } catch (...) {
        lentFrames().forgetCamera(&camera);
        throw;
    }
    if (rc == KelvoraSuccess) {
        lentFrames().forgetCamera(&camera);
        planeViews().streamStarted(&camera);
    }
    return rc;
}

// After a stop or close, returned or thrown, no capture thread runs, and
// the plane cache gives back what only a running stream would reuse.
struct StreamEndedOnExit {
    const KelvoraTOFCamera* camera;
    ~StreamEndedOnExit() {
        planeViews().streamEnded(camera);
        PlaneMemory::releaseCached();
    }
};

TofErrorCode stopStream(KelvoraTOFCamera* self) {
    KelvoraTOFCamera& camera = initialised(self);
    streamEpochs().streamEnded(&camera);
    StreamEndedOnExit ended{&camera};
    try {
        // Joining the capture thread can take a measurement's time: other
        // Python threads run meanwhile.
        py::gil_scoped_release unlocked;
        return camera.stop();
    } catch (const std::system_error& e) {
        // The library's exception says only "Invalid argument"; the
        // RuntimeError says what was wrong.
        throw std::runtime_error(std::string("stop: no stream runs (") + e.what() + ")");
    }
}

TofErrorCode closeCamera(KelvoraTOFCamera* self) {
    KelvoraTOFCamera& camera = initialised(self);
    streamEpochs().streamEnded(&camera);
    StreamEndedOnExit ended{&camera};
    py::gil_scoped_release unlocked;
    return camera.close();
}

// Waits in slices of at most kWaitSliceMs without the interpreter lock, so
// other Python threads run while it waits and signals are handled between
// slices (a KeyboardInterrupt ends the wait). The overall time-out is the
// caller's: negative waits without limit. A stop or close from another
// thread ends a wait that has no frame; a start from another thread ends any
// wait, and a frame claimed from the pool that start freed is never handed
// out.
KelvoraFrameBuffer* requestFrame(KelvoraTOFCamera* self, int16_t timeout) {
    using Clock = std::chrono::steady_clock;
    KelvoraTOFCamera& camera = initialised(self);
    const StreamEpochs::Mark began = streamEpochs().mark(&camera);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout);
    for (;;) {
        int16_t slice = kWaitSliceMs;
        if (timeout >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            slice = static_cast<int16_t>(left < 0 ? 0 : (left < slice ? left : slice));
        }
        KelvoraFrameBuffer* frame;
        {
            py::gil_scoped_release unlocked;
            frame = camera.requestFrame(slice);
        }
        const StreamEpochs::Mark now = streamEpochs().mark(&camera);
        if (now.pools != began.pools) return nullptr;
        if (frame) {
            lentFrames().lend(&camera, frame);
            return frame;
        }
        if (now.ends != began.ends) return nullptr;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        if (timeout >= 0 && Clock::now() >= deadline) return nullptr;
    }
}

TofErrorCode releaseFrame(KelvoraTOFCamera* self, KelvoraFrameBuffer* frame) {
    KelvoraTOFCamera& camera = initialised(self);
    TofErrorCode rc = camera.releaseFrame(frame);
    if (rc == KelvoraSuccess) lentFrames().giveBack(frame);
    return rc;
}

// The status is discarded: a control that cannot be read gives 0, or what
// the camera left in the value.
int getControl(KelvoraTOFCamera* self, CameraCtrl ctrl) {
    int value = 0;
    initialised(self).getControl(ctrl, &value);
    return value;
}

// A NUL would cut the path short at the C++ interface; refused as open() does.
TofErrorCode openWithFile(KelvoraTOFCamera* self, const std::optional<std::string>& path,
                          int index) {
    KelvoraTOFCamera& camera = initialised(self);
    if (path && path->find('\0') != std::string::npos) throw py::value_error("embedded null byte");
    py::gil_scoped_release unlocked;
    return camera.openWithFile(path ? path->c_str() : nullptr, index);
}

std::string cameraRepr(KelvoraTOFCamera* self) {
    static const py::detail::type_info* camera_type =
        py::detail::get_type_info(typeid(KelvoraTOFCamera));
    if (!self || !py::detail::get_object_handle(self, camera_type))
        return "<KelvoraCamera (not initialised)>";
    const CameraInfo info = self->getCameraInfo();
    if (info.width == 0) return "<KelvoraCamera (not open)>";
    return "<KelvoraCamera " + std::string(info.connect == Connection::USB ? "USB" : "CSI") +
           " index " + std::to_string(info.index) + " " +
           (info.device_type == HQVGA ? "HQVGA " : "VGA ") + std::to_string(info.width) + "x" +
           std::to_string(info.height) + ">";
}

// Each docstring begins with the operation's own line; what follows gives
// the units, what None means and what is raised. Every method also raises
// TypeError for arguments of the wrong type and for an object whose
// __init__ never ran.
std::string doc(const char* first, const char* details) {
    return std::string(first) + "\n\n" + details;
}

}  // namespace

void bindCamera(py::module_& m) {
    static const std::string open_doc =
        doc("Initialize the camera configuration and turn on the camera, set the initialization "
            "frame according to the mode.\n\n"
            "- mode Specify the connection method.\n"
            "- index Device node, the default value is video0.",
            "mode is a TOFConnect; index is N of /dev/videoN for CSI, the device index for USB. "
            "Returns a TOFErrorCode (KelvoraSuccess when the camera is open); raises TypeError "
            "for arguments of the wrong type.");
    static const std::string open_file_doc =
        doc("Initialize the camera configuration and turn on the camera, set the initialization "
            "frame according to the mode.\n\n"
            "- path Specify the config file path.\n"
            "- index Device node, the default value is video0.",
            "Opens a USB camera with the configuration file at path (str or bytes; None gives "
            "KelvoraUnkownError). Returns a TOFErrorCode; raises ValueError for a path with a NUL "
            "character and TypeError for arguments of the wrong type.");
    static const std::string close_doc =
        doc("Close the camera",
            "Stops a running stream first. A requestFrame waiting in another thread returns "
            "None. Returns a TOFErrorCode; KelvoraUnkownError when the camera was never "
            "opened.");
    static const std::string start_doc = doc(
        "Start the camera stream and start processing.",
        "type is TOFOutput.DEPTH or TOFOutput.RAW (any other gives KelvoraUnkownError). A new "
        "stream frees every frame of the previous one; a requestFrame waiting in another thread "
        "returns None. Returns a TOFErrorCode; KelvoraUnkownError when already streaming.");
    static const std::string stop_doc = doc(
        "Stop camera stream and processing.",
        "Frames already queued can still be requested; a requestFrame waiting in another thread "
        "returns None. Returns a TOFErrorCode; raises RuntimeError when no stream runs.");
    static const std::string set_doc =
        doc("Set camera parameters.",
            "ctrl is a TOFControl; value an int in the control's units (FRAME_RATE in frames per "
            "second, RANGE and the sizes in the camera's terms). Returns a TOFErrorCode: "
            "KelvoraInvalidParameter for a refused value, KelvoraNotImplemented for a control the "
            "camera lacks.");
    static const std::string get_doc =
        doc("Get camera parameters.",
            "Returns the control's value as an int; 0 when the camera cannot read it (the "
            "status is not reported).");
    static const std::string info_doc =
        doc("Get camera information.",
            "Returns a new KelvoraInfo: a snapshot that does not follow later changes.");
    static const std::string request_doc =
        doc("Request a frame of data from the frame processing thread.",
            "timeout is in ms, -32768 to 32767: negative waits without limit, 0 does not wait. "
            "Returns the oldest queued frame (DepthData or RawData), lent to the caller until "
            "releaseFrame; None when no frame came in time, or when stop, close or start from "
            "another thread ended the wait. The wait lets other Python threads run and handles "
            "signals every 50 ms (Ctrl-C raises KeyboardInterrupt). Raises TypeError for a "
            "timeout out of range.");
    static const std::string release_doc =
        doc("Free the memory space of the frame.",
            "Gives a frame from requestFrame back to the camera; it must not be read afterwards. "
            "Returns KelvoraSuccess, or KelvoraUnkownError for None, a frame released already or a "
            "frame of an earlier stream.");
    static const std::string stats_doc =
        doc("What happened to the frames of the current or last stream since its start.",
            "Returns a new KelvoraStreamStats: counts of captures delivered, skipped and dropped, "
            "of broken buffers, failed and timed-out reads and stream restarts, the last failed "
            "request, and whether the last read met the device gone (device_gone); all zero before "
            "the first start.");
    static const std::string bus_path_doc =
        doc("Where the open camera sits on the machine's buses.",
            "Returns a str: a CSI camera's capture device in sysfs, the same after an unplug and "
            "re-plug under another node; empty while closed or when the transport cannot tell.");
    static const std::string set_auto_doc =
        doc("Turn the automatic frame-rate adjustment on or off.",
            "On after construction: while on, every three seconds of streaming the frame rate "
            "follows the rate frames are delivered at (frames per second), and goes back up to the "
            "rate last set once delivery keeps up. Returns a TOFErrorCode.");
    static const std::string get_auto_doc =
        doc("Whether the automatic frame-rate adjustment is on.",
            "Returns a bool; raises TypeError for an object whose __init__ never ran.");

    static const std::string set_filter_doc = doc(
        "Pass later depth frames through the depth filters.",
        "chain is a DepthFilterChain; None, or a chain with no filter enabled, turns the filters "
        "off (the default). May be called while streaming; frames already queued stay as they "
        "were. Returns a TOFErrorCode: KelvoraInvalidParameter for a chain with a parameter "
        "outside its range (the filters then stay as they were).");
    static const std::string get_filter_doc =
        doc("The depth filters later frames pass through.",
            "Returns a copy of the DepthFilterChain, or None when the filters are off.");

    py::class_<KelvoraTOFCamera, std::unique_ptr<KelvoraTOFCamera, CameraDeleter>>(m,
                                                                                   "KelvoraCamera")
        .def(py::init([] {
            py::gil_scoped_release unlocked;
            return std::unique_ptr<KelvoraTOFCamera, CameraDeleter>(new KelvoraTOFCamera());
        }))
        .def("open", method(&KelvoraTOFCamera::open, Unlocked{}), open_doc.c_str(), py::arg("mode"),
             py::arg("index") = 0)
        .def("openWithFile", &openWithFile, open_file_doc.c_str(), py::arg("path"),
             py::arg("index") = 0)
        .def("close", &closeCamera, close_doc.c_str())
        .def("start", &startStream, start_doc.c_str(), py::arg("type"))
        .def("stop", &stopStream, stop_doc.c_str())
        .def("setControl", method(&KelvoraTOFCamera::setControl), set_doc.c_str(), py::arg("ctrl"),
             py::arg("value"))
        .def("getControl", &getControl, get_doc.c_str(), py::arg("ctrl"))
        .def("getCameraInfo", method(&KelvoraTOFCamera::getCameraInfo), info_doc.c_str())
        .def("getBusPath", method(&KelvoraTOFCamera::getBusPath), bus_path_doc.c_str())
        .def("requestFrame", &requestFrame, request_doc.c_str(), py::arg("timeout"),
             py::return_value_policy::reference)
        .def("releaseFrame", &releaseFrame, release_doc.c_str(), py::arg("frame"))
        .def("getStreamStats", method(&KelvoraTOFCamera::getStreamStats), stats_doc.c_str())
        .def("setAutoFrameRate", method(&KelvoraTOFCamera::setAutoFrameRate), set_auto_doc.c_str(),
             py::arg("on"))
        .def("getAutoFrameRate", method(&KelvoraTOFCamera::getAutoFrameRate), get_auto_doc.c_str())
        .def(
            "setDepthFilter",
            [](KelvoraTOFCamera* self, std::optional<DepthFilterChain> chain) {
                return initialised(self).setDepthFilter(chain ? &*chain : nullptr);
            },
            set_filter_doc.c_str(), py::arg("chain"))
        .def(
            "getDepthFilter",
            [](KelvoraTOFCamera* self) -> std::optional<DepthFilterChain> {
                DepthFilterChain chain;
                if (!initialised(self).getDepthFilter(&chain)) return std::nullopt;
                return chain;
            },
            get_filter_doc.c_str())
        .def("__repr__", &cameraRepr);
}

}  // namespace Kelvora
