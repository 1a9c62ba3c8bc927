"""The ``kelvora`` command: list, info, doctor, capture, record, view, serve.

Every subcommand takes the camera options ``--virtual BOARD[,key=value...]``
(the virtual camera, as ``KELVORA_VIRTUAL_CAMERA``), ``--connect csi|usb``,
``--index N`` and ``--config FILE`` (the USB SDK's configuration file).
Failures end the command with one ``error:`` line and status 1.
"""

from __future__ import annotations

import functools
import os
import signal
import sys
from collections.abc import Callable
from pathlib import Path
from types import FrameType
from typing import IO, TYPE_CHECKING, Any

try:
    import click
except ImportError:  # pragma: no cover - the console entry point needs the extra
    sys.exit("error: the kelvora command needs click: pip install 'kelvora-depth-camera[cli]'")

if TYPE_CHECKING:
    import kelvora
    import KelvoraDepthCamera as K
    from kelvora.camera import Connect
    from kelvora.frame import Output


class Failure(click.ClickException):
    """Ends the command with one "error: ..." line and status 1."""

    def show(self, file: IO[Any] | None = None) -> None:
        click.echo(f"error: {self.format_message()}", err=True)


def _camera_options(command: Callable[..., Any]) -> Callable[..., Any]:
    @click.option("--virtual", "virtual", metavar="BOARD[,key=value...]", default=None,
                  help="use the virtual camera (as KELVORA_VIRTUAL_CAMERA), e.g. raspberry-pi-5")
    @click.option("--connect", type=click.Choice(["csi", "usb"]), default="csi",
                  show_default=True, help="how the camera is attached")
    @click.option("--index", type=click.IntRange(0, 255), default=0, show_default=True,
                  help="camera index: N of /dev/videoN, or the USB device")
    @click.option("--config", type=click.Path(dir_okay=False), default=None,
                  help="configuration file for the USB SDK")
    @functools.wraps(command)
    def wrapper(virtual: str | None, connect: Connect, index: int, config: str | None,
                **kwargs: Any) -> Any:
        import kelvora

        if virtual is not None:
            os.environ["KELVORA_VIRTUAL_CAMERA"] = virtual
        choice = CameraChoice(connect, index, config, virtual)
        try:
            return command(choice, **kwargs)
        except TimeoutError as e:
            raise Failure(f"the camera on {choice.describe()} stopped sending frames ({e})") \
                from None
        except kelvora.CameraError as e:
            raise Failure(f"the camera on {choice.describe()} failed: {e}") from None

    return wrapper


class CameraChoice:
    """Which camera the options name, and how to open it."""

    def __init__(self, connect: Connect, index: int, config: str | None,
                 virtual: str | None) -> None:
        self.connect, self.index, self.config = connect, index, config
        self.virtual = virtual or os.environ.get("KELVORA_VIRTUAL_CAMERA") or None

    def describe(self) -> str:
        where = f"{self.connect.upper()} index {self.index}"
        return f"{where} (virtual {self.virtual})" if self.virtual else where

    def camera(self, filters: K.DepthFilterChain | None = None) -> kelvora.Camera:
        import kelvora

        if self.config is not None and self.connect != "usb":
            raise Failure("--config is for a USB camera: add --connect usb")
        return kelvora.Camera(self.connect, self.index, self.config, filters=filters)

    def opened(self, output: Output | None = "depth",
               filters: K.DepthFilterChain | None = None) -> kelvora.Camera:
        """An open camera (streaming ``output`` unless None, its depth frames
        passed through ``filters``), or a one-line error that says which
        camera failed and why."""
        import kelvora

        cam = self.camera(filters)
        try:
            cam.open()
            if output is not None:
                cam.start(output)
        except kelvora.CameraError as e:
            cam.close()
            raise Failure(f"cannot open the camera on {self.describe()}: {e}") from None
        return cam




def _filter_option(command: Callable[..., Any]) -> Callable[..., Any]:
    """--filter CHAIN: the depth frames pass through the library's filters."""
    from .filters import HELP

    def parse(ctx: click.Context, param: click.Parameter,
              value: str | None) -> K.DepthFilterChain | None:
        if value is None:
            return None
        from .filters import parse_chain

        try:
            return parse_chain(value)
        except ValueError as e:
            raise click.BadParameter(str(e)) from None

    option = click.option("--filter", "filters", metavar="CHAIN", default=None, callback=parse,
                          help=HELP)
    return option(command)


@click.group(context_settings={"help_option_names": ["-h", "--help"]})
@click.version_option(package_name="kelvora-depth-camera", message="kelvora %(version)s")
def main() -> None:
    """Tools for Kelvora time-of-flight depth cameras."""


# ------------------------------------------------------------------ list, info


@main.command("list")
@_camera_options
def list_cameras(choice: CameraChoice) -> None:
    """The cameras this machine has, one line each."""
    from . import system

    lines = system.list_cameras(choice)
    for line in lines:
        click.echo(line)
    if not lines:
        click.echo("no cameras found")


@main.command()
@_camera_options
def info(choice: CameraChoice) -> None:
    """Board, route, nodes, sensor, sizes, controls and SDKs of the camera."""
    from . import system

    cam = choice.opened(output=None)
    try:
        for line in system.describe_camera(choice, cam):
            click.echo(line)
    finally:
        cam.close()


