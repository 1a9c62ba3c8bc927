"""Depth filters from Python: chains written as text, filtering arrays in
place, a camera that delivers filtered frames, the ground truth they are
measured against, and the commands' --filter."""

import random
import subprocess
import sys

import numpy as np
import pytest

import kelvora
import KelvoraDepthCamera as K
from kelvora.filters import DepthFilter, parse_chain
from kelvora.virtual import ground_truth

# Mixed pixels along the box's edges; still and noise-free.
MIXED_SCENE = "raspberry-pi-5,rays=4"


def test_a_plain_import_reaches_the_filters_and_the_ground_truth():
    program = ("import kelvora; kelvora.filters.parse_chain('default'); "
               "print(kelvora.virtual.ground_truth('raspberry-pi-5').distance.shape)")
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "(180, 240)"


def enabled(chain):
    return {name for name in ("threshold", "flying", "spatial", "temporal", "fill")
            if getattr(chain, name).enabled}


@pytest.mark.parametrize("text,on,check", [
    ("default", {"threshold", "flying", "temporal"}, None),
    ("none", set(), None),
    ("default,spatial,fill", {"threshold", "flying", "spatial", "temporal", "fill"}, None),
    ("threshold:amplitude=80:max=3000, flying", {"threshold", "flying"},
     lambda c: (c.threshold.min_amplitude, c.threshold.max_depth_mm) == (80, 3000)),
    ("default,threshold:amplitude=20:confidence=0.01", {"threshold", "flying", "temporal"},
     lambda c: (c.threshold.min_amplitude, round(c.threshold.min_confidence, 6)) == (20, 0.01)),
    ("temporal:alpha=0.25:persistence=0", {"temporal"},
     lambda c: (c.temporal.alpha, c.temporal.persistence) == (0.25, 0)),
    # Parameters named before 'default' are kept, as after it.
    ("threshold:amplitude=20:confidence=0.01,flying:ratio=0.1,default",
     {"threshold", "flying", "temporal"},
     lambda c: (c.threshold.min_amplitude, round(c.threshold.min_confidence, 6),
                round(c.flying.ratio, 6), round(c.temporal.alpha, 6)) == (20, 0.01, 0.1, 0.4)),
])
def test_chains_from_text(text, on, check):
    chain = parse_chain(text)
    assert enabled(chain) == on
    assert check is None or check(chain)


