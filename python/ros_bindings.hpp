// Conversions shared by the ROS 2 modules: planes from NumPy, a pinhole
// model from kelvora.geometry.PinholeModel, encodings and levels by name.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "KelvoraRos2.hpp"

namespace Kelvora {
namespace Ros2 {

// A float32 plane, converted (and made contiguous) only when it is not one.
using FloatPlane = pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>;
using RawPlane = pybind11::array_t<int16_t, pybind11::array::c_style | pybind11::array::forcecast>;

template <typename Plane>
std::pair<uint32_t, uint32_t> planeSize(const Plane& plane) {
    if (plane.ndim() != 2) throw std::invalid_argument("a plane is a 2-D array");
    return {static_cast<uint32_t>(plane.shape(1)), static_cast<uint32_t>(plane.shape(0))};
}

inline DepthEncoding depthEncoding(const std::string& name) {
    DepthEncoding e;
    if (!parseDepthEncoding(name, e))
        throw std::invalid_argument("depth encoding must be 32FC1 or 16UC1, not '" + name + "'");
    return e;
}

inline uint8_t levelOf(int level) {
    if (level < 0 || level > 3) throw std::invalid_argument("a diagnostic level is 0 to 3");
    return static_cast<uint8_t>(level);
}

// Anything with PinholeModel's attributes.
inline Pinhole pinholeOf(const pybind11::object& model) {
    Pinhole p;
    p.width = model.attr("width").cast<uint32_t>();
    p.height = model.attr("height").cast<uint32_t>();
    p.fx = model.attr("fx").cast<double>();
    p.fy = model.attr("fy").cast<double>();
    p.cx = model.attr("cx").cast<double>();
    p.cy = model.attr("cy").cast<double>();
    p.distortion_model = model.attr("distortion_model").cast<std::string>();
    p.distortion.clear();
    for (auto v : model.attr("distortion")) p.distortion.push_back(v.cast<double>());
    return p;
}

}  // namespace Ros2
}  // namespace Kelvora
