#!/usr/bin/env python3
"""Writes one depth frame as a point cloud in a PLY file.

Each pixel with a valid depth becomes a point (x right, y down, z forward, in
metres) through a pinhole model: the horizontal field of view --fov (square
pixels, centred) or a calibration file --calibration in ROS's camera_info
YAML. The camera's depth is taken as radial, along each pixel's ray. The
point's grey level is its amplitude. Needs pip install '.[geometry]'.

    python examples/point_cloud.py --virtual raspberry-pi-5 --fov 70 -o cloud.ply
"""

import argparse

import numpy as np
from kelvora_example import add_camera_arguments, fail, open_camera, run

from kelvora.extras import require
from kelvora.geometry import PinholeModel, invalid_mask, write_ply
from kelvora.outputs import check_input_file, check_output_file


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_camera_arguments(parser)
    parser.add_argument("--fov", type=float, default=70.0,
                        help="horizontal field of view in degrees (default: 70)")
    parser.add_argument("--calibration", metavar="YAML", help="camera_info YAML instead of --fov")
    parser.add_argument("--min-amplitude", type=float, default=0.0,
                        help="pixels with a lower amplitude are left out")
    parser.add_argument("--output", "-o", default="cloud.ply", help="file (default: cloud.ply)")
    parser.add_argument("--timeout", type=int, default=2000, help="longest wait for the frame, ms")
    args = parser.parse_args()
    if not 0.0 < args.fov < 180.0:
        parser.error("--fov must be between 0 and 180 degrees")

    require("ply", *(["calibration"] if args.calibration else []))
    check_output_file(args.output)
    calibration = None
    if args.calibration:
        # Read before the camera opens: a file that is no camera_info YAML is one line.
        try:
            check_input_file(args.calibration)
            calibration = PinholeModel.from_yaml(args.calibration)
        except ValueError as error:
            fail(f"--calibration {error}")
        except OSError as error:
            fail(f"--calibration {args.calibration}: {error.strerror or error}")
    camera = open_camera(args, "depth")
    try:
        frame = camera.read(args.timeout, raise_on_timeout=False)
    finally:
        camera.close()
    if frame is None or frame.depth is None or frame.amplitude is None:
        fail(f"no depth frame within {args.timeout} ms")
    model = calibration or PinholeModel.from_fov(frame.width, frame.height, args.fov)
    amplitude = frame.amplitude
    top = float(np.percentile(amplitude, 99)) or 1.0
    shade = np.clip(amplitude / top * 255.0, 0, 255).astype(np.uint8)
    bad = invalid_mask(frame.depth, amplitude, args.min_amplitude)
    count = write_ply(args.output, model.deproject(frame.depth), shade, mask=bad)
    print(f"wrote {args.output}: {count} points of {frame.depth.size} pixels")
    return 0


if __name__ == "__main__":
    run(main)