@pytest.mark.parametrize("text,message", [
    ("median", "unknown filter 'median'"),
    ("flying:size=3", "flying takes key=value parameters (ratio)"),
    ("flying:ratio", "flying takes key=value parameters"),
    ("temporal:persistence=1.5", "temporal persistence must be a whole number"),
    ("temporal:persistence=99999999999999", "temporal persistence must be a whole number"),
    ("temporal:persistence=999999999", "temporal persistence must be from 0 to 255, not"),
    ("flying:ratio=nan", "flying ratio must be a plain decimal number"),
    ("flying:ratio=1e-2", "flying ratio must be a plain decimal number"),
    ("temporal:alpha=2", "temporal alpha must be above 0"),
    ("flying,,spatial", "empty filter"),
    ("default:ratio=1", "'default' takes no parameters"),
    ("fill:x=1", "fill takes key=value parameters (none)"),
    ("default,none", "'none' (no filter) stands alone"),
    ("threshold:confidence=2", "threshold confidence must be from 0 to 1, not 2"),
    ("threshold:min=500:max=100", "threshold min 500 is above threshold max 100: no pixel"),
])
def test_chains_that_do_not_fit_are_refused_with_the_reason(text, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        parse_chain(text)


def test_any_text_gives_a_valid_chain_or_a_value_error():
    # The command line's text is the user's: nothing it holds may raise
    # anything else, nor give a chain outside the ranges.
    rng = random.Random(26)
    words = ["default", "none", "threshold", "flying", "spatial", "temporal", "fill",
             "amplitude", "min", "max", "ratio", "alpha", "persistence", "nan", "inf", "-1",
             "1e9", "0.5", "3", "99999999999", ":", "=", ",", " ", "", "\x00", "é"]
    for _ in range(3000):
        text = "".join(rng.choice(words) for _ in range(rng.randint(0, 8)))
        try:
            chain = parse_chain(text)
        except ValueError:
            continue
        chain.check()


def test_filtering_arrays_in_place_needs_float32_planes_of_the_frame_size():
    f = DepthFilter("threshold:amplitude=50", 4, 2)
    depth = np.full((2, 4), 1000, np.float32)
    amplitude = np.array([[10, 60, 60, 60], [60, 60, 60, 10]], np.float32)
    confidence = amplitude.copy()
    out, conf = f.filtered(depth, amplitude, confidence)
    assert out.tolist() == [[0, 1000, 1000, 1000], [1000, 1000, 1000, 0]]
    assert conf is not None and conf[0, 0] == 0 and conf[0, 1] == 60
    assert np.all(depth == 1000), "filtered() leaves its input alone"
    f.apply(depth, amplitude)
    np.testing.assert_array_equal(depth, out)
    raw = K.DepthFilter(parse_chain("flying"), 4, 2)
    with pytest.raises(TypeError, match="float32"):
        raw.apply(depth.astype(np.float64))
    with pytest.raises(ValueError, match=r"shape \(2, 4\)"):
        raw.apply(np.zeros((4, 2), np.float32))
    with pytest.raises(ValueError, match="C-contiguous"):
        raw.apply(np.zeros((2, 8), np.float32)[:, ::2])
    locked = np.zeros((2, 4), np.float32)
    locked.flags.writeable = False
    with pytest.raises(ValueError, match="writable"):
        raw.apply(locked)
    with pytest.raises(ValueError, match="needs the amplitude"):
        K.DepthFilter(parse_chain("threshold"), 4, 2).apply(depth)
    with pytest.raises(ValueError, match="flying ratio"):
        bad = parse_chain("flying")
        bad.flying.ratio = 0
        K.DepthFilter(bad, 4, 2)


def test_ground_truth_of_the_variables_camera(monkeypatch):
    monkeypatch.setenv("KELVORA_VIRTUAL_CAMERA", MIXED_SCENE)
    truth = ground_truth()
    assert truth.distance.shape == truth.mixed.shape == (180, 240)
    assert truth.mixed.dtype == np.bool_ and int(truth.mixed.sum()) == 2 * 81 + 2 * 59
    assert truth.mixed[60, 100] and truth.mixed[100, 160] and not truth.mixed[90, 120]
    assert abs(float(truth.distance[90, 120]) - 800.0) < 1.0
    assert not ground_truth("pc").mixed.any()
    # A moving box: by measurement 5 its left edge has gone from column 80 to 100.
    moved = ground_truth("pc,motion=1", measurement=5).distance
    assert moved[90, 99] > 1300 > moved[90, 100]
    # The 640 x 480 sensor's frame unless a size is asked for.
    assert ground_truth(" pc , sensor = vga ").distance.shape == (480, 640)
    assert ground_truth("pc,sensor=vga", 320, 240).mixed.shape == (240, 320)
    with pytest.raises(ValueError, match="rays must be"):
        ground_truth("pc,rays=20")
    with pytest.raises(ValueError, match="frame size must be 1 to 4096"):  # before allocating
        ground_truth("pc", 100000, 100000)
    with pytest.raises(ValueError, match="both width and height"):
        ground_truth("pc,sensor=vga", 320)
    monkeypatch.delenv("KELVORA_VIRTUAL_CAMERA")
    with pytest.raises(ValueError, match="no virtual camera"):
        ground_truth()


def test_a_camera_with_filters_delivers_frames_without_flying_pixels(monkeypatch):
    monkeypatch.setenv("KELVORA_VIRTUAL_CAMERA", MIXED_SCENE)
    mixed = ground_truth().mixed
    with kelvora.Camera(filters="threshold,flying") as cam:
        assert cam.filters is not None and cam.filters.flying.enabled
        filtered = cam.read()
        assert not np.any(filtered.depth[mixed] > 0)
        cam.set_filters(None)
        for _ in range(5):  # frames already queued were filtered
            plain = cam.read()
        assert np.all(plain.depth[mixed] > 0)
        np.testing.assert_array_equal(filtered.depth[~mixed], plain.depth[~mixed])
        with pytest.raises(ValueError):
            cam.set_filters("flying:ratio=-1")
        assert cam.filters is None


def test_the_640_x_480_chain_removes_the_mixed_pixels_by_their_confidence(monkeypatch):
    # The depth SDK reads a mixed pixel near the box, where the flying-pixel
    # rule cannot find it, and gives it confidence 0 instead.
    monkeypatch.setenv("KELVORA_VIRTUAL_CAMERA", "raspberry-pi-5,sensor=vga,rays=4")
    mixed = ground_truth(width=640, height=480).mixed
    with kelvora.Camera() as cam:
        plain = cam.read()
    assert np.all(plain.depth[mixed] > 0) and np.all(plain.confidence[mixed] < 0.01)
    with kelvora.Camera(filters="default,threshold:amplitude=20:confidence=0.01") as cam:
        filtered = cam.read()
    assert not np.any(filtered.depth[mixed] > 0)
    np.testing.assert_array_equal(filtered.depth[~mixed] > 0, plain.depth[~mixed] > 0)


def test_a_confidence_bound_is_refused_where_the_sensor_has_no_confidence(monkeypatch):
    # The 240 x 180 sensor's confidence plane is its amplitude: a bound from
    # 0 to 1 would pass every pixel, so it is refused rather than ignored.
    monkeypatch.setenv("KELVORA_VIRTUAL_CAMERA", MIXED_SCENE)
    for connect in ("csi", "usb"):
        with pytest.raises(kelvora.CameraError, match="240 x 180 sensor has no confidence"):
            kelvora.Camera(connect, filters="threshold:confidence=0.5").open()
    with kelvora.Camera() as cam:
        with pytest.raises(kelvora.CameraError, match="bound the amplitude"):
            cam.set_filters("default,threshold:amplitude=20:confidence=0.01")
        assert cam.filters is None
        cam.set_filters("threshold:amplitude=20")


def test_commands_take_a_filter(tmp_path, monkeypatch):
    pytest.importorskip("click")
    from click.testing import CliRunner

    from kelvora.cli import main

    def run(*args):
        return CliRunner().invoke(main, list(args), catch_exceptions=False)

    result = run("record", "--virtual", "radxa-rock", "--raw", "--filter", "default", "-o",
                 str(tmp_path / "t.mcap"))
    assert result.exit_code == 1 and "--filter works on depth frames" in result.output
    result = run("view", "--virtual", "radxa-rock", "--filter", "median", "-o",
                 str(tmp_path / "v.png"))
    assert result.exit_code == 2 and "unknown filter 'median'" in result.output
    pytest.importorskip("matplotlib")
    monkeypatch.delenv("DISPLAY", raising=False)
    monkeypatch.delenv("WAYLAND_DISPLAY", raising=False)
    result = run("view", "--virtual", MIXED_SCENE, "--filter", "default,fill", "--frames", "2",
                 "-o", str(tmp_path / "v.png"))
    assert result.exit_code == 0 and (tmp_path / "v.png").exists(), result.output
    pytest.importorskip("mcap")  # no filter goes with --raw
    result = run("record", "--virtual", "radxa-rock", "--raw", "--filter", "none", "--quiet",
                 "--duration", "0.2", "-o", str(tmp_path / "none.mcap"))
    assert result.exit_code == 0, result.output
