"""The kelvora command given what a new user mistypes: one "error:" line and a
non-zero status every time, never a traceback or a hang, with the paths
checked before the camera opens; and Ctrl-C or a failing disk in the middle
of a stream keeps what was taken."""

import os
import re
import resource
import signal
import socket
import subprocess
import sys

import numpy as np
import pytest

pytest.importorskip("click")
from click.testing import CliRunner  # noqa: E402

import kelvora  # noqa: E402
import kelvora.stopping  # noqa: E402
from kelvora.cli import main  # noqa: E402

pytestmark = pytest.mark.tools

# {d} is a scratch folder holding: file (a regular file), pipe, pipe.npz and
# pipe.png (FIFOs), take.mcap (an existing take), list.yaml, latin1.yaml, broken.yaml,
# vga.yaml (a calibration of another image size).
# {port} is a port another socket listens on. The camera options name the
# virtual "pc", which has no CSI camera: a path check that came after the
# open would show as "cannot open the camera" instead.
PC = ["--virtual", "pc"]
RECORD = ["record", *PC, "-o", "{d}/new.mcap"]
MISTAKES = [
    # where capture writes
    (["capture", *PC, "-o", "{d}/missing/x.npz"], "folder {d}/missing does not exist"),
    (["capture", *PC, "-o", "/proc/x.npz"], "cannot write in /proc"),
    (["capture", *PC, "-o", "{d}/pipe.npz"], "{d}/pipe.npz is a FIFO"),
    (["capture", *PC, "-o", "{d}/file/x.npz"], "a part of the path is a file"),
    (["capture", *PC, "-o", "{d}/file/frames"], "a part of the path is a file"),
    (["capture", *PC, "-o", "{d}/file"], "{d}/file is a file, not a folder"),
    (["capture", *PC, "-o", "/proc/frames"], "cannot make folder /proc/frames"),
    (["capture", *PC, "-o", "{d}/out.txt"], "capture writes a folder"),
    (["capture", *PC, "-o", "{d}/x.npz", "-n", "0"], "0 is not in the range"),
    (["capture", *PC, "-o", "{d}/x.npz", "--timeout", "0"], "--timeout"),
    (["capture", *PC], "Missing option '-o'"),
    (["capture", *PC, "-o", "{d}/x.npz", "--bogus"], "--bogus"),
    # where record writes
    (["record", *PC, "-o", "{d}/missing/t.mcap"], "folder {d}/missing does not exist"),
    (["record", *PC, "-o", "/proc/t.mcap"], "cannot write in /proc"),
    (["record", *PC, "-o", "{d}/pipe"], "{d}/pipe is a FIFO"),
    (["record", *PC, "-o", "{d}/file/t.mcap"], "a part of the path is a file"),
    (["record", *PC, "-o", "{d}"], "is a directory"),
    (["record", *PC, "-o", "{d}/take.mcap"], "{d}/take.mcap exists; add --force"),
    (["record", "--virtual", "jetson,replay={d}/take.mcap", "--raw", "--force",
      "-o", "{d}/take.mcap"], "is the take being replayed"),
    (RECORD + ["--duration", "nan"], "'nan' is not a finite number"),
    (RECORD + ["--duration", "inf"], "'inf' is not a finite number"),
    (RECORD + ["--duration", "0"], "not a number of seconds above 0"),
    (RECORD + ["--duration", "ten"], "'ten' is not a number"),
    (RECORD + ["--compression", "gzip"], "Invalid value for '--compression'"),
    # what record reads
    (RECORD + ["--calibration", "{d}/list.yaml"], "--calibration {d}/list.yaml"),
    (RECORD + ["--calibration", "{d}/latin1.yaml"], "not UTF-8"),
    (RECORD + ["--calibration", "{d}/broken.yaml"], "not YAML"),
    (["record", "--virtual", "raspberry-pi-5", "-o", "{d}/new.mcap", "--duration", "1",
      "--calibration", "{d}/vga.yaml"],
     "{d}/new.mcap not written: the calibration is for 640 x 480 images; the stream gives "
     "240 x 180"),
    (RECORD + ["--calibration", "/dev/zero"], "/dev/zero is a device"),
    (RECORD + ["--calibration", "{d}/pipe"], "{d}/pipe is a FIFO"),
    (RECORD + ["--calibration", "{d}"], "is a folder"),
    (RECORD + ["--calibration", "{d}/missing.yaml"], "{d}/missing.yaml does not exist"),
    # where view writes
    (["view", *PC, "-o", "{d}/missing/v.png"], "folder {d}/missing does not exist"),
    (["view", *PC, "-o", "{d}/v.txt"], "must end in .png"),
    (["view", *PC, "-o", "{d}/pipe.png"], "{d}/pipe.png is a FIFO"),
    (["view", *PC, "--min-amplitude", "nan"], "'nan' is not a finite number"),
    (["view", *PC, "--frames", "0"], "0 is not in the range"),
    # serve
    (["serve", *PC, "--port", "{port}"], "port {port} on 127.0.0.1 is in use"),
    (["serve", *PC, "--port", "70000"], "70000 is not in the range"),
    (["serve", *PC, "--duration", "nan"], "'nan' is not a finite number"),
    (["serve", *PC, "--host", "192.0.2.1"], "cannot listen on 192.0.2.1"),
    (["serve", *PC, "--max-clients", "0"], "0 is not in the range"),
    # the camera options
    (["list", "--virtual", "bad"], "KELVORA_VIRTUAL_CAMERA=bad refused: unknown board 'bad'"),
    (["list", "--virtual", "jetson,depth=0"], "KELVORA_VIRTUAL_CAMERA=jetson,depth=0 refused"),
    (["info", "--virtual", "bad"], "cannot open the camera on CSI index 0 (virtual bad)"),
    (["info", *PC, "--index", "256"], "256 is not in the range"),
    (["info", *PC, "--connect", "bluetooth"], "'bluetooth' is not one of 'csi', 'usb'"),
    (["info", *PC, "--connect", "csi", "--config", "{d}/file"], "--config is the USB SDK's"),
    (["info", *PC, "--config", "{d}/missing.cfg"], "--config {d}/missing.cfg does not exist"),
    (["info", *PC, "--config", "/dev/zero"], "--config /dev/zero is a device"),
    (["info", *PC, "--config", "{d}/pipe"], "--config {d}/pipe is a FIFO"),
    (["doctor", *PC, "--frames", "0"], "0 is not in the range"),
    (["nosuch"], "No such command 'nosuch'"),
]


