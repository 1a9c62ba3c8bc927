"""The ``kelvora`` command: list, info, doctor, capture, record, view, serve, ros2.

Every subcommand takes the camera options ``--virtual BOARD[,key=value...]``
(the virtual camera, as ``KELVORA_VIRTUAL_CAMERA``), ``--connect csi|usb``,
``--index N`` and ``--config FILE`` (the USB SDK's configuration file, which
means a USB camera). Where a subcommand writes or reads files, their paths
are checked before the camera opens. Every failure, a mistyped option
included, ends the command with one ``error:`` line and a non-zero status
(1; 2 for options click refuses); Ctrl-C ends a stream loop after the frame
in hand and keeps what was taken.

A subcommand is a function under ``@main.command()`` and ``@camera_options``,
which hands it the ``CameraChoice``; ``opened(choice, output)`` gives it the
open camera and always closes it.
"""

from __future__ import annotations

import contextlib
import functools
import math
import os
import signal
import sys
import tempfile
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any, NoReturn, TypeVar

try:
    import click
except ImportError:  # pragma: no cover - the console entry point needs the extra
    from .extras import missing

    sys.exit(f"error: {missing('cli', 'click')}")

from .camera import MAX_TIMEOUT_MS
from .choice import CameraChoice
from .extras import MissingExtra, require
from .frame import Output
from .outputs import (
    BadPath,
    WriteFailed,
    check_input_file,
    check_output_file,
    same_file,
)

F = TypeVar("F", bound=Callable[..., Any])


class Failure(click.ClickException):
    """Ends the command with one "error: ..." line and status 1."""

    def show(self, file: Any = None) -> None:
        click.echo(f"error: {self.format_message()}", err=True)


# click 8.2 and later raise this for a group called without a command (older
# ones print the help themselves); an empty tuple catches nothing.
_NO_ARGS_IS_HELP: Any = getattr(click.exceptions, "NoArgsIsHelpError", ())


class KelvoraGroup(click.Group):
    """A group whose every failure is one "error:" line: click's usage
    errors (status 2) too, and Ctrl-C outside a stream loop (status 130)."""

    def main(self, *args: Any, **kwargs: Any) -> Any:
        kwargs["standalone_mode"] = False
        try:
            super().main(*args, **kwargs)
        except click.exceptions.Exit as e:
            sys.exit(e.exit_code)
        except _NO_ARGS_IS_HELP as e:
            # `kelvora` alone: the help, as a reader wants it, not one line.
            click.echo(e.ctx.get_help() if e.ctx is not None else e.format_message())
            sys.exit(e.exit_code)
        except click.UsageError as e:
            command = e.ctx.command_path if e.ctx is not None else "kelvora"
            message = " ".join(e.format_message().split())
            click.echo(f"error: {message} (see {command} --help)", err=True)
            sys.exit(e.exit_code)
        except click.ClickException as e:
            e.show()
            sys.exit(e.exit_code)
        except click.Abort:
            click.echo("error: interrupted", err=True)
            sys.exit(130)
        sys.exit(0)


class FiniteFloat(click.ParamType[float]):
    """A finite number (nan would compare false with every bound, inf never
    end a wait); with ``seconds``, a duration above 0."""

    name = "NUMBER"

    def __init__(self, seconds: bool = False) -> None:
        self.seconds = seconds
        if seconds:
            self.name = "SECONDS"

    def convert(self, value: Any, param: click.Parameter | None,
                ctx: click.Context | None) -> float:
        try:
            number = float(value)
        except (TypeError, ValueError):
            self.fail(f"{value!r} is not a number", param, ctx)
        if not math.isfinite(number):
            self.fail(f"{value!r} is not a finite number", param, ctx)
        if self.seconds and number <= 0:
            self.fail(f"{value!r} is not a number of seconds above 0 (leave the option out "
                      "to run until Ctrl-C)", param, ctx)
        return number


def filter_option(command: F) -> F:
    """--filter CHAIN: the depth frames pass through the library's filters."""
    from .filters import HELP

    def parse(ctx: click.Context, param: click.Parameter, value: str | None) -> Any:
        if value is None:
            return None
        from .filters import as_chain

        try:  # None for 'none', so that it goes with --raw
            return as_chain(value)
        except ValueError as e:
            raise click.BadParameter(str(e)) from None

    option = click.option("--filter", "filters", metavar="CHAIN", default=None, callback=parse,
                          help=HELP)
    return option(command)


