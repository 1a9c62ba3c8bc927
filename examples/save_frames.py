#!/usr/bin/env python3
"""Saves N frames to a compressed .npz file (or a folder of .npz files and
16-bit depth PNGs), as `kelvora capture` does.

Depth streams store depth, amplitude and confidence, each (N, H, W) float32;
raw streams (--raw) store raw, (N, H, W) int16. Both store the capture time
stamps as timestamps_ms, (N,) uint64. Needs pip install '.[capture]'.

    python examples/save_frames.py --virtual raspberry-pi-5 --frames 30 -o frames.npz
    python -c "import numpy; print(numpy.load('frames.npz')['depth'].shape)"
"""

import argparse
import pathlib

from kelvora_example import add_camera_arguments, fail, open_camera, run

from kelvora.capture import check_output, save_frames


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_camera_arguments(parser)
    parser.add_argument("--frames", "-n", type=int, default=30, help="frames to save (default: 30)")
    parser.add_argument("--output", "-o", default="frames.npz",
                        help="a file.npz, or a folder (default: frames.npz)")
    parser.add_argument("--raw", action="store_true", help="save raw sensor frames, not depth")
    parser.add_argument("--timeout", type=int, default=2000, help="longest wait per frame, ms")
    args = parser.parse_args()
    if args.frames < 1:
        parser.error("--frames must be at least 1")

    # Where the frames go is checked before the camera opens, as the kelvora command does.
    output = pathlib.Path(args.output)
    check_output(output, raw=args.raw)
    camera = open_camera(args, "raw" if args.raw else "depth")
    try:
        written = save_frames(camera, args.frames, output, raw=args.raw,
                              timeout=args.timeout)
    except TimeoutError:
        fail(f"no frame within {args.timeout} ms")
    finally:
        camera.close()
    print(f"wrote {written}")
    return 0


if __name__ == "__main__":
    run(main)