@pytest.fixture(autouse=True)
def own_environment(monkeypatch):
    # The command puts --virtual in the environment; each test gets it back.
    monkeypatch.delenv("KELVORA_VIRTUAL_CAMERA", raising=False)


@pytest.fixture
def scratch(tmp_path):
    (tmp_path / "file").write_text("a file\n")
    os.mkfifo(tmp_path / "pipe.npz")
    os.mkfifo(tmp_path / "pipe")
    os.mkfifo(tmp_path / "pipe.png")
    (tmp_path / "take.mcap").write_bytes(b"an earlier take")
    (tmp_path / "list.yaml").write_text("- 1\n- 2\n")
    (tmp_path / "latin1.yaml").write_bytes("image_width: 240 # caf\xe9\n".encode("latin-1"))
    (tmp_path / "broken.yaml").write_text("image_width: [240\n")
    (tmp_path / "vga.yaml").write_text(
        "image_width: 640\nimage_height: 480\n"
        "camera_matrix: {rows: 3, cols: 3, data: [500, 0, 320, 0, 500, 240, 0, 0, 1]}\n")
    return tmp_path


@pytest.fixture
def busy_port():
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(1)
    yield sock.getsockname()[1]
    sock.close()


@pytest.fixture
def no_hang():
    """Fails a test that blocks (on a FIFO, say) instead of hanging the run."""
    def hung(signum, frame):
        raise AssertionError("the command blocked for 20 s")
    previous = signal.signal(signal.SIGALRM, hung)
    signal.alarm(20)
    yield
    signal.alarm(0)
    signal.signal(signal.SIGALRM, previous)


