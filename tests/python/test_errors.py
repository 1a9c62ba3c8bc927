"""What a failure tells a Python caller: the library's reason inside the
CameraError (and nowhere else), the error's kind as a subclass, a stalled
sensor told from a vanished device, a second program on a camera refused as
busy, and a program that logs the library's diagnostics ending cleanly."""

import os
import subprocess
import sys
import textwrap
import time

import pytest

import kelvora
import KelvoraDepthCamera as K
from kelvora.choice import CameraChoice

pytestmark = pytest.mark.sanitize


@pytest.fixture
def scratch(monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    return tmp_path


# (KELVORA_VIRTUAL_CAMERA or None, Camera arguments, kind, texts the error holds)
REFUSED_OPENS = [
    ("bogus", {}, kelvora.NoCameraError,
     ["KELVORA_VIRTUAL_CAMERA=bogus refused: unknown board 'bogus'",
      "no camera: /dev/video0 cannot be opened"]),
    ("raspberry-pi-5,replay=missing.mcap", {}, kelvora.NoCameraError,
     ["replay file 'missing.mcap' cannot be read: No such file or directory"]),
    ("pc", {"connect": "usb", "config": "missing.cfg"}, kelvora.CameraError,
     ["USB camera: the configuration file 'missing.cfg' cannot be read: No such file or "
      "directory"]),
    ("pc", {}, kelvora.NoCameraError,
     ["no camera: /dev/video0 is a video node, but this board is none the library has a "
      "camera route for", "Error: I2C bus name doesn't match any bus present!"]),
    # No virtual camera: a node no machine has; the error says what to try.
    (None, {"index": 250}, kelvora.NoCameraError,
     ["no camera: /dev/video250 cannot be opened: No such file or directory",
      "kelvora doctor", "--virtual raspberry-pi-5"]),
]


@pytest.mark.parametrize("board, args, kind, texts", REFUSED_OPENS,
                         ids=[f"{c[0]}-{c[1]}" for c in REFUSED_OPENS])
def test_a_refused_open_carries_the_librarys_reason_once(scratch, monkeypatch, capfd, board,
                                                         args, kind, texts):
    if board is None:
        monkeypatch.delenv("KELVORA_VIRTUAL_CAMERA", raising=False)
    else:
        monkeypatch.setenv("KELVORA_VIRTUAL_CAMERA", board)
    capfd.readouterr()
    with pytest.raises(kelvora.CameraError) as refused:
        kelvora.Camera(**args).open()
    error = refused.value
    assert type(error) is kind
    shown = str(error)
    for text in texts:
        assert text in shown and text in error.reason
    # In the order given: the cause first.
    assert [shown.index(t) for t in texts] == sorted(shown.index(t) for t in texts), shown
    assert "\n" not in shown and error.code in (-1, -2)
    assert shown.startswith(("open: ", "openWithFile: "))
    # The reason is in the error only: nothing of the library's on stderr.
    # (The virtual USB SDK, like a real one, prints its own line.)
    err = capfd.readouterr().err
    assert all(text not in err for text in texts), err


def test_the_module_still_writes_its_messages_where_it_always_did(monkeypatch, capfd, tmp_path):
    monkeypatch.setenv("KELVORA_VIRTUAL_CAMERA", "pc")
    camera = K.KelvoraCamera()
    # A folder as the configuration file: a message of the library's own,
    # with a path no other test used (a repeat would be counted, not written).
    assert camera.openWithFile(str(tmp_path), 0) == K.TOFErrorCode.KelvoraUnkownError
    assert capfd.readouterr().err == \
        f"USB camera: the configuration file '{tmp_path}' is not a regular file\n"


def test_each_kind_of_failure_raises_its_own_camera_error(scratch, monkeypatch):
    monkeypatch.setenv("KELVORA_VIRTUAL_CAMERA", "raspberry-pi-5,depth=1500")
    never = kelvora.Camera()
    for attempt in (never.read, never.start, lambda: never.device):
        with pytest.raises(kelvora.NeverOpenedError, match="never opened"):
            attempt()
    assert issubclass(kelvora.NeverOpenedError, kelvora.NotOpenError)

    cam = kelvora.Camera()
    with cam:
        cam.stop()
        with pytest.raises(kelvora.StreamStoppedError, match="the stream stopped"):
            cam.read(timeout=0)
        cam.start()
        held = [cam.read(copy=False) for _ in range(3)]
        with pytest.raises(kelvora.BuffersHeldError, match="all 3 of the camera's buffers"):
            cam.read(copy=False)
        for frame in held:
            frame.release()
    for attempt in (cam.read, cam.start):
        with pytest.raises(kelvora.NotOpenError, match="not open") as closed:
            attempt()
        assert type(closed.value) is kelvora.NotOpenError
    for kind in (kelvora.NotOpenError, kelvora.StreamStoppedError, kelvora.BuffersHeldError,
                 kelvora.NoCameraError, kelvora.CameraBusyError, kelvora.DeviceGoneError):
        assert issubclass(kind, kelvora.CameraError) and kind.__name__ in kelvora.__all__


def test_a_stalled_sensor_times_out_and_a_vanished_device_is_gone(scratch, monkeypatch):
    # A sensor that sends nothing: every capture skipped.
    monkeypatch.setenv("KELVORA_VIRTUAL_CAMERA", "raspberry-pi-5,depth=1500")
    with kelvora.Camera() as cam:
        cam.set_control("skip_frame_loop", 1)
        cam.set_control("skip_frame", 1)
        time.sleep(0.1)
        while cam.device.requestFrame(0) is not None:
            pass
        with pytest.raises(TimeoutError) as stalled:
            cam.read(timeout=200)
        assert not isinstance(stalled.value, kelvora.CameraError)

    # A USB camera whose every capture call fails at once: it went away.
    gone = ",".join(str(n) for n in range(2, 400))
    (scratch / "usb.cfg").write_text(f"width=240\nheight=180\nbits=12\ntimeout_at={gone}\n")
    monkeypatch.setenv("KELVORA_VIRTUAL_CAMERA", "pc")
    with kelvora.Camera("usb", config="usb.cfg") as cam:
        for raise_on_timeout in (True, False):
            with pytest.raises(kelvora.DeviceGoneError, match="device gone: USB camera 0"):
                cam.read(timeout=500, raise_on_timeout=raise_on_timeout)
        assert cam.device.getStreamStats().device_gone


# The close at the end of a with block cannot stop the stream of a camera
# that went away; its error must not take the place of the one that says why.
LEAVING_BLOCKS = {
    "Camera": lambda: kelvora.Camera(),
    "CameraChoice.opened": lambda: CameraChoice().opened(),
}


@pytest.mark.parametrize("block", LEAVING_BLOCKS.values(), ids=LEAVING_BLOCKS.keys())
def test_a_camera_gone_inside_a_with_block_is_the_error_that_leaves_it(monkeypatch, block):
    monkeypatch.setenv("KELVORA_VIRTUAL_CAMERA", "raspberry-pi-5,unplug=3")
    with pytest.raises(kelvora.DeviceGoneError, match="device gone"):
        with block() as cam:
            while True:
                cam.read(timeout=1000)
    assert not cam.is_open


STREAMER = textwrap.dedent("""
    import sys, kelvora
    with kelvora.Camera() as cam:
        cam.read()
        print("streaming", flush=True)
        sys.stdin.readline()
""")


# A Jetson, with no sensor sub-device, adds no report of its own to the line.
@pytest.mark.parametrize("board", ["raspberry-pi-5", "jetson"])
def test_a_second_program_on_a_streaming_camera_is_told_it_is_busy(scratch, monkeypatch, board):
    monkeypatch.setenv("KELVORA_VIRTUAL_CAMERA", f"{board},depth=1500")
    first = subprocess.Popen([sys.executable, "-c", STREAMER], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    try:
        assert first.stdout.readline() == "streaming\n"
        cam = kelvora.Camera()
        with pytest.raises(kelvora.CameraBusyError) as busy:
            with cam:
                pass
        assert str(busy.value) == \
            "start: camera busy: another program is streaming from /dev/video0"
        assert not cam.is_open
    finally:
        first.communicate("\n", timeout=10)
    assert first.returncode == 0
    with kelvora.Camera() as cam:
        assert cam.read().depth is not None, "the node is free once the other program ended"


def test_a_program_that_logs_the_diagnostics_exits_cleanly_with_every_record(scratch):
    # A message queued just before exit, and an interpreter slow to shut down
    # (a camera or a big module torn down): the forwarding thread used to
    # wake in the finalising interpreter and abort the process.
    program = textwrap.dedent("""
        import logging, os, sys, time
        import KelvoraDepthCamera as K
        import kelvora
        logging.basicConfig(stream=sys.stdout, format="logged: %(message)s")
        kelvora.log_to_python()
        with kelvora.Camera() as cam:
            cam.read()
        os.environ["KELVORA_VIRTUAL_CAMERA"] = "pc"
        K.KelvoraCamera().open(K.TOFConnect.CSI, 0)

        class SlowToFinalise:
            def __del__(self):
                time.sleep(0.3)

        keep = SlowToFinalise()
    """)
    env = {**os.environ, "KELVORA_VIRTUAL_CAMERA": "raspberry-pi-5,depth=1500"}
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True,
                          timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    assert "terminate called" not in done.stderr
    assert done.stdout == "logged: Error: I2C bus name doesn't match any bus present!\n", \
        "the record queued at exit was logged, to the logger only"
    assert done.stderr == ""
