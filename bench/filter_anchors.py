"""OpenCV's smoothing filters on the frames kelvora_filter_bench wrote, in
its table's columns: the anchors the library's depth filters are measured
against (cost per frame, RMS error over valid pixels, mixed pixels left
valid, other pixels lost), on the same frames in the same run.

    python filter_anchors.py DIR

DIR holds frames_<W>x<H>.bin and meta.json from ``kelvora_filter_bench
--dump DIR``. The anchors: ``cv2.medianBlur`` (5 x 5), ``cv2.bilateralFilter``
(5 pixels, 50 mm, 2 pixels) and a fast guided filter (self-guided, radius
4, eps (30 mm)^2, subsampled by 2: box filters and resizes), each keeping
invalid pixels invalid.
"""

from __future__ import annotations

import json
import sys
import time
from pathlib import Path

import cv2
import numpy as np

WARM_UP = 3  # as the C++ table: quality over the frames after the first three
REPEATS = 10


def fast_guided(depth: np.ndarray, radius: int = 4, eps: float = 30.0 ** 2,
                scale: int = 2) -> np.ndarray:
    h, w = depth.shape
    small = cv2.resize(depth, (w // scale, h // scale), interpolation=cv2.INTER_NEAREST)
    size = (2 * (radius // scale) + 1,) * 2

    def mean(x: np.ndarray) -> np.ndarray:
        return cv2.boxFilter(x, -1, size)

    m = mean(small)
    var = mean(small * small) - m * m
    a = var / (var + eps)
    b = m - a * m
    a = cv2.resize(mean(a), (w, h), interpolation=cv2.INTER_LINEAR)
    b = cv2.resize(mean(b), (w, h), interpolation=cv2.INTER_LINEAR)
    return a * depth + b


ANCHORS = {
    "cv2.medianBlur 5": lambda d: cv2.medianBlur(d, 5),
    "cv2.bilateralFilter": lambda d: cv2.bilateralFilter(d, 5, 50.0, 2.0),
    "fast guided filter": fast_guided,
}


def frames(path: Path, width: int, height: int) -> list[dict[str, np.ndarray]]:
    n = width * height
    record = 4 * 4 * n + n
    data = path.read_bytes()
    out = []
    for at in range(0, len(data) - record + 1, record):
        planes = np.frombuffer(data, np.float32, 4 * n, at).reshape(4, height, width)
        mixed = np.frombuffer(data, np.uint8, n, at + 16 * n).reshape(height, width)
        out.append({"depth": planes[0], "truth": planes[3], "mixed": mixed.astype(bool)})
    return out


def quality(frame: dict[str, np.ndarray], after: np.ndarray) -> tuple[float, float, float]:
    valid = after > 0
    mixed = frame["mixed"]
    good = ~mixed & (frame["depth"] > 0)
    err = (after - frame["truth"])[valid].astype(np.float64)
    rms = float(np.sqrt(np.mean(err * err))) if err.size else 0.0
    left = float(valid[mixed].mean()) if mixed.any() else 0.0
    lost = float((~valid[good]).mean()) if good.any() else 0.0
    return rms, left, lost


def main() -> None:
    folder = Path(sys.argv[1])
    meta = json.loads((folder / "meta.json").read_text())
    # One thread, as the library's filters run on the capture thread.
    cv2.setNumThreads(1)
    print(f"OpenCV {cv2.__version__} anchors on the same frames, one thread")
    for stream in meta["streams"]:
        w, h = stream["width"], stream["height"]
        name = f"{w} x {h}"
        for label, anchor in ANCHORS.items():
            times, scores = [], []
            for i, frame in enumerate(frames(folder / f"frames_{w}x{h}.bin", w, h)):
                depth = np.ascontiguousarray(frame["depth"])
                for _ in range(REPEATS):
                    t0 = time.perf_counter()
                    out = anchor(depth)
                    times.append(time.perf_counter() - t0)
                out = np.where(depth > 0, out, 0).astype(np.float32)
                if i >= WARM_UP:
                    scores.append(quality(frame, out))
            us = float(np.median(times)) * 1e6
            rms, left, lost = (float(np.mean(v)) for v in zip(*scores))
            print(f"{name:<10} {label:<26} {us:9.1f} {us / stream['depth_us']:8.2f} "
                  f"{rms:9.1f} {100 * left:8.1f} {100 * lost:8.2f}")


if __name__ == "__main__":
    main()
