"""Faults a program asks KELVORA_VIRTUAL_CAMERA for, seen the way a program
sees them on hardware: in the stream statistics, as the exception raised,
and after how long it is told."""

import pathlib
import time

import pytest

import kelvora
import KelvoraDepthCamera as K


@pytest.fixture
def camera(monkeypatch):
    """A started depth stream of the 240 x 180 virtual camera at 30
    measurements a second with `faults` added to its text."""
    opened = []

    def make(faults):
        monkeypatch.setenv("KELVORA_VIRTUAL_CAMERA", f"raspberry-pi-5,fps=30,{faults}")
        cam = kelvora.Camera()
        opened.append(cam)
        cam.open()
        return cam
    yield make
    for cam in opened:
        cam.close()


def read_frames(cam, n, timeout=2000):
    return [cam.read(timeout) for _ in range(n)]


def test_stall_stops_frames_for_its_length_and_counts_a_read_time_out(camera):
    cam = camera("stall=3,stall_ms=3000")
    cam.start()
    read_frames(cam, 3)
    t0 = time.monotonic()
    # The program is told by its own time-out; the transport counts a read
    # that waited 2 s in vain.
    with pytest.raises(TimeoutError):
        cam.read(2500)
    assert time.monotonic() - t0 >= 2.4
    assert cam.device.getStreamStats().read_timeouts == 1
    # Then frames come again, 3 s after the stall began.
    cam.read(2000)
    assert time.monotonic() - t0 >= 2.9


def test_a_stall_without_length_lasts(camera):
    cam = camera("stall=2")
    cam.start()
    read_frames(cam, 2)
    assert cam.read(2500, raise_on_timeout=False) is None
    assert cam.read(500, raise_on_timeout=False) is None


def test_queue_error_restarts_the_stream_and_frames_go_on(camera):
    cam = camera("queue_error=3")
    cam.start()
    t0 = time.monotonic()
    read_frames(cam, 6)
    # A restart costs about one measurement, not a time-out.
    assert time.monotonic() - t0 < 1.5
    stats = cam.device.getStreamStats()
    assert stats.stream_restarts == 1
    assert (stats.last_error, stats.last_request) == (5, "VIDIOC_DQBUF")  # EIO


@pytest.mark.parametrize("key, counter", [
    ("error_frame=6", "error_buffers"),
    ("short_frame=6", "short_buffers"),
])
def test_a_broken_buffer_is_counted_and_never_delivered(camera, key, counter):
    cam = camera(key)
    cam.start()
    frames = read_frames(cam, 4)
    stats = cam.device.getStreamStats()
    assert getattr(stats, counter) == 1
    # The capture it belonged to starts again: every frame delivered is whole.
    assert stats.captures_delivered >= 4
    for frame in frames:
        assert frame.depth is not None and frame.depth.shape == (180, 240)


def test_a_failing_request_reaches_the_program_with_its_error_number(camera):
    # At start: the kind of failure the error number means, at once.
    cam = camera("fail=VIDIOC_REQBUFS:EBUSY")
    t0 = time.monotonic()
    with pytest.raises(kelvora.CameraBusyError, match="start: camera busy"):
        cam.start()
    assert time.monotonic() - t0 < 1.0
    # While streaming: the statistics carry the request and its error
    # number, and the stream goes on.
    cam = camera("fail=VIDIOC_QBUF:ENOMEM:12")
    cam.start()
    read_frames(cam, 6)
    stats = cam.device.getStreamStats()
    assert (stats.last_error, stats.last_request) == (12, "VIDIOC_QBUF")


@pytest.mark.parametrize("text, refusal", [
    ("stall=0", "stall must be a whole number of measurements from 1"),
    ("stall_ms=100", "stall_ms needs stall"),
    ("queue_error=x", "queue_error must be a whole number"),
    ("error_frame=-1", "error_frame must be a whole number of frames"),
    ("fail=VIDIOC_DQBUF", "fail must be <request>:<error>"),
    ("fail=VIDIOC_NOPE:EIO", "fail must be <request>:<error>"),
    ("fail=VIDIOC_DQBUF:EWHAT", "fail must be <request>:<error>"),
    ("fail=VIDIOC_DQBUF:5:0", "fail must be <request>:<error>"),
])
def test_fault_values_that_do_not_fit_are_refused_with_one_line(monkeypatch, capfd, text,
                                                               refusal):
    monkeypatch.setenv("KELVORA_VIRTUAL_CAMERA", f"raspberry-pi-5,{text}")
    cam = K.KelvoraCamera()
    assert cam.open(K.TOFConnect.CSI, 0) != K.TOFErrorCode.KelvoraSuccess
    err = capfd.readouterr().err
    assert refusal in err and err.count("\n") == 1, err


def test_a_take_cut_while_it_replays_reads_as_an_unplugged_camera(monkeypatch, tmp_path, capfd):
    take = tmp_path / "take.mcap"
    fixture = pathlib.Path(__file__).parent.parent / "fixtures" / "replay_hqvga.mcap"
    take.write_bytes(fixture.read_bytes())
    monkeypatch.setenv("KELVORA_VIRTUAL_CAMERA", f"raspberry-pi-5,replay={take}")
    cam = kelvora.Camera()
    cam.open()
    cam.start()
    cam.read()
    take.write_bytes(b"")
    t0 = time.monotonic()
    # Told when its read finds no frame: frames captured before the cut may
    # still come, none of zeros.
    with pytest.raises(kelvora.DeviceGoneError):
        while True:
            assert cam.read(1000).depth.max() > 0
    assert time.monotonic() - t0 < 2.0
    with pytest.raises(kelvora.CameraError):
        cam.close()  # the stream of a camera that is gone cannot be stopped cleanly
    assert capfd.readouterr().err.count("changed while it played") == 1