def run(args):
    return CliRunner().invoke(main, args, catch_exceptions=False)


def error_lines(output):
    return [line for line in output.splitlines() if line.startswith("error:")]


@pytest.mark.parametrize("argv,expected", MISTAKES, ids=[" ".join(a) for a, _ in MISTAKES])
def test_a_mistake_is_one_error_line(argv, expected, scratch, busy_port, no_hang):
    fill = {"d": str(scratch), "port": str(busy_port)}
    result = run([arg.format(**fill) for arg in argv])
    assert result.exit_code != 0, result.output
    assert "Traceback" not in result.output
    errors = error_lines(result.output)
    assert len(errors) == 1 and errors == result.output.strip().splitlines()[-1:], result.output
    assert expected.format(**fill) in errors[0], errors[0]
    assert not re.search(r"(\S+): \1:", errors[0]), "a part of the line is said twice"


# A camera that fails part way through a stream (unplugged; or it stops
# sending, by the stall key or a time-out no frame meets) keeps what was taken
# as Ctrl-C does: the count and what was written, whole, then the camera's own
# error line (not a failed write's, nor the failed stop's that followed) and
# status 1. Each row: the command, its output, the fault, the error line.
GONE = ("failed: read: device gone: /dev/video0 stopped answering (unplugged, or its driver "
        "unloaded)")
STALLED = "stopped sending frames (no frame within {ms} ms)"
CAPTURE = ["capture", "-n", "100", "--timeout", "300"]
FAILS_PART_WAY = [
    (CAPTURE, "t.npz", "unplug=5", GONE),
    (CAPTURE, "frames", "unplug=5", GONE),
    (["record", "--quiet"], "t.mcap", "unplug=5", GONE),
    (["view", "--frames", "100"], "v.png", "unplug=5", GONE),
    (CAPTURE, "t.npz", "stall=5", STALLED.format(ms=300)),
    (CAPTURE, "frames", "stall=5", STALLED.format(ms=300)),
    (["record", "--quiet"], "t.mcap", "stall=5", STALLED.format(ms=3000)),
    # Frames come every 33 ms: a 1 ms wait soon finds none, perhaps the first.
    (["capture", "-n", "100000", "--timeout", "1"], "t.npz", "", STALLED.format(ms=1)),
    (["capture", "-n", "100000", "--timeout", "1"], "frames", "", STALLED.format(ms=1)),
]


def frames_kept(out):
    """The frames a tool's output holds, each file of it whole; None for a
    picture, 0 when nothing was written."""
    if out.suffix == ".png":
        assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
        return None
    if not out.exists():
        return 0
    if out.suffix == ".npz":
        with np.load(out) as saved:
            count = saved["depth"].shape[0]
            assert saved["depth"].shape[1:] == (180, 240)
            assert saved["amplitude"].shape[0] == saved["sequences"].shape[0] == count
        return count
    if out.suffix == ".mcap":
        reader = pytest.importorskip("mcap.reader")
        with open(out, "rb") as f:
            take = reader.make_reader(f)
            summary = take.get_summary()
            assert summary is not None and summary.chunk_indexes, "no summary or index"
            return sum(channel.topic == "/kelvora/depth" for _, channel, _ in
                       take.iter_messages())
    count = len(list(out.glob("frame_*.npz")))
    for saved in out.glob("frame_*.npz"):
        with np.load(saved) as frame:
            assert frame["depth"].shape == (180, 240)
    assert len(list(out.glob("depth_*.png"))) == count
    return count


