"""Frames from the virtual camera: classes, identity, arrays, and frames
used after the end of their loan."""

import gc

import numpy as np
import pytest

import KelvoraDepthCamera as K
from conftest import KNOWN_SCENE, request

HEIGHT, WIDTH = 180, 240


def check_plane(array, dtype, shape):
    assert isinstance(array, np.ndarray)
    assert array.dtype == dtype and array.shape == shape
    itemsize = np.dtype(dtype).itemsize
    assert array.strides == (shape[1] * itemsize, itemsize)
    assert array.flags.c_contiguous and array.flags.writeable and array.flags.owndata
    assert array.dtype.isnative


def test_depth_of_a_known_scene(streaming):
    camera = streaming(K.TOFOutput.DEPTH, KNOWN_SCENE)
    info = camera.getCameraInfo()
    assert (info.device_type, info.width, info.height) == (K.TOFDeviceType.HQVGA, WIDTH, HEIGHT)
    assert (info.connect, info.type) == (K.TOFConnect.CSI, K.TOFOutput.DEPTH)

    frame = request(camera)
    assert type(frame) is K.DepthData and isinstance(frame, K.KelvoraFrame)
    depth = frame.getDepthData()
    amplitude = frame.getAmplitudeData()
    confidence = frame.getConfidenceData()
    for plane in (depth, amplitude, confidence):
        check_plane(plane, np.float32, (HEIGHT, WIDTH))
    assert abs(float(np.median(depth)) - 1500.0) < 15.0, f"median depth {np.median(depth)}"
    assert float(np.median(amplitude)) > 0.0

    fmt = frame.getFrameFormat()
    assert (fmt.type, fmt.width, fmt.height) == (K.TOFOutput.DEPTH, WIDTH, HEIGHT)
    assert fmt.timestamp > 0
    assert camera.releaseFrame(frame) == K.TOFErrorCode.KelvoraSuccess


def test_raw_frames(streaming):
    camera = streaming(K.TOFOutput.RAW, KNOWN_SCENE)
    frame = request(camera)
    assert type(frame) is K.RawData
    fmt = frame.getFrameFormat()
    assert fmt.type == K.TOFOutput.RAW and fmt.timestamp > 0
    raw = frame.getRawData()
    check_plane(raw, np.int16, (fmt.height, fmt.width))
    assert fmt.width == WIDTH and fmt.height % HEIGHT == 0, f"raw format {fmt.width}x{fmt.height}"
    assert raw.any(), "raw frame is all zero"
    with pytest.raises(AttributeError):
        frame.getDepthData
    assert camera.releaseFrame(frame) == K.TOFErrorCode.KelvoraSuccess


def test_get_raw_data_through_the_class_refuses_a_depth_frame(streaming):
    camera = streaming(K.TOFOutput.DEPTH)
    frame = request(camera)
    with pytest.raises(TypeError, match="RawData"):
        K.RawData.getRawData(frame)
    with pytest.raises(TypeError):  # a method bound to RawData takes no DepthData
        K.RawData.getFrameFormat(frame)
    camera.releaseFrame(frame)


def test_arrays_are_independent_copies_that_outlive_the_frame(streaming):
    camera = streaming(K.TOFOutput.DEPTH)
    frame = request(camera)
    first, second = frame.getDepthData(), frame.getDepthData()
    assert first is not second and not np.shares_memory(first, second)
    np.testing.assert_array_equal(first, second)
    fmt = frame.getFrameFormat()
    kept = first.copy()

    first[:] = -1.0
    np.testing.assert_array_equal(frame.getDepthData(), second)
    fmt.width = 1
    assert frame.getFrameFormat().width == WIDTH

    camera.releaseFrame(frame)
    for _ in range(3):
        camera.releaseFrame(request(camera))
    camera.stop()
    camera.close()
    del camera
    gc.collect()
    np.testing.assert_array_equal(second, kept)
    assert (fmt.width, fmt.height, fmt.type) == (1, HEIGHT, K.TOFOutput.DEPTH)


COPIES = [
    (K.TOFOutput.DEPTH, ("getDepthData", "getAmplitudeData", "getConfidenceData"),
     ("_depthView", "_amplitudeView", "_confidenceView")),
    (K.TOFOutput.RAW, ("getRawData",), ("_rawView",)),
]