def camera_options(command: F) -> F:
    """The camera options, turned into a CameraChoice for ``command``; a
    camera's failure, a refused path or a failed write becomes one line."""
    @click.option("--virtual", "virtual", metavar="BOARD[,key=value...]", default=None,
                  help="use the virtual camera (as KELVORA_VIRTUAL_CAMERA), e.g. raspberry-pi-5")
    @click.option("--connect", type=click.Choice(["csi", "usb"]), default=None,
                  help="how the camera is attached  [default: csi; usb with --config]")
    @click.option("--index", type=click.IntRange(0, 255), default=0, show_default=True,
                  help="camera index: N of /dev/videoN, or the USB device")
    @click.option("--config", type=click.Path(dir_okay=False), default=None,
                  help="configuration file for the USB SDK (a USB camera)")
    @functools.wraps(command)
    def wrapper(virtual: str | None, connect: str | None, index: int, config: str | None,
                **kwargs: Any) -> Any:
        import kelvora

        try:
            choice = CameraChoice(connect, index, config, virtual)
        except ValueError as e:
            raise Failure(str(e)) from None
        if virtual is not None:
            # The board checks of doctor and list read it too, not only an open.
            os.environ["KELVORA_VIRTUAL_CAMERA"] = virtual
        try:
            return command(choice, **kwargs)
        except kelvora.CameraError as e:
            raise Failure(f"the camera on {choice.describe()} failed: {e}") from None
        except TimeoutError as e:
            raise Failure(f"the camera on {choice.describe()} stopped sending frames ({e})") \
                from None
        except (BadPath, WriteFailed, MissingExtra) as e:
            raise Failure(str(e)) from None
        except OSError as e:
            where = f"{e.filename}: " if e.filename else ""
            raise Failure(f"{where}{e.strerror or e}") from None

    return wrapper  # type: ignore[return-value]


@contextlib.contextmanager
def opened(choice: CameraChoice, output: Any = "depth", filters: Any = None) -> Iterator[Any]:
    """The chosen camera, open and streaming ``output`` (None: not started)
    with its depth frames passed through ``filters``, closed on leaving the
    block; an open that fails is one line."""
    import kelvora

    if choice.config is not None:
        try:
            check_input_file(choice.config)
        except BadPath as e:
            raise Failure(f"--config {e}") from None
    try:
        cam = choice.open(output, filters)
    except kelvora.CameraError as e:
        raise Failure(f"cannot open the camera on {choice.describe()}: {e}") from None
    try:
        yield cam
    except BaseException:
        cam._close_after_failure()
        raise
    cam.close()


def stopped(count: int) -> str:
    return f"stopped after {count} frame{'' if count == 1 else 's'}"


@contextlib.contextmanager
def kept_on_failure() -> Iterator[None]:
    """A stream loop whose camera failed part way: says what was kept, as a
    stop does, then fails with the camera's error (one line, status 1)."""
    from .stopping import StreamFailed

    try:
        yield
    except StreamFailed as e:
        click.echo(f"{stopped(e.frames)}; {e.kept}")
        raise e.error from None


@click.group(cls=KelvoraGroup, context_settings={"help_option_names": ["-h", "--help"]})
@click.version_option(package_name="kelvora-depth-camera", message="kelvora %(version)s")
def main() -> None:
    """Tools for Kelvora time-of-flight depth cameras."""


# ------------------------------------------------------------------ list, info


@main.command("list")
@camera_options
def list_cameras(choice: CameraChoice) -> None:
    """The cameras this machine has, one line each."""
    from . import system

    if choice.virtual:
        refusal = _virtual_refusal(choice)
        if refusal:
            raise Failure(refusal)
    lines = system.list_cameras(choice)
    for line in lines:
        click.echo(line)
    if not lines:
        click.echo("no cameras found")


def _virtual_refusal(choice: CameraChoice) -> str | None:
    """The library's reason when it refuses the virtual camera's text (it
    says so when a camera opens; that message is caught here and passed on)."""
    import kelvora

    with tempfile.TemporaryFile() as caught:
        sys.stderr.flush()
        saved = os.dup(2)
        os.dup2(caught.fileno(), 2)
        try:
            cam = choice.camera()
            try:
                cam.open()
                error = ""
            except kelvora.CameraError as e:
                error = str(e)
            finally:
                cam.close()
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        caught.seek(0)
        said = caught.read().decode("utf-8", "replace")
    for line in (error + "\n" + said).splitlines():
        if "KELVORA_VIRTUAL_CAMERA" in line and "refused" in line:
            return line[line.index("KELVORA_VIRTUAL_CAMERA"):].strip()
    sys.stderr.write(said)
    return None