@pytest.mark.parametrize("argv,output,fault,error", FAILS_PART_WAY,
                         ids=[f"{a[0]}-{o}-{f or 'timeout'}" for a, o, f, _ in FAILS_PART_WAY])
def test_a_camera_failing_part_way_keeps_what_was_taken_and_fails(
        argv, output, fault, error, tmp_path, no_hang):
    board = "jetson" + (f",{fault}" if fault else "")
    out = tmp_path / output
    result = run([*argv, "--virtual", board, "-o", str(out)])
    assert result.exit_code == 1, result.output
    assert "Traceback" not in result.output
    assert error_lines(result.output) == [
        f"error: the camera on CSI index 0 (virtual {board}) {error}"], result.output
    said = re.search(r"^stopped after (\d+) frames?(; wrote .*)?$", result.output, re.M)
    assert said, result.output
    count = frames_kept(out)
    if fault:
        assert int(said[1]) >= 1 and said[2].startswith(f"; wrote {out}"), result.output
    assert count in (None, int(said[1])), f"{count} frames kept: {result.output}"
    left = [p.name for p in tmp_path.iterdir()]
    assert left == ([] if count == 0 and output != "frames" else [output]), \
        "work files left behind"


def test_save_frames_keeps_the_frames_taken_and_raises_the_failure(tmp_path, monkeypatch):
    from kelvora.capture import save_frames

    monkeypatch.setenv("KELVORA_VIRTUAL_CAMERA", "jetson,unplug=4")
    with pytest.raises(kelvora.DeviceGoneError), kelvora.Camera() as cam:
        save_frames(cam, 100, tmp_path / "t.npz", timeout=300)
    assert frames_kept(tmp_path / "t.npz") >= 1


# A tool whose optional library is missing (an install without its extra):
# the one line names the extra, before the camera opens (the "pc" has none).
# Both ways to add it: from the package index, and from a clone.
INSTALL = "pip install 'kelvora-depth-camera[{0}]' (in a clone: pip install '.[{0}]')"
MISSING = [
    (["capture", "-o", "{d}/frames"], ["PIL", "PIL.Image"],
     "writing depth PNGs needs Pillow: " + INSTALL.format("capture")),
    (["view", "-o", "{d}/v.png"], ["matplotlib"],
     "the viewer needs matplotlib: " + INSTALL.format("view")),
    (["record", "-o", "{d}/t.mcap"], ["mcap", "mcap.writer"],
     "recording needs mcap: " + INSTALL.format("record")),
    (["record", "-o", "{d}/t.mcap", "--calibration", "{d}/c.yaml"], ["yaml"],
     "reading calibration files needs PyYAML: " + INSTALL.format("geometry")),
    (["serve", "--port", "0"], ["foxglove"],
     "serving needs foxglove-sdk: " + INSTALL.format("serve")),
]


@pytest.mark.parametrize("argv,hidden,expected", MISSING, ids=[a[0] + " " + h[-1]
                                                               for a, h, _ in MISSING])
def test_a_missing_extra_is_one_error_line(argv, hidden, expected, tmp_path, monkeypatch):
    for name in hidden:
        monkeypatch.setitem(sys.modules, name, None)
    result = run([arg.format(d=tmp_path) for arg in argv] + PC)
    assert result.exit_code == 1, result.output
    assert result.output.strip().splitlines() == ["error: " + expected], result.output
    assert list(tmp_path.iterdir()) == [], "something was written"


def test_the_command_without_click_is_one_error_line():
    hide = "import sys; sys.modules['click'] = None; import kelvora.cli"
    done = subprocess.run([sys.executable, "-c", hide], capture_output=True, text=True,
                          timeout=60, check=False)
    assert done.returncode == 1
    assert done.stderr.splitlines() == ["error: the kelvora command needs click: " +
                                        INSTALL.format("cli")], done.stderr


