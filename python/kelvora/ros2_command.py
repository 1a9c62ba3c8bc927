"""The ``kelvora ros2`` subcommand (see ``kelvora.ros2``)."""

from __future__ import annotations

import sys
import time
from typing import Any

import click

from .choice import CameraChoice
from .cli import Failure, FiniteFloat, _calibration, camera_options, filter_option, opened


def _show(line: str) -> None:
    if sys.stderr.isatty():
        click.echo(f"\r{line}\033[K", nl=False, err=True)
    else:
        click.echo(line, err=True)


@click.command("ros2", short_help="Publishes depth, amplitude, camera info and points to ROS 2.")
@camera_options
@click.option("--namespace", "name_space", default="/kelvora", show_default=True,
              help="ROS 2 namespace of the topics (one per camera)")
@click.option("--frame-id", default="kelvora_optical_frame", show_default=True,
              help="frame_id of every header")
@click.option("--depth-encoding", type=click.Choice(["32FC1", "16UC1"]), default="32FC1",
              show_default=True, help="depth in metres (float, NaN: none) or millimetres (0: none)")
@click.option("--points", is_flag=True, help="also publish <namespace>/points (PointCloud2)")
@click.option("--raw", is_flag=True,
              help="publish raw captures on <namespace>/raw instead of depth")
@click.option("--reliable", is_flag=True,
              help="reliable delivery instead of ROS 2's sensor-data profile (best effort)")
@click.option("--domain", type=click.IntRange(0, 232), default=None,
              help="DDS domain (default: ROS_DOMAIN_ID, else 0)")
@click.option("--duration", type=FiniteFloat(seconds=True), default=None,
              help="seconds to publish (default: until Ctrl-C)")
@click.option("--calibration", type=click.Path(), default=None,
              help="camera_info YAML (default: the field of view)")
@click.option("--reconnect/--no-reconnect", default=True, show_default=True,
              help="keep running through an unplug: find the camera again and resume")
@click.option("--quiet", is_flag=True, help="no progress line")
@filter_option
def ros2(choice: CameraChoice, name_space: str, frame_id: str, depth_encoding: str,
         points: bool, raw: bool, reliable: bool, domain: int | None, duration: float | None,
         calibration: str | None, reconnect: bool, quiet: bool, filters: Any) -> None:
    """Publishes depth, amplitude, confidence, camera info (and points) as ROS 2 topics."""
    if raw and filters is not None:
        raise Failure("--filter works on depth frames: leave out --raw")
    from . import ros2 as bridge_module
    from .camera import Reconnect
    from .stopping import StopRequest

    try:
        dds = bridge_module.dds_module()
    except ImportError as e:
        raise Failure(str(e)) from None
    model = _calibration(calibration) if calibration else None
    try:
        publisher = dds.Publisher(name_space, frame_id, depth_encoding, points, raw, reliable,
                                  -1 if domain is None else domain)
    except (RuntimeError, ValueError) as e:
        raise Failure(str(e)) from None
    bridge = bridge_module.Bridge(publisher, hardware_id=choice.describe(), model=model)
    output = "raw" if raw else "depth"
    with opened(choice, output, filters) as cam:
        try:
            with StopRequest() as stop:
                # A camera that stays away must not outlast the duration or a stop.
                end = None if duration is None else time.monotonic() + duration
                def told(event: str, level: int, text: str) -> None:
                    bridge.connection(event, level, text)
                    if event == "back":  # "gone" and each retry are warnings, shown anyway
                        click.echo(text, err=True)

                if reconnect:
                    cam.reconnect = Reconnect(on_event=told, stop=lambda: (
                        stop.requested or (end is not None and time.monotonic() >= end)))
                bridge_module.run([(bridge, cam.frames(output, copy=False))], duration=duration,
                                  show=None if quiet else _show, stop=lambda: stop.requested)
        finally:
            if not quiet and sys.stderr.isatty():
                click.echo("", err=True)
    click.echo(f"published {publisher.frames_published} frames under {name_space}")
