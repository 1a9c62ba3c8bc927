#!/usr/bin/env python3
"""Live preview: colour-mapped depth beside amplitude.

In a window when OpenCV and a display are there (press q or Esc to quit),
otherwise (or with --headless) the images of the last frame are written to
disk. Prints the frame rate and the per-frame latency at the end.

    python examples/preview.py --virtual raspberry-pi-5
    python examples/preview.py --connect csi --index 0 --headless --frames 100
"""

import argparse
import os
import sys
import time
from typing import Any

import numpy as np

from kelvora_example import (FrameTimer, add_camera_arguments, colorize, grey, open_camera,
                             write_png)


def opencv_window() -> Any:
    """cv2 when a window can be shown, else None."""
    if not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")):
        return None
    try:
        import cv2  # type: ignore[import-not-found, unused-ignore]
    except ImportError:
        return None
    return cv2


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_camera_arguments(parser)
    parser.add_argument("--frames", type=int, default=0,
                        help="stop after this many frames (default: until quit; 60 headless)")
    parser.add_argument("--headless", action="store_true", help="write images, open no window")
    parser.add_argument("--out", default="preview", help="folder for the images (default: preview)")
    parser.add_argument("--max-depth", type=float, default=4000.0,
                        help="depth in mm shown as the far end of the colour map (default: 4000)")
    parser.add_argument("--timeout", type=int, default=2000,
                        help="longest wait for one frame, ms (default: 2000)")
    args = parser.parse_args()

    cv2 = None if args.headless else opencv_window()
    frames_wanted = args.frames or (0 if cv2 else 60)
    timer = FrameTimer()
    depth = amplitude = None
    with open_camera(args, "depth") as camera:
        try:
            asked_at = time.monotonic()
            for frame in camera.frames("depth", timeout=args.timeout):
                depth, amplitude = frame.planes["depth"], frame.planes["amplitude"]
                timer.frame_done(asked_at, frame.timestamp_ms)
                if cv2:
                    view = np.hstack([colorize(depth, 0.0, args.max_depth),
                                      np.repeat(grey(amplitude)[..., None], 3, axis=2)])
                    cv2.imshow("Kelvora depth | amplitude", cv2.cvtColor(view, cv2.COLOR_RGB2BGR))
                    if cv2.waitKey(1) & 0xFF in (ord("q"), 27):
                        break
                if frames_wanted and timer.frames >= frames_wanted:
                    break
                asked_at = time.monotonic()
        except TimeoutError:
            print(f"error: no frame within {args.timeout} ms", file=sys.stderr)
            return 1
        except KeyboardInterrupt:
            pass

    print(timer.summary())
    if depth is not None and amplitude is not None and not cv2:
        os.makedirs(args.out, exist_ok=True)
        depth_path = os.path.join(args.out, "depth.png")
        write_png(depth_path, colorize(depth, 0.0, args.max_depth))
        write_png(os.path.join(args.out, "amplitude.png"), grey(amplitude))
        valid = depth[np.isfinite(depth) & (depth > 0)]
        if valid.size:
            print(f"depth: median {np.median(valid):.0f} mm, "
                  f"range {valid.min():.0f} to {valid.max():.0f} mm")
        print(f"wrote {depth_path} and {os.path.join(args.out, 'amplitude.png')}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
