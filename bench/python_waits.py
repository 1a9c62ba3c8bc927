#!/usr/bin/env python3
"""Figures of waits for frames in Python, on the virtual camera: how fast
another Python thread runs while one waits for frames at 30 frames/s, and
how soon Ctrl-C ends an endless wait on a stopped stream.

    python bench/python_waits.py [--seconds 2] [--interrupts 10]
"""

import argparse
import os
import signal
import statistics
import sys
import threading
import time

os.environ.setdefault("KELVORA_VIRTUAL_CAMERA", "raspberry-pi-5,depth=1500")
import KelvoraDepthCamera as K  # noqa: E402


def ticks_per_second(seconds: float, work=None, sleep: float = 0.0) -> float:
    """Ticks of another thread that counts (sleeping `sleep` s between
    ticks, or not at all) while `work` runs here until its deadline."""
    count = 0
    stop = threading.Event()

    def tick() -> None:
        nonlocal count
        while not stop.is_set():
            count += 1
            if sleep:
                time.sleep(sleep)

    ticker = threading.Thread(target=tick)
    ticker.start()
    t0 = time.monotonic()
    if work is None:
        time.sleep(seconds)
    else:
        work(t0 + seconds)
    elapsed = time.monotonic() - t0
    stop.set()
    ticker.join()
    return count / elapsed


def open_streaming() -> K.KelvoraCamera:
    cam = K.KelvoraCamera()
    if cam.open(K.TOFConnect.CSI, 0) != 0 or cam.start(K.TOFOutput.DEPTH) != 0:
        sys.exit("cannot stream from the virtual camera")
    return cam


def tick_rates(seconds: float) -> None:
    cam = open_streaming()
    frames = 0

    def wait_for_frames(until: float) -> None:
        nonlocal frames
        while time.monotonic() < until:
            frame = cam.requestFrame(-1)
            if frame is not None:
                frame.getDepthData()
                cam.releaseFrame(frame)
                frames += 1

    for kind, sleep in (("sleeping 1 ms per tick", 0.001), ("counting flat out", 0.0)):
        frames = 0
        alone = ticks_per_second(seconds / 2, sleep=sleep)
        waiting = ticks_per_second(seconds, wait_for_frames, sleep=sleep)
        alone = (alone + ticks_per_second(seconds / 2, sleep=sleep)) / 2
        print(f"other thread {kind}: {alone:,.0f} ticks/s alone, {waiting:,.0f} ticks/s while "
              f"the main thread waits for frames ({frames / seconds:.0f} frames/s): "
              f"{waiting / alone:.0%}")
    cam.stop()
    cam.close()


def interrupt_latency(rounds: int) -> None:
    # A process started in the background inherits SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    cam = open_streaming()
    cam.stop()
    while (frame := cam.requestFrame(0)) is not None:
        cam.releaseFrame(frame)
    latencies = []
    for _ in range(rounds):
        sent = []

        def interrupt(sent: list[float] = sent) -> None:
            time.sleep(0.12)
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)

        threading.Thread(target=interrupt).start()
        try:
            cam.requestFrame(-1)
        except KeyboardInterrupt:
            latencies.append((time.monotonic() - sent[0]) * 1000.0)
    cam.close()
    print(f"Ctrl-C during requestFrame(-1) on a stopped stream, {rounds} times: "
          f"median {statistics.median(latencies):.1f} ms, max {max(latencies):.1f} ms")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--interrupts", type=int, default=10)
    args = parser.parse_args()
    tick_rates(args.seconds)
    interrupt_latency(args.interrupts)


if __name__ == "__main__":
    main()
