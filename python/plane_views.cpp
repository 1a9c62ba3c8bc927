#include "plane_views.hpp"

#include <cstring>
#include <typeinfo>
#include <vector>

namespace py = pybind11;

namespace Kelvora {

namespace {

size_t samples(const FrameDataFormat& format) {
    // The buffers size their planes with the same 32-bit product.
    return static_cast<uint32_t>(format.width * format.height);
}

// Replaces `plane` (allocated with new[], as every frame buffer allocates
// its planes) by a copy and returns the original for the views to own.
template <typename T>
std::unique_ptr<T[]> takePlane(T*& plane, size_t n) {
    std::unique_ptr<T[]> copy(new T[n]);
    if (plane && n) std::memcpy(copy.get(), plane, n * sizeof(T));
    std::unique_ptr<T[]> original(plane);
    plane = copy.release();
    return original;
}

}  // namespace

// The views of one buffer: they share it, and the planes taken from it.
struct PlaneViews::Viewed {
    const KelvoraTOFCamera* camera;
    KelvoraFrameBuffer* buffer;
    py::object camera_object;
    std::vector<std::unique_ptr<float[]>> floats;
    std::unique_ptr<int16_t[]> raw;

    // Called once, before the buffer is freed; the buffer is not lent to a
    // capture thread then.
    void takePlanes() {
        if (auto* depth = dynamic_cast<DepthData*>(buffer)) {
            const size_t n = samples(depth->depth_format);
            floats.push_back(takePlane(depth->depth, n));
            floats.push_back(takePlane(depth->amplitude, n));
            floats.push_back(takePlane(depth->confidence, n));
        } else if (auto* raw_buffer = dynamic_cast<RawData*>(buffer)) {
            raw = takePlane(raw_buffer->data, samples(raw_buffer->format));
        }
        buffer = nullptr;
    }
};

namespace {

// What one view's base holds.
struct Anchor {
    std::shared_ptr<PlaneViews::Viewed> viewed;
    py::object owner;
};

}  // namespace

py::object PlaneViews::anchor(py::handle camera_object, const KelvoraTOFCamera* camera,
                              KelvoraFrameBuffer* buffer, py::object owner) {
    std::shared_ptr<Viewed> viewed = viewed_[buffer].lock();
    if (!viewed) {
        viewed = std::make_shared<Viewed>();
        viewed->camera = camera;
        viewed->buffer = buffer;
        viewed->camera_object = py::reinterpret_borrow<py::object>(camera_object);
        viewed_[buffer] = viewed;
    }
    auto* held = new Anchor{std::move(viewed), std::move(owner)};
    return py::capsule(held, "kelvora plane view", [](PyObject* capsule) {
        delete static_cast<Anchor*>(PyCapsule_GetPointer(capsule, "kelvora plane view"));
    });
}

void PlaneViews::poolEnding(const KelvoraTOFCamera* camera) {
    if (streaming_.count(camera)) return;
    for (auto it = viewed_.begin(); it != viewed_.end();) {
        std::shared_ptr<Viewed> viewed = it->second.lock();
        if (viewed && viewed->camera != camera) {
            ++it;
            continue;
        }
        if (viewed) viewed->takePlanes();
        it = viewed_.erase(it);
    }
}

PlaneViews& planeViews() {
    static PlaneViews record;
    return record;
}

}  // namespace Kelvora
