"""Saving a few frames: one .npz file, or a folder of .npz files and 16-bit
depth PNGs (millimetres, 0 where there is no depth)."""

from __future__ import annotations

from pathlib import Path

import numpy as np

_PLANES = ("depth", "amplitude", "confidence", "raw")


def depth_png(path, depth_mm: np.ndarray) -> None:
    """A 16-bit greyscale PNG of depth in whole millimetres (Pillow)."""
    try:
        from PIL import Image
    except ImportError as e:
        raise ImportError("depth PNGs need Pillow: pip install 'kelvora-depth-camera[capture]'") \
            from e
    d = np.asarray(depth_mm, dtype=np.float64)
    mm = np.where(np.isfinite(d) & (d > 0), np.rint(d), 0)
    Image.fromarray(np.clip(mm, 0, 65535).astype(np.uint16)).save(path, format="PNG")


def _arrays(frame) -> dict:
    arrays = {name: getattr(frame, name) for name in _PLANES
              if getattr(frame, name, None) is not None}
    arrays["timestamp_ms"] = np.uint64(frame.timestamp_ms)
    arrays["sequence"] = np.uint64(frame.sequence)
    return arrays


def save_frames(cam, count: int, out: Path, *, raw: bool = False, timeout: int = 3000) -> str:
    """Takes ``count`` frames of ``cam``; returns what was written."""
    output = "raw" if raw else "depth"
    frames = cam.frames(output, timeout=timeout)
    if out.suffix == ".npz":
        taken = [next(frames) for _ in range(count)]
        stacks = {name: np.stack([getattr(f, name) for f in taken]) for name in _PLANES
                  if getattr(taken[0], name, None) is not None}
        np.savez_compressed(out, timestamps_ms=np.array([f.timestamp_ms for f in taken],
                                                        dtype=np.uint64),
                            sequences=np.array([f.sequence for f in taken], dtype=np.uint64),
                            **stacks)
        return f"{out}: {count} frames of {', '.join(stacks)}"
    out.mkdir(parents=True, exist_ok=True)
    for n in range(count):
        frame = next(frames)
        np.savez_compressed(out / f"frame_{n:04d}.npz", **_arrays(frame))
        if frame.depth is not None:
            depth_png(out / f"depth_{n:04d}.png", frame.depth)
    pngs = "" if raw else f" and depth_NNNN.png (16-bit, mm)"
    return f"{out}/: {count} frames as frame_NNNN.npz{pngs}"
