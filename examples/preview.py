#!/usr/bin/env python3
"""Live preview: depth in the turbo colour map, with a colour bar in
millimetres, beside amplitude (what `kelvora view` shows).

In a window when OpenCV and a display are there (press q or Esc to quit),
otherwise (or with --headless) the picture of the last frame is written to
<out>/view.png. Prints the frame rate and the per-frame latency. Needs the
viewer's extra: pip install '.[view]' (and opencv-python for the window).

    python examples/preview.py --virtual raspberry-pi-5
    python examples/preview.py --connect csi --index 0 --headless --frames 100
"""

import argparse
import os
import time

from kelvora_example import FrameTimer, add_camera_arguments, open_camera, run

from kelvora import view
from kelvora.extras import require


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_camera_arguments(parser)
    parser.add_argument("--frames", type=int, default=60,
                        help="frames to measure before writing the picture (default: 60)")
    parser.add_argument("--headless", action="store_true", help="write the picture, open no window")
    parser.add_argument("--out", default="preview", help="folder for view.png (default: preview)")
    parser.add_argument("--timeout", type=int, default=2000,
                        help="longest wait for one frame, ms (default: 2000)")
    args = parser.parse_args()

    require("view")
    with open_camera(args, "depth") as camera:
        if not args.headless and view.has_window():
            view.show_window(camera)
            return 0
        timer, last = FrameTimer(), None
        asked_at = time.monotonic()
        for frame in camera.frames("depth", timeout=args.timeout):
            timer.frame_done(asked_at, frame.timestamp_ms)
            last = frame
            if timer.frames >= args.frames:
                break
            asked_at = time.monotonic()
    print(timer.summary())
    if last is None:
        return 1
    os.makedirs(args.out, exist_ok=True)
    path = os.path.join(args.out, "view.png")
    view.figure(last, timer.fps()).savefig(path)
    print(f"wrote {path}")
    return 0


if __name__ == "__main__":
    run(main)
