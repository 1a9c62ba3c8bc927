"""What the examples share: choosing and opening a camera, and timing. Copy it
along with the example you start from."""

import argparse
import sys
import time
from collections.abc import Callable
from typing import NoReturn

import numpy as np

import kelvora
from kelvora.choice import CameraChoice
from kelvora.extras import MissingExtra
from kelvora.outputs import BadPath, WriteFailed


def add_camera_arguments(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("camera")
    group.add_argument("--virtual", metavar="BOARD[,key=value...]",
                       help="use the virtual camera, e.g. raspberry-pi-5 or "
                            "jetson,sensor=hqvga,depth=1200 (sets KELVORA_VIRTUAL_CAMERA)")
    group.add_argument("--connect", choices=("csi", "usb"), default=None,
                       help="connection of a real camera (default: csi; usb with --config)")
    group.add_argument("--index", type=int, default=0,
                       help="device index: N of /dev/videoN for CSI, or the USB device "
                            "(default: 0)")
    group.add_argument("--config", metavar="PATH",
                       help="configuration file for a USB camera (opens with openWithFile; "
                            "means --connect usb)")


def fail(message: str) -> NoReturn:
    print(f"error: {message}", file=sys.stderr)
    sys.exit(1)


def open_camera(args: argparse.Namespace, output: kelvora.Output = "depth") -> kelvora.Camera:
    """Opens the chosen camera (as the kelvora command reads the same
    options) and starts a stream of `output` frames ("depth" or "raw");
    exits with a one-line message when that fails. Use it in a `with`
    block, which stops and closes the camera."""
    try:
        choice = CameraChoice(args.connect, args.index, args.config, args.virtual)
    except ValueError as error:
        fail(str(error))
    try:
        return choice.open(output)
    except kelvora.CameraError as error:
        fail(f"cannot open the camera on {choice.describe()}: {error}")


def run(main: Callable[[], int]) -> NoReturn:
    """Runs an example's main(): Ctrl-C, a refused or failed write and a
    missing extra each end it with a line, not a traceback."""
    try:
        status = main()
    except KeyboardInterrupt:
        print("stopped", file=sys.stderr)
        status = 130
    except (BadPath, WriteFailed, MissingExtra) as error:
        fail(str(error))
    except OSError as error:
        fail(f"{error.filename}: {error.strerror}" if error.filename else str(error))
    sys.exit(status)


class FrameTimer:
    """Frame rate and per-frame latency of a stream.

    Latency is measured from the frame's capture time stamp (milliseconds of
    the monotonic clock, as the CSI driver stamps frames) to the moment its
    arrays are in Python; when time stamps are on another clock, it is the
    time from asking for the frame to having its arrays."""

    def __init__(self) -> None:
        self.start = time.monotonic()
        self.capture_latency_ms: list[float] = []
        self.call_latency_ms: list[float] = []
        self.frames = 0

    def frame_done(self, asked_at: float, timestamp_ms: int) -> None:
        now = time.monotonic()
        self.frames += 1
        self.call_latency_ms.append((now - asked_at) * 1000.0)
        since_capture = now * 1000.0 - timestamp_ms
        if 0.0 <= since_capture < 10000.0:
            self.capture_latency_ms.append(since_capture)

    def fps(self) -> float:
        elapsed = time.monotonic() - self.start
        return self.frames / elapsed if elapsed > 0 else 0.0

    def summary(self) -> str:
        elapsed = time.monotonic() - self.start
        use_capture = len(self.capture_latency_ms) == self.frames and self.frames > 0
        samples = np.array(self.capture_latency_ms if use_capture else self.call_latency_ms)
        what = "capture to array" if use_capture else "request to array"
        if samples.size == 0:
            return f"{self.frames} frames in {elapsed:.2f} s"
        return (f"{self.frames} frames in {elapsed:.2f} s: {self.fps():.1f} frames/s; latency "
                f"per frame ({what}): mean {samples.mean():.1f} ms, "
                f"p95 {np.percentile(samples, 95):.1f} ms, max {samples.max():.1f} ms")
