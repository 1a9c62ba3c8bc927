#!/usr/bin/env python3
"""Figures of publishing over DDS: the CPU time per frame of the process
that captures and publishes depth, amplitude, confidence and camera info
(kelvora ros2's loop: frames as views, one copy of each plane into its DDS
sample), beside the capture alone, at 240 x 180 and 640 x 480, for one
camera and for four in one process; and the time from a frame's stamp to
its arrival in a subscriber in another process.

    python bench/ros2_publish.py [--seconds 2]

Needs the package built with Cyclone DDS (kelvora._dds) and, for the
subscriber, PyPI's Cyclone DDS binding and rosbags (tests/ros2). DDS stays
on 127.0.0.1. The 640 x 480 camera writes its depth SDK's files into the
working directory: run it from a scratch folder.
"""

import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "ros2"))
from conftest import LOOPBACK  # noqa: E402

os.environ["CYCLONEDDS_URI"] = LOOPBACK
DOMAIN = 200 + os.getpid() % 30

import kelvora  # noqa: E402
from kelvora import _dds  # noqa: E402
from kelvora.ros2 import Bridge  # noqa: E402

SUBSCRIBER = r"""
import sys, time
sys.path.insert(0, sys.argv[1])
from ros2_subscriber import Subscriber, Image, CameraInfo
from rosbags.typesys import Stores, get_typestore
sub = Subscriber(int(sys.argv[2]))
names = sys.argv[4].split(",")
for ns in names:
    for t in ("depth", "amplitude", "confidence"):
        sub.subscribe(f"{ns}/{t}", Image)
    sub.subscribe(f"{ns}/camera_info", CameraInfo)
print("ready", flush=True)
end = time.monotonic() + float(sys.argv[3])
while time.monotonic() < end:
    sub.poll()
    time.sleep(0.001)
lat = []
for ns in names:
    for (arrived, _), m in zip(sub.samples[f"{ns}/depth"], sub.decoded(f"{ns}/depth")):
        lat.append((arrived - (m.header.stamp.sec * 10**9 + m.header.stamp.nanosec)) / 1e6)
lat.sort()
print(len(lat), lat[len(lat) // 2] if lat else 0.0, lat[int(len(lat) * 0.95)] if lat else 0.0)
"""


def cpu_per_frame(cams, bridges, seconds):
    """CPU ms per frame (all threads of the process) over `seconds`."""
    iters = [cam.frames(copy=False) for cam in cams]
    for _ in range(10):  # warm up: streams running, buffers touched
        for it in iters:
            next(it)
    frames = 0
    cpu0, wall0 = time.process_time(), time.monotonic()
    while time.monotonic() - wall0 < seconds:
        for i, it in enumerate(iters):
            frame = next(it)
            if bridges:
                bridges[i].publish(frame)
            frames += 1
    cpu = time.process_time() - cpu0
    for it in iters:
        it.close()
    return 1000.0 * cpu / frames, frames / (time.monotonic() - wall0)


def run(board, count, seconds):
    os.environ["KELVORA_VIRTUAL_CAMERA"] = board
    cams = [kelvora.Camera() for _ in range(count)]
    for i, cam in enumerate(cams):
        # Each camera on a virtual machine of its own: one /dev/video0 each.
        os.environ["KELVORA_VIRTUAL_MACHINE"] = f"ros2-bench-{os.getpid()}-{i}"
        cam.open()
        cam.start()
    alone, _ = cpu_per_frame(cams, [], seconds)
    names = [f"/bench{i}" for i in range(count)]
    pubs = [_dds.Publisher(ns, domain=DOMAIN) for ns in names]
    bridges = [Bridge(p, hardware_id=ns) for p, ns in zip(pubs, names)]
    sub = subprocess.Popen([sys.executable, "-c", SUBSCRIBER, os.path.join(HERE, "..", "tests",
                           "ros2"), str(DOMAIN), str(seconds + 3), ",".join(names)],
                           stdout=subprocess.PIPE, text=True)
    assert sub.stdout is not None
    sub.stdout.readline()
    end = time.monotonic() + 10
    while any(p.subscribers < 4 for p in pubs) and time.monotonic() < end:
        time.sleep(0.01)
    published, rate = cpu_per_frame(cams, bridges, seconds)
    got, median, p95 = sub.communicate(timeout=30)[0].split()
    for cam in cams:
        cam.close()
    return alone, published, rate, int(got), float(median), float(p95)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=2.0)
    args = parser.parse_args()
    print("figures: CPU per frame, capture alone and capture + DDS publishing "
          "(depth 32FC1, amplitude, confidence, camera info; one subscriber)")
    for size, board in (("240 x 180", "raspberry-pi-5"),
                        ("640 x 480", "raspberry-pi-5,sensor=vga")):
        for count in (1, 4):
            alone, published, rate, got, median, p95 = run(board, count, args.seconds)
            print(f"  {size}, {count} camera{'s' if count > 1 else ' '}: capture "
                  f"{alone:.3f} ms, published {published:.3f} ms per frame "
                  f"(x{published / alone:.2f}; {rate:.0f} frames/s); stamp to subscriber "
                  f"median {median:.2f} ms, 95th {p95:.2f} ms over {got} frames")


if __name__ == "__main__":
    main()
