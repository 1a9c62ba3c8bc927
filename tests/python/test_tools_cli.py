"""The kelvora command on the virtual camera: list, info, capture, view."""

import numpy as np
import pytest

pytest.importorskip("click")
from click.testing import CliRunner  # noqa: E402

from conftest import CAMERA_BOARDS  # noqa: E402
from kelvora.cli import main  # noqa: E402

pytestmark = pytest.mark.tools



def run(*args):
    return CliRunner().invoke(main, list(args), catch_exceptions=False)


# What `list` reads through the library's seam on each virtual board, as on a
# real one: the device-tree model, the video node and what it is, and the
# sensor's sub-device where the board has a media graph.
LISTINGS = [
    ("jetson-nano", "NVIDIA Jetson Nano", "/dev/video0: vi-output, kelvora-quadrinet 6-000c "
     "(camera module)", None, "240 x 180, HQVGA"),
    ("jetson", "NVIDIA Jetson Xavier NX", "/dev/video0: vi-output, kelvora-quadrinet 30-000c "
     "(camera module)", None, "240 x 180, HQVGA"),
    ("raspberry-pi", "Raspberry Pi 4", "/dev/video0: csi-capture-image (media graph with a "
     "camera module)", "/dev/v4l-subdev0: kelvora-quadrinet 10-000c", "240 x 180, HQVGA"),
    ("raspberry-pi-5", "Raspberry Pi 5", "/dev/video0: rp1-cfe-csi2_ch0 (media graph with a "
     "camera module)", "/dev/v4l-subdev1: kelvora-quadrinet 4-000c", "240 x 180, HQVGA"),
    ("radxa-rock", "Radxa ROCK 5B", "/dev/video0: stream_mipi_id0 (media graph with a camera "
     "module)", "/dev/v4l-subdev1: m00_b_kelvora-quadrinet 7-000c", "240 x 180, HQVGA"),
    ("raspberry-pi,sensor=vga", "Raspberry Pi 4", "/dev/video0: csi-capture-image (media graph "
     "with a camera module)", "/dev/v4l-subdev0: kelvora-quadrinet 10-000c", "640 x 480, VGA"),
    ("pc", "no device-tree model", "/dev/video0: USB Camera: USB Camera (no camera module seen)",
     None, "no camera (open:"),
]


@pytest.mark.parametrize("board,model,node,sensor,camera", LISTINGS)
def test_list_and_info_on_every_board(board, model, node, sensor, camera, capfd):
    result = run("list", "--virtual", board)
    assert result.exit_code == 0, result.output
    lines = result.output.splitlines()
    assert lines[0].startswith(f"board: {model}") and lines[0].endswith(f" (virtual {board})")
    assert lines[1] == node
    rest = lines[2:]
    if sensor is not None:
        assert rest.pop(0) == f"{sensor} (sensor sub-device)"
    assert rest[0].startswith("CSI index 0: ") and camera in rest[0], lines
    # The USB SDK's stand-in loads on the virtual board, so a USB camera is tried.
    assert rest[1] == "USB index 0: 240 x 180, HQVGA", lines
    info = run("info", "--virtual", board)
    if board == "pc":
        assert info.exit_code == 1
        assert info.output.startswith("error: cannot open the camera on CSI index 0 (virtual pc)")
        return
    assert info.exit_code == 0, info.output
    assert f"sensor: {camera}, 12-bit samples" in info.output
    assert "  range: " in info.output
    # The Jetsons have no sensor sub-device to read the exposure from: said
    # in its line, not as a stray report, and not as a value of 0.
    (exposure,) = [line for line in info.output.splitlines() if line.startswith("  exposure: ")]
    if board.startswith("jetson"):
        assert exposure == "  exposure: not readable (VIDIOC_G_CTRL: Bad file descriptor)"
    else:
        assert exposure.split(": ")[1].isdigit(), exposure
    assert "VIDIOC_G_CTRL" not in capfd.readouterr().err
    assert "libsi4c (640 x 480 depth): found, /" in info.output


