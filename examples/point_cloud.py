#!/usr/bin/env python3
"""Writes one depth frame as a point cloud in a PLY file.

Each pixel with a valid depth becomes a point (x right, y down, z forward, in
metres) through a pinhole model centred on the image, whose horizontal field
of view is --fov; pixels are square. The point's grey level is its amplitude.

    python examples/point_cloud.py --virtual raspberry-pi-5 --fov 70 -o cloud.ply
"""

import argparse
import math
import sys

import numpy as np

from kelvora_example import add_camera_arguments, grey, open_camera


def pinhole_points(depth_mm: np.ndarray, fov_deg: float, radial: bool) -> np.ndarray:
    """(H, W) depth in mm -> (H, W, 3) points in metres."""
    height, width = depth_mm.shape
    focal = (width / 2.0) / math.tan(math.radians(fov_deg) / 2.0)
    u = (np.arange(width, dtype=np.float32) + 0.5 - width / 2.0) / focal
    v = (np.arange(height, dtype=np.float32) + 0.5 - height / 2.0) / focal
    ray_x, ray_y = np.meshgrid(u, v)
    z = depth_mm.astype(np.float32) / 1000.0
    if radial:  # distance along the ray: project onto the optical axis
        z = z / np.sqrt(1.0 + ray_x**2 + ray_y**2)
    return np.stack([ray_x * z, ray_y * z, z], axis=-1)


def write_ply(path: str, points: np.ndarray, shade: np.ndarray) -> None:
    vertex = np.dtype([("x", "<f4"), ("y", "<f4"), ("z", "<f4"),
                       ("red", "u1"), ("green", "u1"), ("blue", "u1")])
    data = np.empty(len(points), dtype=vertex)
    data["x"], data["y"], data["z"] = points[:, 0], points[:, 1], points[:, 2]
    data["red"] = data["green"] = data["blue"] = shade
    header = ("ply\nformat binary_little_endian 1.0\ncomment Kelvora depth camera\n"
              f"element vertex {len(points)}\n"
              "property float x\nproperty float y\nproperty float z\n"
              "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n")
    with open(path, "wb") as out:
        out.write(header.encode("ascii"))
        out.write(data.tobytes())


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_camera_arguments(parser)
    parser.add_argument("--fov", type=float, default=70.0,
                        help="horizontal field of view in degrees (default: 70)")
    parser.add_argument("--radial", action="store_true",
                        help="depth values are distances along each pixel's ray, not along z")
    parser.add_argument("--output", "-o", default="cloud.ply", help="file (default: cloud.ply)")
    parser.add_argument("--timeout", type=int, default=2000, help="longest wait for the frame, ms")
    args = parser.parse_args()
    if not 0.0 < args.fov < 180.0:
        parser.error("--fov must be between 0 and 180 degrees")

    with open_camera(args, "depth") as camera:
        try:
            frame = camera.read(args.timeout)
        except TimeoutError:
            print(f"error: no frame within {args.timeout} ms", file=sys.stderr)
            return 1
    depth, amplitude = frame.planes["depth"], frame.planes["amplitude"]

    valid = np.isfinite(depth) & (depth > 0)
    points = pinhole_points(depth, args.fov, args.radial)[valid]
    write_ply(args.output, points, grey(amplitude)[valid])
    print(f"wrote {args.output}: {len(points)} points of {depth.size} pixels")
    return 0


if __name__ == "__main__":
    sys.exit(main())
