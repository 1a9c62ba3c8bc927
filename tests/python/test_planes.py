"""Planes without a copy: the accessors' out= arrays, the module's views and
kelvora's frames, read and aframes with copy=False, on the virtual camera."""

import asyncio
import contextlib
import gc
import time

import numpy as np
import pytest

import kelvora
import KelvoraDepthCamera as K
from conftest import KNOWN_SCENE, request

pytestmark = pytest.mark.sanitize

# (output, accessor, dtype, shape)
PLANES = [
    (K.TOFOutput.DEPTH, "getDepthData", np.float32, (180, 240)),
    (K.TOFOutput.DEPTH, "getAmplitudeData", np.float32, (180, 240)),
    (K.TOFOutput.DEPTH, "getConfidenceData", np.float32, (180, 240)),
    (K.TOFOutput.RAW, "getRawData", np.int16, (720, 240)),
]
VIEWS = {"getDepthData": "_depthView", "getAmplitudeData": "_amplitudeView",
         "getConfidenceData": "_confidenceView", "getRawData": "_rawView"}
IDS = [p[1] for p in PLANES]


@pytest.mark.parametrize("output, accessor, dtype, shape", PLANES, ids=IDS)
def test_out_is_filled_with_the_copys_values_and_returned(streaming, output, accessor, dtype,
                                                          shape):
    frame = request(streaming(output))
    out = np.full(shape, 7, dtype)
    result = getattr(frame, accessor)(out=out)
    assert result is out
    copy = getattr(frame, accessor)()
    assert np.array_equal(out, copy) and not np.array_equal(copy, np.full(shape, 7, dtype))
    assert getattr(frame, accessor)(out=None).flags.owndata  # None: a new copy, as without out


def _read_only(shape, dtype):
    a = np.zeros(shape, dtype)
    a.flags.writeable = False
    return a


# (what is wrong, make(shape, dtype) -> out, exception, message)
WRONG_OUTS = [
    ("other dtype", lambda s, d: np.zeros(s, np.float64 if d == np.float32 else np.uint16),
     ValueError, "has dtype"),
    ("swapped byte order", lambda s, d: np.zeros(s, np.dtype(d).newbyteorder()),
     ValueError, "has dtype"),
    ("transposed shape", lambda s, d: np.zeros(s[::-1], d), ValueError, "has shape"),
    ("flat", lambda s, d: np.zeros(s[0] * s[1], d), ValueError, "has shape"),
    ("one row short", lambda s, d: np.zeros((s[0] - 1, s[1]), d), ValueError, "has shape"),
    ("strided", lambda s, d: np.zeros((s[0], 2 * s[1]), d)[:, ::2], ValueError,
     "not C-contiguous"),
    ("Fortran order", lambda s, d: np.zeros(s, d, order="F"), ValueError, "not C-contiguous"),
    ("read-only", _read_only, ValueError, "read-only"),
    ("list", lambda s, d: np.zeros(s, d).tolist(), TypeError, "must be a numpy.ndarray"),
    ("memoryview", lambda s, d: memoryview(np.zeros(s, d)), TypeError,
     "must be a numpy.ndarray"),
]


@pytest.mark.parametrize("output, accessor, dtype, shape", PLANES, ids=IDS)
def test_out_that_does_not_fit_is_refused_and_left_alone(streaming, output, accessor, dtype,
                                                         shape):
    frame = request(streaming(output))
    for what, make, error, message in WRONG_OUTS:
        out = make(shape, dtype)
        before = np.array(out, copy=True)
        with pytest.raises(error, match=f"{accessor}: out .*{message}") as raised:
            getattr(frame, accessor)(out=out)
        assert str(shape) in str(raised.value) or error is TypeError, what
        assert np.array_equal(np.asarray(out), before), f"{what}: the refused array was written"
    # A view of the frame is no array to write into either.
    with pytest.raises(ValueError, match="read-only"):
        getattr(frame, accessor)(out=getattr(frame, VIEWS[accessor])())


@pytest.mark.parametrize("output, accessor, dtype, shape", PLANES, ids=IDS)
def test_views_equal_the_copies_are_read_only_and_stop_with_the_frame(streaming, output,
                                                                      accessor, dtype, shape):
    camera = streaming(output)
    frame = request(camera)
    view = getattr(frame, VIEWS[accessor])()
    assert view.dtype == dtype and view.shape == shape and view.flags.c_contiguous
    assert np.array_equal(view, getattr(frame, accessor)())
    assert not view.flags.writeable and not view.flags.owndata
    with pytest.raises(ValueError):
        view[0, 0] = 1
    with pytest.raises(ValueError):
        view.flags.writeable = True
    # Two views of one plane share its memory: no copy was made.
    assert np.shares_memory(view, getattr(frame, VIEWS[accessor])())
    assert camera.releaseFrame(frame) == K.TOFErrorCode.KelvoraSuccess
    with pytest.raises(RuntimeError, match="no longer valid"):
        getattr(frame, VIEWS[accessor])()
    with pytest.raises(RuntimeError, match="no longer valid"):
        getattr(frame, accessor)(out=np.zeros(shape, dtype))