@main.command()
@_camera_options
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
@_camera_options
@click.option("-n", "--frames", "count", type=click.IntRange(1, 100000), default=1,
              show_default=True, help="frames to capture")
@click.option("-o", "--output", "output", required=True, type=click.Path(),
              help="a folder (one .npz and one 16-bit depth PNG per frame) or a file.npz")
@click.option("--raw", is_flag=True, help="capture raw sensor frames instead of depth")
@click.option("--timeout", type=click.IntRange(1, 32767), default=3000, show_default=True,
              help="longest wait for a frame, ms")
def capture(choice: CameraChoice, count: int, output: str, raw: bool, timeout: int) -> None:
    """Captures N frames to a folder or to one .npz file."""
    from .capture import save_frames

    cam = choice.opened("raw" if raw else "depth")
    try:
        written = save_frames(cam, count, Path(output), raw=raw, timeout=timeout)
    except TimeoutError:
        raise Failure(f"no frame within {timeout} ms") from None
    finally:
        cam.close()
    click.echo(f"wrote {written}")


# ------------------------------------------------------------------ record


@main.command()
@_camera_options
@click.option("-o", "--output", required=True, type=click.Path(dir_okay=False),
              help="the take, an .mcap file")
@click.option("--raw", is_flag=True,
              help="record raw captures (/kelvora/raw), which replay through the library")
@click.option("--duration", type=click.FloatRange(min=0, min_open=True), default=None,
              help="seconds to record (default: until Ctrl-C)")
@click.option("--depth-encoding", type=click.Choice(["32FC1", "16UC1"]), default="32FC1",
              show_default=True, help="depth in metres (float) or millimetres (16-bit)")
@click.option("--compression", type=click.Choice(["zstd", "lz4", "none"]), default="zstd",
              show_default=True, help="chunk compression")
@click.option("--calibration", type=click.Path(exists=True, dir_okay=False), default=None,
              help="camera_info YAML for /kelvora/camera_info (default: the field of view)")
@click.option("--quiet", is_flag=True, help="no progress display")
@_filter_option
def record(choice: CameraChoice, output: str, raw: bool, duration: float | None,
           depth_encoding: str, compression: str, calibration: str | None,
           quiet: bool, filters: K.DepthFilterChain | None) -> None:
    """Streams frames to an MCAP file with ROS 2 messages as they come."""
    from .record import record_take

    if raw and filters is not None:
        raise Failure("--filter works on depth frames: leave out --raw")

    model = None
    if calibration:
        from .geometry import PinholeModel

        model = PinholeModel.from_yaml(calibration)
    cam = choice.opened("raw" if raw else "depth", filters)
    try:
        summary = record_take(cam, output, raw=raw, duration=duration,
                              depth_encoding=depth_encoding, compression=compression,
                              model=model, progress=not quiet)
    finally:
        cam.close()
    click.echo(summary)


# ------------------------------------------------------------------ view


@main.command()
@_camera_options
@click.option("-o", "--output", type=click.Path(dir_okay=False), default=None,
              help="write the picture to this PNG instead of a window")
@click.option("--frames", type=click.IntRange(1, 100000), default=10, show_default=True,
              help="frames to measure the rate over, for the PNG")
@click.option("--min-amplitude", type=float, default=0.0, show_default=True,
              help="pixels with a lower amplitude are shown as invalid")
@_filter_option
def view(choice: CameraChoice, output: str | None, frames: int, min_amplitude: float,
         filters: K.DepthFilterChain | None) -> None:
    """Live depth (turbo, colour bar in mm) beside amplitude; a PNG without a display."""
    from . import view as viewer

    cam = choice.opened("depth", filters)
    try:
        if output is None and viewer.has_window():
            viewer.show_window(cam, min_amplitude=min_amplitude)
            return
        path = output or "view.png"
        viewer.write_png(cam, path, frames=frames, min_amplitude=min_amplitude)
    finally:
        cam.close()
    click.echo(f"wrote {path}")


# ------------------------------------------------------------------ serve


@main.command()
@_camera_options
@click.option("--port", type=click.IntRange(0, 65535), default=8765, show_default=True)
@click.option("--host", default="127.0.0.1", show_default=True,
              help="address to listen on (0.0.0.0 for every interface)")
@click.option("--duration", type=click.FloatRange(min=0, min_open=True), default=None,
              help="seconds to serve (default: until Ctrl-C)")
def serve(choice: CameraChoice, port: int, host: str, duration: float | None) -> None:
    """Streams depth, amplitude and camera calibration to the Foxglove viewer."""
    from .serve import serve_camera

    cam = choice.opened("depth")
    try:
        serve_camera(cam, host=host, port=port, duration=duration,
                     name=f"kelvora {choice.describe()}")
    finally:
        cam.close()


def stop_on_sigterm() -> None:
    """SIGTERM ends a recording or a server as Ctrl-C does."""
    def handler(signum: int, frame: FrameType | None) -> None:
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, handler)


def run() -> None:  # the console entry point
    stop_on_sigterm()
    try:
        main(prog_name="kelvora")
    except KeyboardInterrupt:
        sys.exit(130)


__all__ = ["main", "run", "CameraChoice", "Failure"]


if __name__ == "__main__":
    run()
