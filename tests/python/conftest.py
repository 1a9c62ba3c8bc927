"""Shared fixtures for the KelvoraDepthCamera tests.

The module is imported as installed (`pip install .`); KELVORA_MODULE_DIR
may name a build folder that holds it instead (a CMake build's lib/).
"""

import contextlib
import gc
import os
import sys

import pytest

_module_dir = os.environ.get("KELVORA_MODULE_DIR")
if _module_dir:
    # Absolute, so that examples run from another folder find it too.
    _module_dir = os.environ["KELVORA_MODULE_DIR"] = os.path.abspath(_module_dir)
    sys.path.insert(0, _module_dir)

import KelvoraDepthCamera as K  # noqa: E402

# A virtual machine of this run's own (its programs share the virtual video
# nodes), so another run side by side never finds a camera busy.
os.environ["KELVORA_VIRTUAL_MACHINE"] = (os.environ.get("KELVORA_VIRTUAL_MACHINE", "")
                                         + f"/pytest-{os.getpid()}")

# The 240 x 180 sensor on a Raspberry Pi 5 looking at a flat wall 1.5 m away.
KNOWN_SCENE = "raspberry-pi-5,depth=1500"

# The virtual boards with a CSI camera (every board but "pc").
CAMERA_BOARDS = ("jetson-nano", "jetson", "raspberry-pi", "raspberry-pi-5", "radxa-rock")


@pytest.fixture
def no_virtual_camera(monkeypatch):
    monkeypatch.delenv("KELVORA_VIRTUAL_CAMERA", raising=False)


@pytest.fixture
def streaming(monkeypatch):
    """Opens a virtual camera on CSI and starts a stream: streaming(output, board)."""
    cameras = []

    def open_and_start(output=K.TOFOutput.DEPTH, board=KNOWN_SCENE):
        monkeypatch.setenv("KELVORA_VIRTUAL_CAMERA", board)
        camera = K.KelvoraCamera()
        cameras.append(camera)
        status = camera.open(K.TOFConnect.CSI, 0)
        assert status == K.TOFErrorCode.KelvoraSuccess, f"open on {board}: {status}"
        status = camera.start(output)
        assert status == K.TOFErrorCode.KelvoraSuccess, f"start {output} on {board}: {status}"
        return camera

    yield open_and_start
    for camera in cameras:
        with contextlib.suppress(RuntimeError):  # stop() raises when not streaming
            camera.stop()
        camera.close()
    cameras.clear()
    gc.collect()


def request(camera, timeout_ms=2000):
    """The next frame, failing the test when none arrives in time."""
    frame = camera.requestFrame(timeout_ms)
    assert frame is not None, f"no frame within {timeout_ms} ms"
    return frame