def test_a_view_outlives_restarts_and_its_camera(streaming):
    # The new stream frees the pool the view points into, and dropping the
    # camera frees the camera: under AddressSanitizer a view left pointing at
    # either would be reported here.
    camera = streaming(K.TOFOutput.DEPTH)
    frame = request(camera)
    depth, amplitude = frame._depthView(), frame._amplitudeView()
    copies = frame.getDepthData(), frame.getAmplitudeData()
    camera.stop()
    assert camera.start(K.TOFOutput.RAW) == K.TOFErrorCode.KelvoraSuccess
    for _ in range(4):  # the new pool's buffers are written
        camera.releaseFrame(request(camera))
    with pytest.raises(RuntimeError):
        frame._depthView()
    assert np.array_equal(depth, copies[0]) and np.array_equal(amplitude, copies[1])
    camera.stop()
    camera.close()
    del camera, frame
    gc.collect()
    assert np.array_equal(depth, copies[0]) and np.array_equal(amplitude, copies[1])


def test_views_are_taken_across_restarts_of_a_reused_buffer(streaming):
    # Views of every buffer of several pools, some of them released: each
    # restart hands every viewed buffer's planes to its views.
    camera = streaming(K.TOFOutput.DEPTH)
    views = []
    for _ in range(3):
        held = [request(camera) for _ in range(3)]
        views += [(f._depthView(), f.getDepthData()) for f in held]
        for f in held[:2]:
            camera.releaseFrame(f)
        camera.stop()
        assert camera.start(K.TOFOutput.DEPTH) == K.TOFErrorCode.KelvoraSuccess
    for view, copy in views[-3:]:
        assert view.shape == copy.shape and abs(float(np.median(view)) - 1500.0) < 15.0
    assert all(np.isfinite(view).all() for view, _ in views)


# ------------------------------------------------------------ kelvora layer

@pytest.fixture
def camera(monkeypatch):
    monkeypatch.setenv("KELVORA_VIRTUAL_CAMERA", KNOWN_SCENE)
    with kelvora.Camera() as cam:
        yield cam


def test_frame_views_while_held_and_after_release(camera):
    frames = camera.frames(copy=False)
    first = next(frames)
    assert isinstance(first, kelvora.FrameView) and not first.released
    kept = first.copy()
    for name in ("depth", "amplitude", "confidence"):
        view = getattr(first, name)
        assert view.shape == (180, 240) and not view.flags.writeable
        assert np.array_equal(view, getattr(kept, name))
    assert first.raw is None and list(first.planes) == ["depth", "amplitude", "confidence"]
    assert (kept.sequence, kept.timestamp_ms) == (first.sequence, first.timestamp_ms)

    second = next(frames)  # advancing releases the frame before
    assert first.released and second.sequence == first.sequence + 1
    for plane in ("depth", "amplitude", "confidence", "planes"):
        with pytest.raises(RuntimeError, match="was released"):
            getattr(first, plane)
    with pytest.raises(RuntimeError):
        first.copy()
    with second:
        assert abs(float(np.median(second.depth)) - 1500.0) < 15.0
    assert second.released  # on leaving its with block
    second.release()  # again: nothing

    third = next(frames)
    frames.close()  # the iteration's end releases the frame it yielded last
    assert third.released and third.timestamp_ms >= second.timestamp_ms


def test_frame_views_of_raw_and_released_by_stop(camera):
    for frame in camera.frames("raw", copy=False):
        assert frame.raw is not None and frame.raw.shape == (720, 240)
        assert frame.depth is None
        camera.stop()  # ends the stream, and the frame's hold on its buffer
        assert frame.released
        with pytest.raises(RuntimeError):
            frame.raw
    assert camera.output is None


def test_a_copy_false_stream_never_runs_out_of_buffers(camera):
    # The loop body keeps every frame and a view of it: the camera has three
    # buffers, so a frame the iterator failed to release would make the
    # fourth wait time out.
    kept = []
    for frame in camera.frames(copy=False, timeout=2000):
        kept.append((frame, frame.depth))
        if len(kept) == 10:
            break
    assert [f.sequence for f, _ in kept] == list(range(10))
    assert all(f.released for f, _ in kept)
    held = [camera.device.requestFrame(2000) for _ in range(3)]
    assert all(h is not None for h in held)


