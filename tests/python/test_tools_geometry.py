"""kelvora.geometry: the pinhole model, radial depth, point clouds."""

import numpy as np
import pytest

import kelvora
from kelvora.geometry import PinholeModel, invalid_mask, write_ply

pytestmark = pytest.mark.tools


def depth_frame(board, monkeypatch):
    monkeypatch.setenv("KELVORA_VIRTUAL_CAMERA", board)
    with kelvora.Camera() as cam:
        return cam.read()


def fit_plane(points):
    """RMS distance in metres of points (N, 3) from their least-squares plane."""
    centred = points - points.mean(axis=0)
    normal = np.linalg.svd(centred, full_matrices=False)[2][-1]
    return float(np.sqrt(np.mean((centred @ normal) ** 2)))


def test_the_virtual_cameras_flat_wall_deprojects_to_a_plane(monkeypatch):
    frame = depth_frame("raspberry-pi-5", monkeypatch)
    model = PinholeModel.from_fov(240, 180)  # the virtual camera's 70 degrees
    points = model.deproject(frame.depth)
    # The wall is everything but the box over the middle third.
    wall = np.ones((180, 240), bool)
    wall[60:120, 80:160] = False
    assert fit_plane(points[wall]) < 0.001
    assert fit_plane(points[~wall]) < 0.001, "the box front is flat too"
    np.testing.assert_allclose(np.median(points[~wall][:, 2]), 0.8, atol=0.003)
    # Taken as planar depth, the same wall bends by centimetres.
    assert fit_plane(model.deproject(frame.depth, radial=False)[wall]) > 0.01


def test_radial_and_planar_depth_convert_both_ways():
    model = PinholeModel.from_fov(4, 2, 90.0)
    np.testing.assert_allclose([model.fx, model.fy, model.cx, model.cy], [2, 2, 2, 1])
    radial = np.full((2, 4), 1000.0, np.float32)
    planar = model.radial_to_planar(radial)
    # Pixel (0, 0) looks along (-0.75, -0.25, 1).
    np.testing.assert_allclose(planar[0, 0], 1000.0 / np.sqrt(1 + 0.75**2 + 0.25**2), rtol=1e-6)
    np.testing.assert_allclose(model.planar_to_radial(planar), radial, rtol=1e-6)
    points = model.deproject(radial)
    np.testing.assert_allclose(np.linalg.norm(points, axis=-1), 1.0, rtol=1e-6)
    with pytest.raises(ValueError, match="does not fit"):
        model.deproject(np.zeros((3, 3)))
    with pytest.raises(ValueError, match="field of view"):
        PinholeModel.from_fov(4, 2, 180.0)


def test_calibration_yaml_in_camera_info_form(tmp_path):
    pytest.importorskip("yaml")
    path = tmp_path / "cal.yaml"
    path.write_text("image_width: 240\nimage_height: 180\ncamera_name: kelvora\n"
                    "camera_matrix: {rows: 3, cols: 3, data: [200, 0, 121, 0, 201, 89, 0, 0, 1]}\n"
                    "distortion_model: plumb_bob\n"
                    "distortion_coefficients: {rows: 1, cols: 5, data: [0.1, 0, 0, 0, 0]}\n")
    m = PinholeModel.from_yaml(path)
    assert (m.width, m.height, m.fx, m.fy, m.cx, m.cy) == (240, 180, 200, 201, 121, 89)
    assert m.distortion == (0.1, 0, 0, 0, 0)
    path.write_text("image_width: 240\ncamera_matrix: {data: [1, 2]}\n")
    with pytest.raises(ValueError, match="image_height"):
        PinholeModel.from_yaml(path)


GOOD_CALIBRATION = {
    "image_width": 240, "image_height": 180,
    "camera_matrix": {"rows": 3, "cols": 3, "data": [200, 0, 121, 0, 201, 89, 0, 0, 1]},
    "distortion_model": "plumb_bob",
    "distortion_coefficients": {"rows": 1, "cols": 5, "data": [0.1, 0, 0, 0, 0]},
    "rectification_matrix": {"rows": 3, "cols": 3, "data": [1, 0, 0, 0, 1, 0, 0, 0, 1]},
    "projection_matrix": {"rows": 3, "cols": 4, "data": [200, 0, 121, 0, 0, 201, 89, 0,
                                                         0, 0, 1, 0]},
}


def matrix(*data, rows=3, cols=3):
    return {"rows": rows, "cols": cols, "data": list(data)}


