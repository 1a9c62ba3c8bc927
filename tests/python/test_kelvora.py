"""The kelvora package on the virtual camera: the context manager, frame
iteration and its buffers, the newest frame, errors and time-outs."""

import pathlib
import time

import numpy as np
import pytest

import KelvoraDepthCamera as K
import kelvora

USB_CONFIG = "width=240\nheight=180\nbits=12\nfps=30\ndepth=1200\n"

# (KELVORA_VIRTUAL_CAMERA, Camera arguments, plane shape, scene depth in mm)
CAMERAS = [
    *[(f"{board},depth=1500", {}, (180, 240), 1500.0)
      for board in ("jetson-nano", "jetson", "raspberry-pi", "raspberry-pi-5", "radxa-rock")],
    ("pc", {"connect": "usb", "config": "usb.txt"}, (180, 240), 1200.0),
    ("raspberry-pi-5,sensor=vga,depth=1000", {}, (480, 640), 1000.0),
]


@pytest.fixture
def virtual(monkeypatch, tmp_path):
    """Selects a virtual camera and runs the test in a scratch folder (the
    640 x 480 camera writes its SDK's files into the working directory)."""
    monkeypatch.chdir(tmp_path)

    def use(board):
        monkeypatch.setenv("KELVORA_VIRTUAL_CAMERA", board)
    return use


@pytest.mark.parametrize("board, args, shape, depth_mm", CAMERAS, ids=[c[0] for c in CAMERAS])
def test_with_camera_iterates_frames_on_every_virtual_camera(virtual, board, args, shape,
                                                             depth_mm):
    virtual(board)
    pathlib.Path("usb.txt").write_text(USB_CONFIG)
    with kelvora.Camera(**args) as cam:
        assert cam.output == "depth" and "streaming depth" in repr(cam)
        frames = []
        for frame in cam.frames(timeout=5000):
            frames.append(frame)
            if len(frames) == 3:
                break
    assert not cam.is_open and "closed" in repr(cam)
    assert [f.sequence for f in frames] == [0, 1, 2]
    stamps = [f.timestamp_ms for f in frames]
    assert stamps == sorted(stamps) and len(set(stamps)) == 3, stamps
    for f in frames:
        for plane in (f.depth, f.amplitude, f.confidence):
            assert plane is not None and plane.shape == shape and plane.dtype == np.float32
            assert plane.flags.owndata
        assert f.raw is None and (f.height, f.width) == shape
        assert abs(float(np.median(f.depth)) - depth_mm) < 15.0
    assert "depth #2" in repr(frames[2]) and "amplitude" in repr(frames[2])


def test_frames_restart_the_stream_for_raw_and_hold_no_buffer(virtual):
    virtual("raspberry-pi-5,depth=1500")
    with kelvora.Camera() as cam:
        kept = []
        for frame in cam.frames("raw"):
            kept.append(frame)  # the caller keeps every frame: copies, not buffers
            time.sleep(0.1)      # a slow loop body
            if len(kept) == 5:
                break
        assert cam.output == "raw"
        assert [f.sequence for f in kept] == list(range(5))
        assert all(f.raw is not None and f.raw.shape == (720, 240) and f.depth is None
                   for f in kept)
        # Every buffer is back with the camera: three frames can be held again.
        held = [cam.device.requestFrame(2000) for _ in range(3)]
        assert all(h is not None for h in held)
        for h in held:
            assert cam.device.releaseFrame(h) == K.TOFErrorCode.KelvoraSuccess


@pytest.mark.parametrize("latest, max_age_periods", [(True, 1.25), (False, None)])
def test_latest_gives_the_newest_frame_to_a_slow_reader(virtual, latest, max_age_periods):
    virtual("raspberry-pi-5,depth=1500,fps=5")
    period_ms = 200.0
    ages, sequences = [], []
    with kelvora.Camera() as cam:
        time.sleep(0.7)  # let the queue fill
        for frame in cam.frames(latest=latest):
            ages.append(frame.received_ms - frame.timestamp_ms)
            sequences.append(frame.sequence)
            if len(ages) == 4:
                break
            time.sleep(0.5)
    if latest:
        assert max(ages) <= max_age_periods * period_ms, ages
        assert sequences != list(range(4)), "dropped frames leave gaps in the sequence"
    else:
        # The oldest queued frame: what latest=True is for.
        assert max(ages) > 1.5 * period_ms, ages


def test_time_outs_raise_or_give_none_and_errors_carry_the_status(virtual):
    virtual("raspberry-pi-5,depth=1500")
    with kelvora.Camera() as cam:
        # Every frame skipped: nothing is ever delivered.
        cam.set_control("skip_frame_loop", 1)
        cam.set_control(K.TOFControl.SKIP_FRAME, 1)
        time.sleep(0.1)
        while cam.device.requestFrame(0) is not None:
            pass
        t0 = time.monotonic()
        with pytest.raises(TimeoutError):
            cam.read(timeout=100)
        assert 0.09 <= time.monotonic() - t0 < 1.0
        assert cam.read(timeout=0, raise_on_timeout=False) is None
        assert next(cam.frames(timeout=50, raise_on_timeout=False)) is None
        with pytest.raises(ValueError, match="32767"):
            cam.read(timeout=40000)
        with pytest.raises(ValueError, match="unknown control"):
            cam.set_control("brightness", 1)
        with pytest.raises(kelvora.CameraError) as refused:
            cam.set_control("frame_rate", 100000)
        assert refused.value.code == int(K.TOFErrorCode.KelvoraInvalidParameter)
        cam.set_control(K.TOFControl.SKIP_FRAME, 0)
        cam.stop()
        cam.stop()  # no stream: nothing to do
        with pytest.raises(kelvora.CameraError, match="stream stopped"):
            cam.read(timeout=0)
        assert next(cam.frames("depth")).sequence == 0, "frames() starts the stream again"

    virtual("pc")  # no CSI port: the open fails
    cam = kelvora.Camera()
    with pytest.raises(kelvora.CameraError) as failed:
        with cam:
            pass
    assert failed.value.operation == "open" and failed.value.code == -2
    assert failed.value.text == K.TOFErrorCode.KelvoraSystemError.str() == "System error"
    assert not cam.is_open
    with pytest.raises(ValueError):
        kelvora.Camera("csi", config="usb.txt")


def test_the_block_closes_the_camera_when_its_body_raises(virtual):
    virtual("raspberry-pi-5,depth=1500")
    with pytest.raises(ZeroDivisionError):
        with kelvora.Camera() as cam:
            next(cam.frames())
            1 / 0
    assert not cam.is_open and cam.output is None
    # Closed for real: a new camera opens the same node and streams.
    with kelvora.Camera() as again:
        assert again.read().depth is not None
