// The board checks and the listing of the machine (KelvoraBoard.hpp), for
// `kelvora doctor`, `list` and `info`: records with read-only fields, and
// two functions that let other Python threads run while they read the
// system.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "KelvoraBoard.hpp"
#include "bindings.hpp"

namespace py = pybind11;

namespace Kelvora {

namespace {

// Python's own repr supplies the quotes and escapes, so a newline in a name prints as \n and a
// text such as it's comes out in double quotes. This creates Python objects, so the caller must
// hold the interpreter lock; bytes that are not valid UTF-8 make py::str throw.
std::string quoted(const std::string& s) {
    return py::repr(py::str(s)).cast<std::string>();
}

}  // namespace

// The records are registered before the two functions because pybind11 writes a function's
// signature text when def runs, and a type not yet registered would appear there under its C++
// name.
void bindBoard(py::module_& m) {
    // With no py::init, Python code cannot construct this record or the three below; instances
    // come only from C++.
    py::class_<DoctorStep>(m, "DoctorStep")
        .def_readonly("name", &DoctorStep::name)
        .def_readonly("ok", &DoctorStep::ok)
        .def_readonly("detail", &DoctorStep::detail)
        .def_readonly("advice", &DoctorStep::advice)
        .def("__repr__", [](const DoctorStep& s) {
            return "DoctorStep(name=" + quoted(s.name) + ", ok=" + (s.ok ? "True" : "False") +
                   ", detail=" + quoted(s.detail) + ", advice=" + quoted(s.advice) + ")";
        });
    py::class_<DeviceNode>(m, "DeviceNode")
        .def_readonly("path", &DeviceNode::path)
        .def_readonly("name", &DeviceNode::name)
        .def_readonly("camera_module", &DeviceNode::camera_module)
        .def("__repr__", [](const DeviceNode& n) {
            return "DeviceNode(path=" + quoted(n.path) + ", name=" + quoted(n.name) +
                   ", camera_module=" + (n.camera_module ? "True" : "False") + ")";
        });
    py::class_<SdkPresence>(m, "SdkPresence")
        .def_readonly("library", &SdkPresence::library)
        .def_readonly("purpose", &SdkPresence::purpose)
        .def_readonly("usb", &SdkPresence::usb)
        .def_readonly("found", &SdkPresence::found)
        .def_readonly("where", &SdkPresence::where)
        .def("__repr__", [](const SdkPresence& s) {
            // purpose and usb are left out of this text, so two entries that differ only there
            // print alike.
            return "SdkPresence(library=" + quoted(s.library) +
                   ", found=" + (s.found ? "True" : "False") + ", where=" + quoted(s.where) + ")";
        });
    py::class_<SystemListing>(m, "SystemListing")
        .def_readonly("board_model", &SystemListing::board_model)
        .def_readonly("video_nodes", &SystemListing::video_nodes)
        .def_readonly("subdevices", &SystemListing::subdevices)
        .def_readonly("sdks", &SystemListing::sdks)
        .def("__repr__", [](const SystemListing& l) {
            // Gives counts in place of contents, as in <SystemListing 'X', 2 video nodes, 0
            // sub-devices>; the SDKs are not mentioned.
            return "<SystemListing " + quoted(l.board_model) + ", " +
                   std::to_string(l.video_nodes.size()) + " video nodes, " +
                   std::to_string(l.subdevices.size()) + " sub-devices>";
        });
    // The guard spans only the C++ call: index is converted before it and the result after it,
    // both with the lock held. checkBoard itself must therefore touch no Python object.
    m.def("checkBoard", &checkBoard, py::arg("index"), py::call_guard<py::gil_scoped_release>(),
          "The board checks of the CSI camera on /dev/video<index>, in the order its open "
          "reaches each piece, then the SDKs; on the system a new camera would open (the "
          "virtual board of KELVORA_VIRTUAL_CAMERA, or the machine).");
    // The empty overload_cast picks the listSystem that takes no arguments.
    m.def("listSystem", py::overload_cast<>(&listSystem), py::call_guard<py::gil_scoped_release>(),
          "The board's device-tree model, its video nodes and sub-devices, and whether each "
          "closed SDK loads; on the system a new camera would open.");
}

}  // namespace Kelvora