@pytest.mark.parametrize("argv", [["-o", "{d}/f.npz"], ["--raw", "-o", "{d}/raw"]])
def test_capture_without_pillow_writes_what_needs_no_png(argv, tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "PIL", None)
    monkeypatch.setitem(sys.modules, "PIL.Image", None)
    result = run(["capture", "--virtual", "jetson", "-n", "2",
                  *[arg.format(d=tmp_path) for arg in argv]])
    assert result.exit_code == 0, result.output
    assert result.output.startswith("wrote "), result.output


def test_the_command_alone_shows_its_help():
    result = CliRunner().invoke(main, [], prog_name="kelvora")
    assert result.output.startswith("Usage: kelvora [OPTIONS] COMMAND"), result.output
    assert "Commands:" in result.output and "capture" in result.output
    assert not error_lines(result.output)
    commands = result.output.split("Commands:")[1]
    assert "..." not in commands, "a command's summary is cut short"


def test_record_writes_over_a_take_with_force_only(scratch):
    take = scratch / "take.mcap"
    result = run(["record", "--virtual", "jetson", "--quiet", "--force", "-o", str(take),
                  "--duration", "0.3"])
    assert result.exit_code == 0, result.output
    assert take.read_bytes()[:8] == b"\x89MCAP0\r\n"


@pytest.mark.parametrize("front", ["command", "example"])
def test_config_means_a_usb_camera_for_the_command_and_the_examples(tmp_path, front):
    config = tmp_path / "camera.cfg"
    config.write_text("depth=1200\n")
    if front == "command":
        result = run(["info", *PC, "--config", str(config)])
        assert result.exit_code == 0, result.output
        assert "camera: USB index 0 with" in result.output and "240 x 180" in result.output
        return
    example = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "save_frames.py")
    done = subprocess.run([sys.executable, example, *PC, "--config", str(config), "-n", "2",
                           "-o", str(tmp_path / "f.npz")], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    with np.load(tmp_path / "f.npz") as saved:
        assert saved["depth"].shape == (2, 180, 240)
        assert abs(float(np.median(saved["depth"])) - 1200) < 15


def interrupt_after(monkeypatch, module, frames):
    """Sends this process SIGINT once ``frames`` frames of a tool's stream
    loop went by, as Ctrl-C would."""
    real = kelvora.stopping.frames_until_stopped

    def interrupting(*args, **kwargs):
        if frames == 0:
            os.kill(os.getpid(), signal.SIGINT)
        for n, frame in enumerate(real(*args, **kwargs), start=1):
            yield frame
            if n == frames:
                os.kill(os.getpid(), signal.SIGINT)

    monkeypatch.setattr(module, "frames_until_stopped", interrupting)


@pytest.mark.parametrize("output", ["take.npz", "frames"])
def test_ctrl_c_in_capture_keeps_the_frames_taken(tmp_path, monkeypatch, output):
    interrupt_after(monkeypatch, kelvora.stopping, 5)
    out = tmp_path / output
    result = run(["capture", "--virtual", "raspberry-pi-5", "-n", "100000", "-o", str(out)])
    assert result.exit_code == 0, result.output
    assert re.match(r"stopped after [56] frames; wrote ", result.output), result.output
    if output.endswith(".npz"):
        with np.load(out) as saved:
            count = saved["depth"].shape[0]
            assert saved["depth"].shape[1:] == (180, 240) and saved["sequences"].shape == (count,)
    else:
        count = len(list(out.glob("frame_*.npz")))
    assert f"stopped after {count} frames" in result.output
    assert sorted(p.name for p in tmp_path.iterdir()) == [output], "work files left behind"


@pytest.mark.parametrize("after", [3, 0])
def test_ctrl_c_in_view_writes_the_last_frame(tmp_path, monkeypatch, after):
    pytest.importorskip("matplotlib")
    import kelvora.view

    interrupt_after(monkeypatch, kelvora.view, after)
    monkeypatch.delenv("DISPLAY", raising=False)
    monkeypatch.delenv("WAYLAND_DISPLAY", raising=False)
    picture = tmp_path / "v.png"
    result = run(["view", "--virtual", "raspberry-pi-5", "--frames", "100000",
                  "-o", str(picture)])
    assert result.exit_code == 0, result.output
    if after == 0:  # before the first frame: no picture, and none said
        assert result.output == "stopped after 0 frames; nothing written\n", result.output
        assert not picture.exists()
        return
    assert re.match(r"stopped after [34] frames; wrote ", result.output), result.output
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def limited_file_size(limit):
    """A child process whose files cannot grow past ``limit`` bytes: the
    write fails as on a full disk (EFBIG), with no root needed."""
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


@pytest.mark.parametrize("argv,limit,expected", [
    (["capture", "-n", "40", "-o", "{d}/x.npz"], 1 << 20,
     "writing {d}/x.npz: File too large; nothing written"),
    (["capture", "-n", "40", "-o", "{d}/frames"], 1 << 12,
     "writing {d}/frames/: File too large after 0 frames; the frames written are kept"),
    (["record", "--quiet", "--compression", "none", "--duration", "5", "-o", "{d}/t.mcap"],
     1 << 20, "the take is incomplete (no summary)"),
], ids=["capture-npz", "capture-folder", "record"])
def test_a_failing_disk_is_one_error_line(tmp_path, argv, limit, expected):
    argv = [arg.format(d=tmp_path) for arg in argv]
    done = subprocess.run([sys.executable, "-m", "kelvora", *argv, "--virtual", "jetson"],
                          capture_output=True, text=True, timeout=60,
                          preexec_fn=limited_file_size(limit))
    assert done.returncode == 1 and "Traceback" not in done.stderr, done.stderr
    errors = error_lines(done.stderr)
    assert len(errors) == 1 and expected.format(d=tmp_path) in errors[0], done.stderr
    if argv[-1].endswith(".npz"):
        assert list(tmp_path.iterdir()) == [], "a partial .npz or work files were left"


def test_ctrl_c_in_an_example_ends_without_a_traceback(tmp_path):
    example = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "preview.py")
    # A stage run in the background ignores SIGINT, and its children with it;
    # the example gets Ctrl-C as a terminal gives it.
    proc = subprocess.Popen([sys.executable, example, "--virtual", "raspberry-pi-5",
                             "--headless", "--frames", "100000"], cwd=tmp_path,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        _, err = proc.communicate(timeout=3)
    except subprocess.TimeoutExpired:
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=20)
    assert proc.returncode == 130 and "Traceback" not in err, err
    assert err.strip().splitlines()[-1] == "stopped"


