// Memory under zero-copy plane views. A view points straight into a frame
// buffer of its camera's pool. Between the frame's release and the next
// start the capture thread refills that buffer (the view shows newer
// captures: only the frame object guards a view's meaning), and the next
// start frees the pool. Before a start replaces the pool, the planes of
// every buffer that still has views are taken out of the buffer and kept
// for the views, the buffer getting copies in their place; a view also
// keeps its camera object alive, so the camera cannot free its pool under
// it either. A view's memory is freed with its last view, never before.
// A view may also keep an owner object alive (kelvora's FrameView, which
// gives its frame back once nothing reaches it or its planes any more).
//
// Only the binding touches this record, always with the interpreter lock
// held; the capture thread never sees it.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "KelvoraTOFCamera.hpp"

namespace Kelvora {

class PlaneViews {
public:
    // The base object of a new view onto a plane of `buffer`, lent by
    // `camera`, whose Python object is `camera_object`; it keeps `owner`
    // alive too (None: nothing more).
    pybind11::object anchor(pybind11::handle camera_object, const KelvoraTOFCamera* camera,
                            KelvoraFrameBuffer* buffer, pybind11::object owner);
    // Whether a capture thread of the camera may run: from a successful
    // start to the stop or close that follows.
    void streamStarted(const KelvoraTOFCamera* camera) { streaming_.insert(camera); }
    void streamEnded(const KelvoraTOFCamera* camera) { streaming_.erase(camera); }
    // The camera's pool may be replaced now: every viewed buffer hands its
    // planes over to its views. Nothing happens while a capture thread may
    // run: the camera then refuses to start and keeps its pool.
    void poolEnding(const KelvoraTOFCamera* camera);

    struct Viewed;

private:
    std::unordered_map<const KelvoraFrameBuffer*, std::weak_ptr<Viewed>> viewed_;
    std::unordered_set<const KelvoraTOFCamera*> streaming_;
};

PlaneViews& planeViews();

}  // namespace Kelvora
