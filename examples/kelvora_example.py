"""What the examples share: choosing and opening a camera, colour maps, PNG
files and timing. Copy it along with the example you start from."""

import argparse
import os
import struct
import sys
import time
import zlib
from typing import NoReturn

import numpy as np

import kelvora


def add_camera_arguments(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("camera")
    group.add_argument("--virtual", metavar="BOARD[,key=value...]",
                       help="use the virtual camera, e.g. raspberry-pi-5 or "
                            "jetson,sensor=hqvga,depth=1200 (sets KELVORA_VIRTUAL_CAMERA)")
    group.add_argument("--connect", choices=("csi", "usb"), default="csi",
                       help="connection of a real camera (default: csi)")
    group.add_argument("--index", type=int, default=0,
                       help="device index: N of /dev/videoN for CSI, or the USB device (default: 0)")
    group.add_argument("--config", metavar="PATH",
                       help="configuration file for a USB camera (opens with openWithFile)")


def fail(message: str) -> NoReturn:
    print(f"error: {message}", file=sys.stderr)
    sys.exit(1)


def open_camera(args: argparse.Namespace, output: kelvora.Output = "depth") -> kelvora.Camera:
    """Opens the chosen camera and starts a stream of `output` frames
    ("depth" or "raw"); exits with a one-line message when that fails. Use it
    in a `with` block, which stops and closes the camera."""
    if args.virtual:
        # Read when the camera is opened.
        os.environ["KELVORA_VIRTUAL_CAMERA"] = args.virtual
    if args.config:
        camera = kelvora.Camera("usb", args.index, args.config)
        where = f"USB index {args.index} with {args.config}"
    else:
        camera = kelvora.Camera("usb" if args.connect == "usb" else "csi", args.index)
        where = f"{args.connect.upper()} index {args.index}"
    if args.virtual:
        where += f" (virtual camera {args.virtual})"
    try:
        camera.open()
    except kelvora.CameraError as error:
        fail(f"cannot open the camera on {where}: {error.text}")
    try:
        camera.start(output)
    except kelvora.CameraError as error:
        camera.close()
        fail(f"cannot start a {output} stream on {where}: {error.text}")
    return camera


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

    def summary(self) -> str:
        elapsed = time.monotonic() - self.start
        fps = self.frames / elapsed if elapsed > 0 else 0.0
        use_capture = len(self.capture_latency_ms) == self.frames and self.frames > 0
        samples = np.array(self.capture_latency_ms if use_capture else self.call_latency_ms)
        what = "capture to array" if use_capture else "request to array"
        if samples.size == 0:
            return f"{self.frames} frames in {elapsed:.2f} s"
        return (f"{self.frames} frames in {elapsed:.2f} s: {fps:.1f} frames/s; latency per frame "
                f"({what}): mean {samples.mean():.1f} ms, p95 {np.percentile(samples, 95):.1f} ms,"
                f" max {samples.max():.1f} ms")


# Anchor colours of a perceptually ordered map from blue (near) to red (far).
_ANCHORS = np.array([
    [48, 18, 59], [70, 107, 227], [40, 187, 236], [50, 241, 152], [164, 252, 60],
    [236, 208, 35], [251, 128, 34], [209, 48, 7], [122, 4, 3],
], dtype=np.float32)


def colorize(values: np.ndarray, low: float, high: float) -> np.ndarray:
    """(H, W) values -> (H, W, 3) uint8 colours; NaN and values <= 0 are black."""
    span = max(high - low, 1e-6)
    t = np.clip((np.nan_to_num(values, nan=low) - low) / span, 0.0, 1.0)
    position = t * (len(_ANCHORS) - 1)
    lower = np.floor(position).astype(np.intp)
    upper = np.minimum(lower + 1, len(_ANCHORS) - 1)
    weight = (position - lower)[..., None]
    rgb = _ANCHORS[lower] * (1.0 - weight) + _ANCHORS[upper] * weight
    rgb[~(np.isfinite(values) & (values > 0))] = 0
    return np.asarray(rgb, dtype=np.uint8)


def grey(values: np.ndarray) -> np.ndarray:
    """(H, W) values -> (H, W) uint8, scaled to their 99th percentile."""
    finite = np.nan_to_num(values, nan=0.0, posinf=0.0, neginf=0.0)
    top = float(np.percentile(finite, 99)) if finite.size else 0.0
    scaled = finite / top * 255.0 if top > 0 else np.zeros_like(finite)
    return np.asarray(np.clip(scaled, 0, 255), dtype=np.uint8)


def write_png(path: str, image: np.ndarray) -> None:
    """Writes an (H, W) grey or (H, W, 3) RGB uint8 image as PNG."""
    image = np.ascontiguousarray(image, dtype=np.uint8)
    height, width = image.shape[:2]
    colour_type = 2 if image.ndim == 3 else 0
    rows = image.reshape(height, -1)
    raw = np.hstack([np.zeros((height, 1), dtype=np.uint8), rows]).tobytes()

    def chunk(kind: bytes, data: bytes) -> bytes:
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                  chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))