def test_capture_to_a_folder_writes_16_bit_depth_pngs_in_mm(tmp_path):
    image = pytest.importorskip("PIL.Image")
    out = tmp_path / "frames"
    result = run("capture", "--virtual", "radxa-rock,depth=1234.4", "-n", "3", "-o", str(out))
    assert result.exit_code == 0, result.output
    for n in range(3):
        png = image.open(out / f"depth_{n:04d}.png")
        assert png.mode.startswith("I;16") and png.size == (240, 180)
        depth = np.asarray(png)
        assert abs(float(np.median(depth)) - 1234) <= 3
        saved = np.load(out / f"frame_{n:04d}.npz")
        np.testing.assert_array_equal(depth, np.rint(saved["depth"]).astype(np.uint16))
    npz = tmp_path / "raw.npz"
    assert run("capture", "--virtual", "jetson", "--raw", "-n", "2", "-o", str(npz)).exit_code == 0
    saved = np.load(npz)
    assert saved["raw"].shape == (2, 720, 240) and saved["raw"].dtype == np.int16
    assert np.all(np.diff(saved["timestamps_ms"].astype(np.int64)) > 0)


def test_view_writes_depth_with_a_colour_bar_without_a_display(tmp_path, monkeypatch):
    pytest.importorskip("matplotlib")
    image = pytest.importorskip("PIL.Image")
    monkeypatch.delenv("DISPLAY", raising=False)
    monkeypatch.delenv("WAYLAND_DISPLAY", raising=False)
    monkeypatch.chdir(tmp_path)
    result = run("view", "--virtual", "raspberry-pi-5", "--frames", "5")
    assert result.exit_code == 0 and "wrote view.png" in result.output, result.output
    picture = np.asarray(image.open(tmp_path / "view.png").convert("RGB"))
    assert picture.shape == (440, 1100, 3)
    # The depth half is colour-mapped (many hues), the amplitude half grey.
    left, right = picture[:, :550].reshape(-1, 3), picture[:, 550:].reshape(-1, 3)
    assert len(np.unique(left // 16, axis=0)) > 50
    assert np.abs(right.astype(int) - right.mean(axis=1, keepdims=True)).max() < 8


def test_view_of_a_flat_wall_puts_it_mid_scale_with_plain_colour_bar_values():
    pytest.importorskip("matplotlib")
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    from kelvora import view
    from kelvora.frame import Frame

    flat = np.full((180, 240), 800.25, dtype=np.float32)
    frame = Frame("depth", 0, 0, 0.0, 240, 180, depth=flat,
                  amplitude=np.full_like(flat, 6724.5), confidence=np.full_like(flat, 1.0))
    fig = view.figure(frame, 30.0)
    FigureCanvasAgg(fig).draw()
    depth_axes, amplitude_axes = fig.axes[:2]
    assert depth_axes.images[0].get_clim() == (799.75, 800.75)
    assert amplitude_axes.images[0].get_clim() == (6724.0, 6725.0)
    assert [ax.yaxis.get_offset_text().get_text() for ax in fig.axes] == [""] * 4


@pytest.mark.parametrize("board", CAMERA_BOARDS)
def test_doctor_passes_every_step_on_a_healthy_board(board):
    result = run("doctor", "--virtual", board, "--frames", "3")
    assert result.exit_code == 0, result.output
    lines = result.output.splitlines()
    assert [line.split(":")[0].split(None, 1)[1] for line in lines] == [
        "device-tree model", "video node", "permissions", "media graph and links",
        "sub-devices", "I2C bus", "plain I2C", "formats offered", "SDKs", "SDKs", "stream"]
    assert all(line.startswith("ok  ") for line in lines), result.output
    assert "3 frames" in lines[-1] and "240 x 180" in lines[-1]


def test_doctor_names_the_failing_steps_and_what_to_do():
    result = run("doctor", "--virtual", "pc")
    assert result.exit_code == 1
    failed = [line for line in result.output.splitlines() if line.startswith("FAILED")]
    assert failed[0].startswith("FAILED  device-tree model: no device-tree model")
    assert all(". To do: " in line for line in failed), failed
    assert failed[-1].startswith("FAILED  stream: not tried")
    assert result.output.splitlines()[-1].startswith("error: ")
