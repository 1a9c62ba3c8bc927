"""Each example runs once, headless, on the virtual camera."""

import os
import pathlib
import resource
import signal
import subprocess
import sys

import numpy as np
import pytest

from conftest import KNOWN_SCENE

pytestmark = pytest.mark.tools

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def run_example(script, *args, cwd, board=KNOWN_SCENE, **options):
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    env.pop("KELVORA_VIRTUAL_CAMERA", None)
    module_dir = os.environ.get("KELVORA_MODULE_DIR")
    if module_dir:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_dir, env.get("PYTHONPATH")]))
    command = [sys.executable, str(EXAMPLES / script), *args]
    if board:
        command += ["--virtual", board]
    return subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True, timeout=120,
                          **options)


def read_png_size(path):
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is no PNG"
    return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


def test_preview_writes_images_and_prints_timing(tmp_path):
    pytest.importorskip("matplotlib")
    result = run_example("preview.py", "--headless", "--frames", "10", "--out", "shots",
                         cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "frames/s" in result.stdout and "latency per frame" in result.stdout, result.stdout
    # The picture of kelvora view: depth with its colour bar beside amplitude.
    assert read_png_size(tmp_path / "shots" / "view.png") == (1100, 440)


@pytest.mark.parametrize("raw", [False, True], ids=["depth", "raw"])
def test_save_frames_writes_npz(tmp_path, raw):
    args = ["--frames", "4", "-o", "frames.npz"] + (["--raw"] if raw else [])
    result = run_example("save_frames.py", *args, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "4 frames" in result.stdout
    with np.load(tmp_path / "frames.npz") as saved:
        planes = ["raw"] if raw else ["depth", "amplitude", "confidence"]
        assert sorted(saved.files) == sorted(planes + ["timestamps_ms", "sequences"])
        assert saved["timestamps_ms"].shape == (4,) and saved["timestamps_ms"].dtype == np.uint64
        assert np.all(np.diff(saved["timestamps_ms"].astype(np.int64)) > 0)
        if raw:
            assert saved["raw"].dtype == np.int16 and saved["raw"].shape[0] == 4
        else:
            assert saved["depth"].shape == (4, 180, 240) and saved["depth"].dtype == np.float32
            assert abs(float(np.median(saved["depth"])) - 1500.0) < 15.0


def test_point_cloud_of_a_flat_wall(tmp_path):
    pytest.importorskip("plyfile")
    result = run_example("point_cloud.py", "--fov", "90", "-o", "cloud.ply", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    data = (tmp_path / "cloud.ply").read_bytes()
    header, body = data.split(b"end_header\n", 1)
    count = int(header.split(b"element vertex ")[1].split(b"\n")[0])
    assert 0 < count <= 240 * 180
    vertex = np.dtype([("x", "<f4"), ("y", "<f4"), ("z", "<f4"), ("r", "u1"), ("g", "u1"),
                       ("b", "u1")])
    points = np.frombuffer(body, dtype=vertex)
    assert len(points) == count
    # Every pixel of the scene is 1.5 m away along its ray.
    distance = np.sqrt(points["x"] ** 2 + points["y"] ** 2 + points["z"] ** 2)
    assert abs(float(np.median(distance)) - 1.5) < 0.015
    # A 90 degree field of view: the image edge lies as far sideways as forward.
    edge = points[points["x"] == points["x"].max()]
    assert abs(float(edge["x"][0] / edge["z"][0]) - 1.0) < 0.05


# The library each example checks for before it opens the camera.
NEEDS = {"preview.py": "matplotlib", "save_frames.py": None, "point_cloud.py": "plyfile"}


@pytest.mark.parametrize("script", NEEDS)
def test_examples_fail_with_one_line_when_no_camera_opens(tmp_path, script):
    if NEEDS[script]:
        pytest.importorskip(NEEDS[script])
    # No virtual camera, and no camera on /dev/video99.
    result = run_example(script, "--index", "99", cwd=tmp_path, board=None)
    assert result.returncode == 1, result.stderr
    errors = [line for line in result.stderr.splitlines() if line.startswith("error:")]
    assert len(errors) == 1, result.stderr
    assert errors[0].startswith("error: cannot open the camera on CSI index 99"), result.stderr
    assert "Traceback" not in result.stderr


@pytest.mark.parametrize("script,argv,expected", [
    ("save_frames.py", ["-o", "{d}/missing/f.npz"], "folder {d}/missing does not exist"),
    ("save_frames.py", ["-o", "/proc/f.npz"], "cannot write in /proc"),
    ("save_frames.py", ["--raw", "-o", "/proc/frames"], "cannot make folder /proc/frames"),
    ("point_cloud.py", ["-o", "{d}/missing/c.ply"], "folder {d}/missing does not exist"),
    ("point_cloud.py", ["--calibration", "{d}/missing.yaml"],
     "--calibration {d}/missing.yaml does not exist"),
    ("point_cloud.py", ["--calibration", "{d}/broken.yaml"],
     "--calibration {d}/broken.yaml: not YAML"),
])
def test_examples_refuse_a_bad_path_with_one_line(tmp_path, script, argv, expected):
    if NEEDS[script]:
        pytest.importorskip(NEEDS[script])
    if "--calibration" in argv:
        pytest.importorskip("yaml")
    (tmp_path / "broken.yaml").write_text("image_width: [240\n")
    result = run_example(script, *[arg.format(d=tmp_path) for arg in argv], cwd=tmp_path)
    assert result.returncode == 1 and "Traceback" not in result.stderr, result.stderr
    (line,) = result.stderr.splitlines()
    assert line.startswith("error: " + expected.format(d=tmp_path)), line
    assert sorted(p.name for p in tmp_path.iterdir()) == ["broken.yaml"], "something was written"


def test_save_frames_on_a_failing_disk_is_one_line(tmp_path):
    def small_files():  # writes fail as on a full disk (EFBIG), with no root needed
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))
    result = run_example("save_frames.py", "-n", "40", "-o", "f.npz", cwd=tmp_path,
                         preexec_fn=small_files)
    assert result.returncode == 1 and "Traceback" not in result.stderr, result.stderr
    assert result.stderr.splitlines() == ["error: writing f.npz: File too large; nothing written"]