@pytest.mark.parametrize("output, accessors, views", COPIES, ids=["depth", "raw"])
def test_copies_reuse_only_memory_that_no_array_holds(streaming, output, accessors, views):
    # The memory of dropped plane arrays serves later copies. Every array is
    # marked once read, so a copy that shows a mark shows a dead array's
    # memory not overwritten; every third frame's arrays are kept, some of
    # them grown or shrunk in place, and must keep their marks and share no
    # memory with any later array.
    camera = streaming(output)
    kept = []
    for n in range(12):
        frame = request(camera)
        planes = [getattr(frame, accessor)() for accessor in accessors]
        for accessor, view, plane in zip(accessors, views, planes):
            check_plane(plane, plane.dtype, getattr(frame, view)().shape)
            np.testing.assert_array_equal(plane, getattr(frame, view)(), err_msg=accessor)
            for _, old in kept:
                assert not np.shares_memory(plane, old), f"frame {n}: {accessor} on a kept array"
        camera.releaseFrame(frame)
        mark = -(n + 1)
        for plane in planes:
            plane.fill(mark)
        if n % 3 == 0:
            # In place, through the allocator the array came from.
            first = planes[0]
            first.resize(first.size * 2 if n % 2 else first.size // 2, refcheck=False)
            first.fill(mark)
            kept += [(mark, plane) for plane in planes]
        for mark, old in kept:
            assert (old == mark).all(), f"frame {n}: an array kept from before changed"
        del planes, plane


def test_format_timestamp_holds_64_bit_values(streaming):
    camera = streaming(K.TOFOutput.DEPTH)
    frame = request(camera)
    fmt = frame.getFrameFormat()
    fmt.timestamp = 2**40 + 1
    assert fmt.timestamp == 2**40 + 1
    fmt.timestamp = 2**64 - 1
    assert fmt.timestamp == 2**64 - 1
    with pytest.raises(TypeError):
        fmt.timestamp = 2**64
    camera.releaseFrame(frame)


def test_same_buffer_gives_the_same_object(streaming):
    camera = streaming(K.TOFOutput.DEPTH)
    kept = request(camera)
    assert camera.releaseFrame(kept) == K.TOFErrorCode.KelvoraSuccess
    assert camera.releaseFrame(kept) == K.TOFErrorCode.KelvoraUnkownError  # released twice
    # Frames held here cannot be delivered again, so with three buffers the
    # kept one comes back within three deliveries.
    held = []
    for _ in range(10):
        frame = camera.requestFrame(500)
        if frame is kept:
            break
        if frame is not None:
            assert all(frame is not h for h in held), "a held frame was delivered again"
            held.append(frame)
    else:
        pytest.fail(f"the kept frame's buffer was not delivered again; held {len(held)}")
    assert len(held) <= 2
    # Delivered again, the kept object is readable again.
    check_plane(kept.getDepthData(), np.float32, (HEIGHT, WIDTH))
    for frame in [kept, *held]:
        assert camera.releaseFrame(frame) == K.TOFErrorCode.KelvoraSuccess


def _release(camera, frame):
    camera.releaseFrame(frame)


def _restart(camera, output):
    camera.stop()
    # Closed and opened again: the CSI transport cannot start again right
    # after a stop, as its capture buffers are still allocated then.
    camera.close()
    assert camera.open(K.TOFConnect.CSI, 0) == K.TOFErrorCode.KelvoraSuccess
    assert camera.start(output) == K.TOFErrorCode.KelvoraSuccess
    # The new pool's buffers may reuse the old addresses: deliver some.
    for _ in range(3):
        camera.releaseFrame(request(camera))


def _restart_depth(camera, frame):
    _restart(camera, K.TOFOutput.DEPTH)


def _restart_raw(camera, frame):
    _restart(camera, K.TOFOutput.RAW)


LOAN_ENDS = {"release": _release, "new depth stream": _restart_depth,
             "new raw stream": _restart_raw}


@pytest.mark.parametrize("end_loan", LOAN_ENDS.values(), ids=LOAN_ENDS.keys())
def test_a_frame_after_its_loan_raises(streaming, end_loan):
    camera = streaming(K.TOFOutput.DEPTH)
    frame = request(camera)
    end_loan(camera, frame)
    for read in (frame.getDepthData, frame.getAmplitudeData, frame.getConfidenceData,
                 frame.getFrameFormat):
        with pytest.raises(RuntimeError, match="no longer valid"):
            read()


def test_a_frame_of_a_destroyed_camera_raises(monkeypatch):
    monkeypatch.setenv("KELVORA_VIRTUAL_CAMERA", KNOWN_SCENE)
    camera = K.KelvoraCamera()
    assert camera.open(K.TOFConnect.CSI, 0) == K.TOFErrorCode.KelvoraSuccess
    assert camera.start(K.TOFOutput.RAW) == K.TOFErrorCode.KelvoraSuccess
    frame = request(camera)
    raw = frame.getRawData()
    del camera  # destroyed while streaming and holding a frame
    gc.collect()
    with pytest.raises(RuntimeError, match="no longer valid"):
        frame.getRawData()
    with pytest.raises(RuntimeError, match="no longer valid"):
        K.RawData.getRawData(frame)
    assert raw.any()


STATS = ["captures_delivered", "frames_skipped", "gap_restarts", "error_buffers", "short_buffers",
         "captures_dropped", "failed_reads", "read_timeouts", "stream_restarts", "frames_read",
         "last_error", "last_request", "device_gone"]


def test_stream_statistics_tell_why_no_frame_comes(streaming):
    camera = streaming(K.TOFOutput.DEPTH, KNOWN_SCENE)
    camera.releaseFrame(request(camera))
    stats = camera.getStreamStats()
    assert stats.captures_delivered >= 1 and stats.frames_read >= 4
    assert (stats.last_error, stats.last_request) == (0, "")
    assert repr(stats).startswith("KelvoraStreamStats(captures_delivered=")
    assert all(f"{name}=" in repr(stats) for name in STATS)
    with pytest.raises(AttributeError):
        stats.gap_restarts = 0
    assert stats.device_gone is False
    camera.stop()  # the node streams for one camera at a time

    # Phase frames one 60 Hz period apart never form a capture.
    camera = streaming(K.TOFOutput.DEPTH, "raspberry-pi,fps=60,pacing=even")
    assert camera.requestFrame(300) is None
    stats = camera.getStreamStats()
    assert stats.captures_delivered == 0 and stats.gap_restarts > 5, repr(stats)
