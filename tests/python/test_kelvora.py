"""The kelvora package on the virtual camera: the context manager, frame
iteration and its buffers, the newest frame, errors and time-outs."""

import asyncio
import logging
import pathlib
import time

import numpy as np
import pytest

import kelvora
import KelvoraDepthCamera as K
from conftest import CAMERA_BOARDS

pytestmark = pytest.mark.sanitize

USB_CONFIG = "width=240\nheight=180\nbits=12\nfps=30\ndepth=1200\n"

# (KELVORA_VIRTUAL_CAMERA, Camera arguments, plane shape, scene depth in mm)
CAMERAS = [
    *[(f"{board},depth=1500", {}, (180, 240), 1500.0)
      for board in CAMERA_BOARDS],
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
        assert f.stats is not None and f.stats.captures_delivered >= f.sequence + 1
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


def test_frames_cross_process_queues_and_views_refuse_copies(virtual):
    import copy
    import multiprocessing
    import pickle
    virtual("raspberry-pi-5")
    with kelvora.Camera() as cam:
        frame = cam.read()
        # Its stream statistics once made a Frame unpicklable, which failed
        # only inside the queue's feeder thread.
        queue = multiprocessing.Queue()
        queue.put(frame)
        back = queue.get(timeout=10)
        np.testing.assert_array_equal(back.depth, frame.depth)
        assert (back.sequence, back.timestamp_ms) == (frame.sequence, frame.timestamp_ms)
        assert back.stats.frames_read == frame.stats.frames_read
        with cam.read(copy=False) as view:
            # A copy would release the camera's buffer a second time.
            for make in (copy.copy, copy.deepcopy, pickle.dumps):
                with pytest.raises(TypeError, match="copy\\(\\) gives a Frame"):
                    make(view)
            assert view.copy().depth is not None


@pytest.mark.parametrize("board,control,value,hint", [
    ("raspberry-pi-5", "frame_rate", 15,
     "the 240 x 180 sensor does not set frame_rate; the 640 x 480 sensor takes 1 to"),
    ("raspberry-pi-5", "mode", 1, "the 240 x 180 sensor does not set mode; the 640 x 480"),
    ("raspberry-pi-5,sensor=vga", "range", 2000,
     "the 640 x 480 sensor does not set range; the 240 x 180 sensor takes 2000 or 4000 mm"),
    ("raspberry-pi-5,sensor=vga", "frame_rate", 99, "the 640 x 480 sensor takes frame_rate 1 to"),
    ("raspberry-pi-5", "exposure", 3, "the exposure is read only on both sensors"),
])
def test_a_refused_control_says_which_sensor_takes_it(virtual, board, control, value, hint):
    virtual(board)
    with kelvora.Camera() as cam, pytest.raises(kelvora.CameraError) as refused:
        cam.set_control(control, value)
    assert hint in str(refused.value)
    assert refused.value.code == int(K.TOFErrorCode.KelvoraInvalidParameter)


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


def test_diagnostics_go_to_the_kelvora_logger_when_asked(virtual, caplog, capfd):
    virtual("pc")  # no CSI port: the open reports why on the diagnostics
    message = "I2C bus name doesn't match any bus present!"

    def fail_to_open():
        # The module's own camera: kelvora.Camera puts the text in its error.
        status = K.KelvoraCamera().open(K.TOFConnect.CSI, 0)
        assert status == K.TOFErrorCode.KelvoraSystemError

    kelvora.log_to_python()
    try:
        with caplog.at_level(logging.WARNING, logger="kelvora"):
            fail_to_open()
            deadline = time.monotonic() + 5
            while not any(message in r.getMessage() for r in caplog.records):
                assert time.monotonic() < deadline, "the message never reached the logger"
                time.sleep(0.01)
        record = next(r for r in caplog.records if message in r.getMessage())
        assert record.name == "kelvora" and record.levelno == logging.WARNING
        assert not record.getMessage().endswith("\n")
        assert message not in capfd.readouterr().err
    finally:
        kelvora.log_to_python(False)
    fail_to_open()
    assert message in capfd.readouterr().err, "by default the text goes to stderr"


def test_aframes_leaves_the_event_loop_running(virtual):
    virtual("raspberry-pi-5,depth=1500,fps=10")

    async def ticks_per_second(work):
        ticks = 0
        done = asyncio.Event()

        async def ticker():
            nonlocal ticks
            while not done.is_set():
                ticks += 1
                await asyncio.sleep(0.002)

        ticking = asyncio.create_task(ticker())
        t0 = time.monotonic()
        result = await work()
        elapsed = time.monotonic() - t0
        done.set()
        await ticking
        return ticks / elapsed, result

    async def five_frames():
        frames = []
        with kelvora.Camera() as cam:
            async for frame in cam.aframes(latest=True):
                frames.append(frame)
                if len(frames) == 5:
                    return frames
        return frames

    async def main():
        alone, _ = await ticks_per_second(lambda: asyncio.sleep(0.3))
        waiting, frames = await ticks_per_second(five_frames)
        return alone, waiting, frames

    alone, waiting, frames = asyncio.run(main())
    assert [f.depth is not None for f in frames] == [True] * 5
    assert [f.sequence for f in frames] == sorted({f.sequence for f in frames})
    # Waits that held the interpreter lock stalled the loop for each frame
    # (about 100 ms at 10 frames/s).
    assert waiting > 0.5 * alone, f"{waiting:.0f} ticks/s while waiting, {alone:.0f} alone"