def test_read_views_stay_held_across_reads_until_released(camera):
    first = camera.read(copy=False)
    assert isinstance(first, kelvora.FrameView)
    kept = first.copy()
    second = camera.read(copy=False)  # a later read leaves the first held
    assert not first.released and second.sequence == first.sequence + 1
    for _ in range(5):  # the capture thread refills every buffer but the held ones
        camera.read()
    for name in ("depth", "amplitude", "confidence"):
        assert np.array_equal(getattr(first, name), getattr(kept, name))
    assert not np.shares_memory(first.depth, second.depth)
    first.release()
    with pytest.raises(RuntimeError, match="was released"):
        first.depth
    with second:
        assert abs(float(np.median(second.depth)) - 1500.0) < 15.0
    assert second.released
    before = camera.read().sequence
    # The queue fills: more captures delivered after that read than it holds
    # (a fixed sleep is too short on a slow or emulated machine). While the
    # capture thread refills its oldest buffer the queue holds two, so the
    # newest frame is at least the second after `before`.
    delivered = camera.device.getStreamStats().captures_delivered
    deadline = time.monotonic() + 20.0
    while (camera.device.getStreamStats().captures_delivered < delivered + 4
           and time.monotonic() < deadline):
        time.sleep(0.02)
    with camera.read(copy=False, latest=True) as newest:  # holds the newest, the others back
        assert newest.sequence >= before + 2
        assert all(not v.released for v in [newest, *[camera.read(copy=False) for _ in range(2)]])


def test_holding_every_buffer_raises_at_once_and_a_release_makes_room(camera):
    held = [camera.read(copy=False) for _ in range(3)]
    # The camera has no buffer left to fill: a wait could only time out.
    assert camera.device.requestFrame(300) is None
    for copy in (False, True):
        t0 = time.monotonic()
        with pytest.raises(kelvora.CameraError, match="all 3 of the camera's buffers are held"):
            camera.read(timeout=2000, copy=copy)
        assert time.monotonic() - t0 < 1.0, "the read waited instead of raising"
    held.pop().release()
    assert camera.read().depth is not None
    # The iterator's own frame counts too.
    for frame in camera.frames(copy=False):
        with pytest.raises(kelvora.CameraError, match="held"):
            camera.read(copy=False)
        frame.release()
        assert camera.read(copy=False) is not None
        break


def test_a_view_never_released_goes_back_with_its_last_reference(camera):
    # A plane keeps its frame held, so it is never refilled while it can be
    # read; once nothing refers to the frame or a plane of it, the buffer is
    # the camera's again.
    depth = camera.read(copy=False).depth[10:20]
    expected = depth.copy()
    others = [camera.read(copy=False) for _ in range(2)]
    with pytest.raises(kelvora.CameraError, match="held"):
        camera.read()
    assert np.array_equal(depth, expected)
    del depth
    assert camera.read().depth is not None
    del others
    loop = [camera.read(copy=False) for _ in range(2)]
    loop.append(loop)  # a reference cycle: only the collector frees it
    del loop
    held = [camera.read(copy=False) for _ in range(3)]
    assert all(not h.released for h in held)


def test_stop_and_close_release_held_views(camera):
    views = [camera.read(copy=False) for _ in range(2)]
    plane = views[0].depth
    camera.stop()
    assert all(v.released for v in views)
    with pytest.raises(RuntimeError, match="was released"):
        views[1].planes
    with pytest.raises(kelvora.CameraError, match="stream stopped"):
        camera.read(copy=False)
    camera.start("raw")  # every buffer is the camera's again
    raws = [camera.read(copy=False) for _ in range(3)]
    assert all(r.raw.shape == (720, 240) for r in raws)
    assert np.isfinite(plane).all()  # the old pool's memory lives on under the view
    camera.close()
    assert all(r.released for r in raws)


def test_aframes_views_are_held_for_one_step(camera):
    async def three_views():
        views = []
        async with contextlib.aclosing(camera.aframes(copy=False)) as frames:
            async for frame in frames:
                assert all(v.released for v in views) and not frame.released
                assert frame.depth.shape == (180, 240)
                views.append(frame)
                if len(views) == 3:
                    break
        return views

    views = asyncio.run(three_views())
    assert [v.sequence for v in views] == [0, 1, 2]
    assert all(v.released for v in views)  # the iteration's end released the last
    assert all(not v.released for v in [camera.read(copy=False) for _ in range(3)])