def test_serve_help_shows_the_port_and_the_client_bounds():
    result = run(["serve", "--help"])
    assert result.exit_code == 0
    text = " ".join(result.output.split())
    for shown in ("--port INTEGER RANGE TCP port to listen on", "[default: 8765;",
                  "--max-clients", "one more is refused (HTTP 503) [default: 8",
                  "--backlog", "older ones are dropped [default: 2"):
        assert shown in text, shown


@pytest.mark.parametrize("board,expected", [
    ("jetsn", "quickstart: unknown board 'jetsn' in KELVORA_VIRTUAL_CAMERA=jetsn (expected "
              "jetson-nano, jetson, raspberry-pi, raspberry-pi-5, radxa-rock, pc)"),
    ("jetson,dpeth=800", "quickstart: 'dpeth=800' in KELVORA_VIRTUAL_CAMERA=jetson,dpeth=800 "
                         "is not key=value with a key of sensor, depth,"),
])
def test_the_quick_start_refuses_a_misspelt_board_before_building(board, expected):
    script = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "quickstart.sh")
    done = subprocess.run(["bash", script], env=dict(os.environ, KELVORA_VIRTUAL_CAMERA=board),
                          capture_output=True, text=True, timeout=60, check=False)
    assert done.returncode == 1 and done.stderr.startswith(expected), done.stderr
    assert "==>" not in done.stdout, "it went on to install or build"