@main.command(short_help="The camera's board, node, sensor, controls and SDKs.")
@camera_options
def info(choice: CameraChoice) -> None:
    """Board, route, nodes, sensor, sizes, controls and SDKs of the camera."""
    from . import system

    with opened(choice, None) as cam:
        for line in system.describe_camera(choice, cam):
            click.echo(line)


@main.command(short_help="Checks the board step by step; says what to do.")
@camera_options
@click.option("--frames", type=click.IntRange(1, 1000), default=10, show_default=True,
              help="frames of the test stream")
def doctor(choice: CameraChoice, frames: int) -> None:
    """Checks the board step by step and says what to do about each failure."""
    from . import doctor as checks

    failed = 0
    for step in checks.run(choice, frames):
        click.echo(step.line())
        failed += not step.ok
    if failed:
        raise Failure(f"{failed} step{'s' if failed > 1 else ''} failed")


# ------------------------------------------------------------------ capture


@main.command()
@camera_options
@click.option("-n", "--frames", "count", type=click.IntRange(1, 100000), default=1,
              show_default=True, help="frames to capture")
@click.option("-o", "--output", "output", required=True, type=click.Path(),
              help="a folder (made if missing: one .npz and one 16-bit depth PNG per frame) "
                   "or one file.npz (the planes as (N, H, W))")
@click.option("--raw", is_flag=True, help="capture raw sensor frames instead of depth")
@click.option("--timeout", type=click.IntRange(1, MAX_TIMEOUT_MS), default=3000, show_default=True,
              help="longest wait for a frame, ms")
def capture(choice: CameraChoice, count: int, output: str, raw: bool, timeout: int) -> None:
    """Captures N frames to a folder or to one .npz file, as they come.

    Ctrl-C stops after the frame in hand and keeps the frames taken; so does
    a camera that fails part way, and the command then fails."""
    from .capture import check_output, write_frames
    from .stopping import StopRequest, frames_until_stopped

    out = Path(output)
    check_output(out, raw=raw)
    kind: Output = "raw" if raw else "depth"
    with opened(choice, kind) as cam, StopRequest() as stop, kept_on_failure():
        written, text = write_frames(frames_until_stopped(cam, stop, kind, timeout=timeout),
                                     count, out, raw=raw)
    if stop.requested:
        click.echo(f"{stopped(written)}; wrote {text}")
    else:
        click.echo(f"wrote {text}")


# ------------------------------------------------------------------ record


def _replayed_take(choice: CameraChoice) -> str | None:
    """The take the virtual camera replays (its ``replay=`` option)."""
    for part in (choice.virtual or "").split(",")[1:]:
        key, _, value = part.partition("=")
        if key.strip() == "replay" and value.strip():
            return value.strip()
    return None


def _calibration(path: str) -> Any:
    """The pinhole model of a camera_info YAML file; one line when it is not one."""
    from .geometry import PinholeModel

    try:
        check_input_file(path)
        return PinholeModel.from_yaml(path)
    except BadPath as e:
        raise Failure(f"--calibration {e}") from None
    except UnicodeDecodeError:
        raise Failure(f"--calibration {path}: not a text file (not UTF-8)") from None
    except OSError as e:
        raise Failure(f"--calibration {path}: {e.strerror or e}") from None
    except (ValueError, TypeError, KeyError) as e:
        # geometry's refusals start with the path already.
        reason = str(e) if str(e).startswith(f"{path}: ") else f"{path}: {e}"
        raise Failure(f"--calibration {reason}") from None
    except Exception as e:  # the YAML parser's own errors
        if type(e).__module__.split(".")[0] != "yaml":
            raise
        raise Failure(f"--calibration {path}: not YAML ({' '.join(str(e).split())})") from None


@main.command()
@camera_options
@click.option("-o", "--output", required=True, type=click.Path(dir_okay=False),
              help="the take, an .mcap file")
@click.option("--force", is_flag=True, help="write over an existing file")
@click.option("--raw", is_flag=True,
              help="record raw captures (/kelvora/raw), which replay through the library")
@click.option("--duration", type=FiniteFloat(seconds=True), default=None,
              help="seconds to record (default: until Ctrl-C)")
@click.option("--depth-encoding", type=click.Choice(["32FC1", "16UC1"]), default="32FC1",
              show_default=True, help="depth in metres (float) or millimetres (16-bit)")
@click.option("--compression", type=click.Choice(["zstd", "lz4", "none"]), default="zstd",
              show_default=True, help="chunk compression")
@click.option("--calibration", type=click.Path(), default=None,
              help="camera_info YAML for /kelvora/camera_info (default: the field of view)")
