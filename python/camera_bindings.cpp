// KelvoraCamera: each method converts its arguments, calls one camera
// operation and converts the result. The interpreter lock stays held
// throughout; the capture thread never calls into the interpreter, so even a
// waiting requestFrame cannot deadlock.
#include <pybind11/stl.h>  // std::optional: a path or None

#include <optional>
#include <string>

#include "KelvoraTOFCamera.hpp"
#include "bindings.hpp"
#include "lent_frames.hpp"

namespace py = pybind11;

namespace Kelvora {

namespace {

// Destroying a camera frees its pool: its frame objects stop being readable.
struct CameraDeleter {
    void operator()(KelvoraTOFCamera* camera) const {
        lentFrames().forgetCamera(camera);
        delete camera;
    }
};

// A start that replaces the pool (it succeeded, or failed only in launching
// the capture thread) frees every buffer the camera lent before.
TofErrorCode startStream(KelvoraTOFCamera& camera, FrameType type) {
    TofErrorCode rc;
    try {
        rc = camera.start(type);
    } catch (...) {
        lentFrames().forgetCamera(&camera);
        throw;
    }
    if (rc == KelvoraSuccess) lentFrames().forgetCamera(&camera);
    return rc;
}

KelvoraFrameBuffer* requestFrame(KelvoraTOFCamera& camera, int16_t timeout) {
    KelvoraFrameBuffer* frame = camera.requestFrame(timeout);
    if (frame) lentFrames().lend(&camera, frame);
    return frame;
}

TofErrorCode releaseFrame(KelvoraTOFCamera& camera, KelvoraFrameBuffer* frame) {
    TofErrorCode rc = camera.releaseFrame(frame);
    if (rc == KelvoraSuccess) lentFrames().giveBack(frame);
    return rc;
}

// The status is discarded: a control that cannot be read gives 0, or what
// the camera left in the value.
int getControl(KelvoraTOFCamera& camera, CameraCtrl ctrl) {
    int value = 0;
    camera.getControl(ctrl, &value);
    return value;
}

// A NUL would cut the path short at the C++ interface; refused as open() does.
TofErrorCode openWithFile(KelvoraTOFCamera& camera, const std::optional<std::string>& path,
                          int index) {
    if (path && path->find('\0') != std::string::npos) throw py::value_error("embedded null byte");
    return camera.openWithFile(path ? path->c_str() : nullptr, index);
}

}  // namespace

void bindCamera(py::module_& m) {
    py::class_<KelvoraTOFCamera, std::unique_ptr<KelvoraTOFCamera, CameraDeleter>>(m,
                                                                                   "KelvoraCamera")
        .def(py::init<>())
        .def("open", &KelvoraTOFCamera::open,
             "Initialize the camera configuration and turn on the camera, set the "
             "initialization frame according to the mode.\n\n"
             "- mode Specify the connection method.\n"
             "- index Device node, the default value is video0.",
             py::arg("mode"), py::arg("index") = 0)
        .def("openWithFile", &openWithFile,
             "Initialize the camera configuration and turn on the camera, set the "
             "initialization frame according to the mode.\n\n"
             "- path Specify the config file path.\n"
             "- index Device node, the default value is video0.",
             py::arg("path"), py::arg("index") = 0)
        .def("close", &KelvoraTOFCamera::close, "Close the camera")
        .def("start", &startStream, "Start the camera stream and start processing.",
             py::arg("type"))
        .def("stop", &KelvoraTOFCamera::stop, "Stop camera stream and processing.")
        .def("setControl", &KelvoraTOFCamera::setControl, "Set camera parameters.", py::arg("ctrl"),
             py::arg("value"))
        .def("getControl", &getControl, "Get camera parameters.", py::arg("ctrl"))
        .def("getCameraInfo", &KelvoraTOFCamera::getCameraInfo, "Get camera information.")
        .def("requestFrame", &requestFrame,
             "Request a frame of data from the frame processing thread.", py::arg("timeout"),
             py::return_value_policy::reference)
        .def("releaseFrame", &releaseFrame, "Free the memory space of the frame.", py::arg("frame"))
        .def("getStreamStats", &KelvoraTOFCamera::getStreamStats,
             "What happened to the frames of the current or last stream since its start.");
}

}  // namespace Kelvora