@pytest.mark.parametrize("change, refusal", [
    ({"camera_matrix": matrix(float("nan"), 0, 121, 0, 201, 89, 0, 0, 1)}, "not a finite"),
    ({"camera_matrix": matrix(float("inf"), 0, 121, 0, 201, 89, 0, 0, 1)}, "not a finite"),
    ({"camera_matrix": matrix(1e-300, 0, 121, 0, 1e-300, 89, 0, 0, 1)}, "at least 1 pixel"),
    ({"camera_matrix": matrix(-200, 0, 121, 0, 201, 89, 0, 0, 1)}, "at least 1 pixel"),
    ({"camera_matrix": matrix(200, 0, float("nan"), 0, 201, 89, 0, 0, 1)}, "not a finite"),
    ({"camera_matrix": matrix(200, 0, 500, 0, 201, 89, 0, 0, 1)}, "outside the 240 x 180"),
    ({"camera_matrix": matrix(200, 0, 121, 0, 201, -1, 0, 0, 1)}, "outside the 240 x 180"),
    ({"camera_matrix": matrix(200, 3, 121, 0, 201, 89, 0, 0, 1)}, "must be \\[fx, 0, cx"),
    ({"camera_matrix": matrix(200, 0, 121, 0, 201, 89, 0, 0, 2)}, "must be \\[fx, 0, cx"),
    ({"camera_matrix": {"data": "123456789"}}, "camera_matrix must be"),
    ({"camera_matrix": matrix(200, 0, 121, 0, 201, 89, 0, 0)}, "camera_matrix must be"),
    ({"camera_matrix": {"rows": 1, "cols": 9, "data": [200, 0, 121, 0, 201, 89, 0, 0, 1]}},
     "camera_matrix must be"),
    ({"camera_matrix": matrix("200", 0, 121, 0, 201, 89, 0, 0, 1)}, "not a finite"),
    ({"camera_matrix": matrix(True, 0, 121, 0, 201, 89, 0, 0, 1)}, "not a finite"),
    ({"image_width": 240.9}, "image_width must be a whole number"),
    ({"image_width": True}, "image_width must be a whole number"),
    ({"image_height": 0}, "image_height must be a whole number"),
    ({"image_height": "180"}, "image_height must be a whole number"),
    ({"distortion_coefficients": [0.1, 0, 0, 0, 0]}, "distortion_coefficients must be"),
    ({"distortion_coefficients": matrix(0.1, 0, 0, rows=1, cols=5)},
     "distortion_coefficients must be"),
    ({"distortion_coefficients": matrix(float("nan"), rows=1, cols=1)}, "not a finite"),
    ({"rectification_matrix": matrix(1, 0, 0, 1)}, "rectification_matrix must be"),
    ({"projection_matrix": matrix(*range(12), rows=4, cols=3)}, "projection_matrix must be"),
    ({"distortion_model": ["plumb_bob"]}, "distortion_model must be a name"),
])
def test_calibration_fields_are_checked(change, refusal):
    """Each field that would make the model wrong (a NaN or vanishing focal
    length gave no finite point; a string read as nine numbers) is refused
    with ValueError naming the file."""
    assert PinholeModel.from_camera_info_dict(dict(GOOD_CALIBRATION), source="cal.yaml")
    with pytest.raises(ValueError, match=f"^cal.yaml: .*{refusal}"):
        PinholeModel.from_camera_info_dict(dict(GOOD_CALIBRATION, **change), source="cal.yaml")


def test_calibration_files_that_could_hang_or_flood_are_refused(tmp_path):
    pytest.importorskip("yaml")
    import os
    # Nine levels of nine aliases: 442 bytes that expand to 9^9 items.
    bomb = tmp_path / "bomb.yaml"
    lines = ['a: &a ["x","x","x","x","x","x","x","x","x"]']
    for i, name in enumerate("bcdefghi"):
        prev = "abcdefgh"[i]
        lines.append(f"{name}: &{name} [{','.join(['*' + prev] * 9)}]")
    bomb.write_text("\n".join(lines) + "\n")
    with pytest.raises(ValueError, match="aliases are refused"):
        PinholeModel.from_yaml(bomb)
    fifo = tmp_path / "fifo.yaml"
    os.mkfifo(fifo)
    with pytest.raises(ValueError, match="not a regular file"):
        PinholeModel.from_yaml(fifo)  # no writer: an open that blocks never returns
    big = tmp_path / "big.yaml"
    big.write_text("# " + "x" * (1 << 20) + "\n")
    with pytest.raises(ValueError, match="larger than"):
        PinholeModel.from_yaml(big)
    broken = tmp_path / "broken.yaml"
    for text in ("image_width: [\n", "[" * 100000 + "]" * 100000):
        broken.write_text(text)
        with pytest.raises(ValueError, match="^[^\n]*not YAML [^\n]*$"):
            PinholeModel.from_yaml(broken)


def test_a_calibration_of_another_size_is_not_recorded_under(tmp_path):
    pytest.importorskip("mcap")
    from types import SimpleNamespace

    from kelvora.mcap_io import TakeWriter
    model = PinholeModel.from_camera_info_dict(dict(GOOD_CALIBRATION))
    frame = SimpleNamespace(depth=np.zeros((480, 640), np.float32), timestamp_ms=1, stats=None)
    with TakeWriter(tmp_path / "t.mcap", model=model) as take:
        with pytest.raises(ValueError, match="calibration is for 240 x 180 images; the stream "
                                             "gives 640 x 480"):
            take.write(frame)


def test_invalid_mask_and_ply_of_the_valid_points(tmp_path):
    plyfile = pytest.importorskip("plyfile")
    depth = np.array([[1000, 0], [np.nan, 2000]], np.float32)
    amplitude = np.array([[50, 50], [50, 5]], np.float32)
    bad = invalid_mask(depth, amplitude, min_amplitude=10)
    np.testing.assert_array_equal(bad, [[False, True], [True, True]])
    model = PinholeModel.from_fov(2, 2, 90.0)
    points = model.deproject(depth)
    grey = np.array([[10, 20], [30, 40]], np.uint8)
    assert write_ply(tmp_path / "c.ply", points, grey, mask=invalid_mask(depth)) == 2
    vertex = plyfile.PlyData.read(str(tmp_path / "c.ply"))["vertex"]
    assert len(vertex) == 2 and list(vertex["red"]) == [10, 40]
    np.testing.assert_allclose(vertex["z"][0], points[0, 0, 2])
