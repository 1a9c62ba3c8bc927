"""The USB camera and the 640 x 480 camera from Python, on the virtual camera."""

import contextlib
import os

import numpy as np
import pytest

import KelvoraDepthCamera as K
from conftest import request

USB_CONFIG = """\
# a 240 x 180 camera with 12-bit samples looking at a wall 1.2 m away
width=240
height=180
bits=12
fps=30
depth=1200
"""


@pytest.fixture
def camera(monkeypatch):
    cameras = []

    def make(board):
        monkeypatch.setenv("KELVORA_VIRTUAL_CAMERA", board)
        cam = K.KelvoraCamera()
        cameras.append(cam)
        return cam

    yield make
    for cam in cameras:
        with contextlib.suppress(RuntimeError):
            cam.stop()
        cam.close()


def median_depth(cam, frames=3):
    medians = []
    for _ in range(frames):
        frame = request(cam)
        medians.append(float(np.median(frame.getDepthData())))
        assert cam.releaseFrame(frame) == K.TOFErrorCode.KelvoraSuccess
    return medians


def test_usb_camera_from_a_configuration_file(camera, tmp_path):
    config = tmp_path / "usb-camera.txt"
    config.write_text(USB_CONFIG)
    cam = camera("pc")
    assert cam.openWithFile(str(config)) == K.TOFErrorCode.KelvoraSuccess
    info = cam.getCameraInfo()
    assert (info.connect, info.device_type) == (K.TOFConnect.USB, K.TOFDeviceType.HQVGA)
    assert (info.width, info.height, info.bit_width, info.bpp) == (240, 180, 12, 2)
    assert cam.start(K.TOFOutput.DEPTH) == K.TOFErrorCode.KelvoraSuccess
    for m in median_depth(cam):
        assert abs(m - 1200.0) < 10.0, f"median depth {m}"


def test_usb_default_camera_and_a_refused_configuration(camera, tmp_path):
    cam = camera("pc,depth=2500")
    assert cam.open(K.TOFConnect.USB) == K.TOFErrorCode.KelvoraSuccess
    assert cam.getCameraInfo().device_type == K.TOFDeviceType.HQVGA
    assert cam.start(K.TOFOutput.DEPTH) == K.TOFErrorCode.KelvoraSuccess
    for m in median_depth(cam, 2):
        assert abs(m - 2500.0) < 10.0, f"median depth {m}"
    cam.stop()
    cam.close()

    bad = tmp_path / "bad.txt"
    bad.write_text("bits=99\n")
    other = camera("pc")
    assert other.openWithFile(str(bad)) != K.TOFErrorCode.KelvoraSuccess


@pytest.mark.parametrize(
    "mode, width, height, raw_rows",
    [(K.TofWorkMode.DOUBLE_FREQ, 640, 480, 4810), (K.TofWorkMode.SINGLE_FREQ, 320, 240, 1205)],
)
def test_640_by_480_camera(camera, tmp_path, monkeypatch, mode, width, height, raw_rows):
    monkeypatch.chdir(tmp_path)
    cam = camera("raspberry-pi-5,sensor=vga,depth=1000")
    assert cam.open(K.TOFConnect.CSI, 0) == K.TOFErrorCode.KelvoraSuccess
    assert cam.getCameraInfo().device_type == K.TOFDeviceType.VGA
    assert cam.setControl(K.TOFControl.MODE, int(mode)) == K.TOFErrorCode.KelvoraSuccess
    assert cam.setControl(K.TOFControl.FMT_WIDTH, width) == K.TOFErrorCode.KelvoraSuccess
    assert cam.setControl(K.TOFControl.FMT_HEIGHT, height) == K.TOFErrorCode.KelvoraSuccess

    assert cam.start(K.TOFOutput.DEPTH) == K.TOFErrorCode.KelvoraSuccess
    frame = request(cam, 5000)
    depth = frame.getDepthData()
    assert depth.shape == (height, width) and depth.dtype == np.float32
    assert abs(float(np.median(depth)) - 1000.0) < 10.0, f"median depth {np.median(depth)}"
    cam.releaseFrame(frame)
    cam.stop()

    # The depth SDK's three configuration files were written at start.
    sizes = {name: os.path.getsize(name) for name in
             ("ConfigAlgorithm.json", "ConfigCamera.json", "register.json")}
    assert sizes == {"ConfigAlgorithm.json": 273, "ConfigCamera.json": 9476, "register.json": 946}

    assert cam.start(K.TOFOutput.RAW) == K.TOFErrorCode.KelvoraSuccess
    frame = request(cam, 5000)
    assert frame.getRawData().shape == (raw_rows, width)
    cam.releaseFrame(frame)
