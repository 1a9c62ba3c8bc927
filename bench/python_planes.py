#!/usr/bin/env python3
"""Figures of reading a frame's planes in Python, on the virtual camera: the
cost per plane of a copy (getDepthData()), of a copy into the caller's array
(getDepthData(out=...)), of the module's view (_depthView()) and of kelvora's
FrameView.depth (a held frame of read(copy=False); frames and aframes hold
the same FrameView), at 240 x 180 and 640 x 480. Each figure is the median
over batches of calls on one held frame. Then, per frame, the CPU time the
reading thread spends, and the page faults it takes, in kelvora's read()
(three planes copied), in read(copy=False) with its release (the wait for
the frame costs none), in read(copy=False) with its planes copied by
np.array (NumPy's own allocator, which gives plane-sized blocks back to the
kernel between frames, for comparison), and in the module's requestFrame
and releaseFrame, alone (what kelvora's layer adds is the difference to
read(copy=False)) and with the three copying accessors.

    python bench/python_planes.py [--calls 100] [--frames 20]

The 640 x 480 camera writes its depth SDK's files into the working
directory: run it from a scratch folder.
"""

import argparse
import os
import resource
import statistics
import sys
import time

import numpy as np

import kelvora
import KelvoraDepthCamera as K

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


def faults() -> int:
    return resource.getrusage(resource.RUSAGE_THREAD).ru_minflt


def per_frame(take, frames: int) -> tuple[float, float]:
    """The reading thread's CPU time (us) and page faults per frame."""
    take()  # the first frame waits for the stream to begin
    f0, t0 = faults(), time.thread_time_ns()
    for _ in range(frames):
        take()
    return (time.thread_time_ns() - t0) / frames / 1000.0, (faults() - f0) / frames


def take_view(layer: kelvora.Camera) -> None:
    layer.read(copy=False).release()


def take_numpy_copies(layer: kelvora.Camera) -> None:
    with layer.read(copy=False) as held:
        planes = [np.array(plane) for plane in held.planes.values()]
    del planes


def take_module_copies(cam: K.KelvoraCamera) -> None:
    frame = cam.requestFrame(5000)
    planes = [frame.getDepthData(), frame.getAmplitudeData(), frame.getConfidenceData()]
    cam.releaseFrame(frame)
    del planes


def measure(board: str, calls: int, frames: int) -> tuple[dict[str, float],
                                                          dict[str, tuple[float, float]]]:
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
    per_frame_figures = {
        "module, no copy": per_frame(lambda: cam.releaseFrame(cam.requestFrame(5000)), frames),
        "module copies": per_frame(lambda: take_module_copies(cam), frames),
    }
    cam.stop()
    cam.close()
    with kelvora.Camera() as layer:
        with layer.read(copy=False) as held:
            figures["FrameView.depth"] = per_call_us(lambda: held.depth, calls)
        # Alternated, twice each: other work on the machine shifts single figures.
        takes = {
            "read()": layer.read,
            "read(copy=False)": lambda: take_view(layer),
            "NumPy copies": lambda: take_numpy_copies(layer),
        }
        runs: dict[str, list[tuple[float, float]]] = {name: [] for name in takes}
        for _ in range(2):
            for name, take in takes.items():
                runs[name].append(per_frame(take, frames))
        for name, results in runs.items():
            per_frame_figures[name] = min(results)
    return figures, per_frame_figures


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=100, help="batches of 10 calls")
    parser.add_argument("--frames", type=int, default=20, help="frames read per figure")
    args = parser.parse_args()
    for name, board in CAMERAS:
        f, p = measure(board, args.calls, args.frames)
        print(f"python planes {name}, per plane: copy {f['copy']:.1f} us, "
              f"out= {f['out=']:.1f} us, view {f['view']:.2f} us, "
              f"FrameView.depth {f['FrameView.depth']:.2f} us "
              f"(copy / view {f['copy'] / f['view']:.0f}x)")
        figures = ", ".join(f"{what} {cpu:.0f} us ({flt:.0f} faults)"
                            for what, (cpu, flt) in p.items())
        print(f"python planes {name}, per frame, reader's CPU and page faults: {figures}; "
              f"read() / read(copy=False) "
              f"{p['read()'][0] / p['read(copy=False)'][0]:.1f}x")

if __name__ == "__main__":
    main()
