"""Saving a few frames: one .npz file, or a folder of .npz files and 16-bit
depth PNGs (millimetres, 0 where there is no depth)."""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any

import numpy as np

from .camera import Camera
from .frame import Frame, Output
from .geometry import optional_module

_PLANES = ("depth", "amplitude", "confidence", "raw")


def depth_png(path: str | os.PathLike[str], depth_mm: np.ndarray) -> None:
    """A 16-bit greyscale PNG of depth in whole millimetres (Pillow)."""
    Image = optional_module("PIL.Image", "depth PNGs", "capture")
    d = np.asarray(depth_mm, dtype=np.float64)
    mm = np.where(np.isfinite(d) & (d > 0), np.rint(d), 0)
    Image.fromarray(np.clip(mm, 0, 65535).astype(np.uint16)).save(path, format="PNG")


def _arrays(frame: Frame) -> dict[str, Any]:
    arrays: dict[str, Any] = {name: getattr(frame, name) for name in _PLANES
              if getattr(frame, name, None) is not None}
    arrays["timestamp_ms"] = np.uint64(frame.timestamp_ms)
    arrays["sequence"] = np.uint64(frame.sequence)
    return arrays


def save_frames(cam: Camera, count: int, out: Path, *, raw: bool = False,
                timeout: int = 3000) -> str:
    """Takes ``count`` frames of ``cam``; returns what was written."""
    output: Output = "raw" if raw else "depth"
    frames = cam.frames(output, timeout=timeout)
    if out.suffix == ".npz":
        taken = [next(frames) for _ in range(count)]
        stacks: dict[str, Any] = {name: np.stack([getattr(f, name) for f in taken])
                                  for name in _PLANES if getattr(taken[0], name, None) is not None}
        stacks["timestamps_ms"] = np.array([f.timestamp_ms for f in taken], dtype=np.uint64)
        stacks["sequences"] = np.array([f.sequence for f in taken], dtype=np.uint64)
        np.savez_compressed(out, **stacks)
        planes = [name for name in _PLANES if name in stacks]
        return f"{out}: {count} frames of {', '.join(planes)}"
    out.mkdir(parents=True, exist_ok=True)
    for n in range(count):
        frame = next(frames)
        np.savez_compressed(out / f"frame_{n:04d}.npz", **_arrays(frame))
        if frame.depth is not None:
            depth_png(out / f"depth_{n:04d}.png", frame.depth)
    pngs = "" if raw else " and depth_NNNN.png (16-bit, mm)"
    return f"{out}/: {count} frames as frame_NNNN.npz{pngs}"
