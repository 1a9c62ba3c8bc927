#!/usr/bin/env python3
"""Saves N frames to a compressed .npz file, with a progress bar.

Depth streams store depth, amplitude and confidence, each (N, H, W) float32;
raw streams (--raw) store raw, (N, H, W) int16. Both store the capture time
stamps as timestamps, (N,) uint64.

    python examples/save_frames.py --virtual raspberry-pi-5 --frames 30 -o frames.npz
    python -c "import numpy; print(numpy.load('frames.npz')['depth'].shape)"
"""

import argparse
import sys
from typing import Any

import numpy as np

import kelvora
from kelvora_example import add_camera_arguments, open_camera


def progress(done: int, total: int, width: int = 30) -> None:
    filled = width * done // total
    bar = "#" * filled + "." * (width - filled)
    end = "\n" if done == total else ""
    print(f"\r[{bar}] {done}/{total} frames", end=end, file=sys.stderr, flush=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_camera_arguments(parser)
    parser.add_argument("--frames", "-n", type=int, default=30, help="frames to save (default: 30)")
    parser.add_argument("--output", "-o", default="frames.npz", help="file (default: frames.npz)")
    parser.add_argument("--raw", action="store_true", help="save raw sensor frames, not depth")
    parser.add_argument("--timeout", type=int, default=2000, help="longest wait per frame, ms")
    args = parser.parse_args()
    if args.frames < 1:
        parser.error("--frames must be at least 1")

    output: kelvora.Output = "raw" if args.raw else "depth"
    planes = ("raw",) if args.raw else ("depth", "amplitude", "confidence")
    stacks: dict[str, list[np.ndarray]] = {name: [] for name in planes}
    timestamps: list[int] = []
    with open_camera(args, output) as camera:
        progress(0, args.frames)
        try:
            for frame in camera.frames(output, timeout=args.timeout):
                for name, plane in frame.planes.items():
                    stacks[name].append(plane)
                timestamps.append(frame.timestamp_ms)
                progress(len(timestamps), args.frames)
                if len(timestamps) == args.frames:
                    break
        except TimeoutError:
            print(f"\nerror: no frame within {args.timeout} ms", file=sys.stderr)
            return 1

    arrays: dict[str, Any] = {name: np.stack(frames) for name, frames in stacks.items()}
    arrays["timestamps"] = np.array(timestamps, dtype=np.uint64)
    np.savez_compressed(args.output, **arrays)
    shape = " x ".join(str(n) for n in arrays[planes[0]].shape)
    print(f"wrote {args.output}: {', '.join(planes)} of {shape}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
