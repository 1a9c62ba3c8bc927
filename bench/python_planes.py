#!/usr/bin/env python3
"""Figures of reading a frame's planes in Python, on the virtual camera: the
cost per plane of a copy (getDepthData()), of a copy into the caller's array
(getDepthData(out=...)), of the module's view (_depthView()) and of kelvora's
FrameView.depth (a held frame of read(copy=False); frames and aframes hold
the same FrameView), at 240 x 180 and 640 x 480. Each figure is the median
over batches of calls on one held frame. Then, per frame, the CPU time the
reading thread spends in kelvora's read() (three planes copied) and in
read(copy=False) with its release (the wait for the frame costs none).

    python bench/python_planes.py [--calls 100] [--frames 20]

The 640 x 480 camera writes its depth SDK's files into the working
directory: run it from a scratch folder.
"""

import argparse
import os
import statistics
import sys
import time

import numpy as np

import KelvoraDepthCamera as K
import kelvora

CAMERAS = [
    ("240 x 180 (raspberry-pi-5)", "raspberry-pi-5,depth=1500"),
    ("640 x 480 (raspberry-pi-5,sensor=vga)", "raspberry-pi-5,sensor=vga,depth=1000"),
]


BATCH = 10


def per_call_us(call, batches: int) -> float:
    times = []
    for _ in range(batches):
        t0 = time.perf_counter_ns()
        for _ in range(BATCH):
            call()
        times.append((time.perf_counter_ns() - t0) / BATCH)
    return statistics.median(times) / 1000.0


def per_frame_cpu_us(take, frames: int) -> float:
    take()  # the first frame waits for the stream to begin
    t0 = time.thread_time_ns()
    for _ in range(frames):
        take()
    return (time.thread_time_ns() - t0) / frames / 1000.0


def take_view(layer: kelvora.Camera) -> None:
    layer.read(copy=False).release()


def measure(board: str, calls: int, frames: int) -> dict[str, float]:
    os.environ["KELVORA_VIRTUAL_CAMERA"] = board
    cam = K.KelvoraCamera()
    if cam.open(K.TOFConnect.CSI, 0) != 0 or cam.start(K.TOFOutput.DEPTH) != 0:
        sys.exit(f"cannot stream from the virtual camera {board}")
    frame = cam.requestFrame(5000)
    if frame is None:
        sys.exit(f"no frame from the virtual camera {board}")
    out = np.empty_like(frame.getDepthData())
    figures = {
        "copy": per_call_us(frame.getDepthData, calls),
        "out=": per_call_us(lambda: frame.getDepthData(out=out), calls),
        "view": per_call_us(frame._depthView, calls),
    }
    cam.releaseFrame(frame)
    cam.stop()
    cam.close()
    with kelvora.Camera() as layer:
        with layer.read(copy=False) as held:
            figures["FrameView.depth"] = per_call_us(lambda: held.depth, calls)
        figures["read()"] = per_frame_cpu_us(layer.read, frames)
        figures["read(copy=False)"] = per_frame_cpu_us(lambda: take_view(layer), frames)
    return figures


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=100, help="batches of 10 calls")
    parser.add_argument("--frames", type=int, default=20, help="frames read per figure")
    args = parser.parse_args()
    for name, board in CAMERAS:
        f = measure(board, args.calls, args.frames)
        print(f"python planes {name}, per plane: copy {f['copy']:.1f} us, "
              f"out= {f['out=']:.1f} us, view {f['view']:.2f} us, "
              f"FrameView.depth {f['FrameView.depth']:.2f} us "
              f"(copy / view {f['copy'] / f['view']:.0f}x); per frame, reader's CPU: "
              f"read() {f['read()']:.0f} us, read(copy=False) and release "
              f"{f['read(copy=False)']:.0f} us")


if __name__ == "__main__":
    main()