@click.option("--quiet", is_flag=True, help="no progress display")
@filter_option
def record(choice: CameraChoice, output: str, force: bool, raw: bool, duration: float | None,
           depth_encoding: str, compression: str, calibration: str | None,
           quiet: bool, filters: Any) -> None:
    """Streams frames to an MCAP file with ROS 2 messages as they come."""
    from .record import record_take

    require("record", *(["calibration"] if calibration else []))
    if raw and filters is not None:
        raise Failure("--filter works on depth frames: leave out --raw")

    replayed = _replayed_take(choice)
    if replayed is not None and same_file(replayed, output):
        raise Failure(f"{output} is the take being replayed; record to another file")
    check_output_file(output, overwrite=force)
    model = _calibration(calibration) if calibration else None
    with opened(choice, "raw" if raw else "depth", filters) as cam, kept_on_failure():
        summary = record_take(cam, output, raw=raw, duration=duration,
                              depth_encoding=depth_encoding, compression=compression,
                              model=model, progress=not quiet)
    click.echo(summary)


# ------------------------------------------------------------------ view


@main.command(short_help="Live depth beside amplitude; a PNG without a display.")
@camera_options
@click.option("-o", "--output", type=click.Path(dir_okay=False), default=None,
              help="write the picture to this PNG instead of a window")
@click.option("--frames", type=click.IntRange(1, 100000), default=10, show_default=True,
              help="frames to measure the rate over, for the PNG")
@click.option("--min-amplitude", type=FiniteFloat(), default=0.0, show_default=True,
              help="pixels with a lower amplitude are shown as invalid")
@filter_option
def view(choice: CameraChoice, output: str | None, frames: int, min_amplitude: float,
         filters: Any) -> None:
    """Live depth (turbo, colour bar in mm) beside amplitude; a PNG without a display.

    Ctrl-C stops; the PNG then shows the last frame taken."""
    from . import view as viewer
    from .stopping import StopRequest

    require("view")
    window = output is None and viewer.has_window()
    path = output or "view.png"
    if not window:
        check_output_file(path, suffixes=(".png",))
    with opened(choice, "depth", filters) as cam, StopRequest() as stop, kept_on_failure():
        if window:
            shown = viewer.show_window(cam, min_amplitude=min_amplitude, stop=stop)
            if stop.requested:
                click.echo(stopped(shown))
            return
        taken = viewer.write_png(cam, path, frames=frames, min_amplitude=min_amplitude,
                                 stop=stop)
    wrote = f"wrote {path}" if taken else "nothing written"
    click.echo(f"{stopped(taken)}; {wrote}" if stop.requested else wrote)


# ------------------------------------------------------------------ serve


@main.command(short_help="Streams depth and calibration to the Foxglove viewer.")
@camera_options
@click.option("--port", type=click.IntRange(0, 65535), default=8765, show_default=True,
              help="TCP port to listen on (0: any free port, printed at the start)")
@click.option("--host", default="127.0.0.1", show_default=True,
              help="address to listen on (0.0.0.0 for every interface)")
@click.option("--duration", type=FiniteFloat(seconds=True), default=None,
              help="seconds to serve (default: until Ctrl-C)")
@click.option("--max-clients", type=click.IntRange(1, 1000), default=8, show_default=True,
              help="clients served at once; one more is refused (HTTP 503)")
@click.option("--backlog", type=click.IntRange(1, 100), default=2, show_default=True,
              help="frames kept for a client that falls behind; older ones are dropped")
def serve(choice: CameraChoice, port: int, host: str, duration: float | None,
          max_clients: int, backlog: int) -> None:
    """Streams depth, amplitude and camera calibration to the Foxglove viewer."""
    from .serve import ServeError, listen, serve_camera

    require("serve")
    try:
        listener = listen(host, port)
    except ServeError as e:
        raise Failure(str(e)) from None
    try:
        with opened(choice, "depth") as cam:
            served = serve_camera(cam, host=host, duration=duration, listener=listener,
                                  max_clients=max_clients, backlog_frames=backlog,
                                  name=f"kelvora {choice.describe()}")
    finally:
        listener.close()
    click.echo(f"served {served} frames")


from .ros2_command import ros2 as _ros2  # noqa: E402 (the command needs the options above)

main.add_command(_ros2)


def stop_on_sigterm() -> None:
    """SIGTERM ends a command as Ctrl-C does (the stream loops take both)."""
    def handler(signum: int, frame: Any) -> NoReturn:
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, handler)


def run() -> None:  # the console entry point
    stop_on_sigterm()
    try:
        main(prog_name="kelvora")
    except KeyboardInterrupt:
        sys.exit(130)


__all__ = ["CameraChoice", "Failure", "camera_options", "main", "opened", "run"]


if __name__ == "__main__":
    run()
