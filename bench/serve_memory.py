#!/usr/bin/env python3
"""Memory of `kelvora serve` with clients that subscribe and never read,
and the frame rate a good client gets beside them: prints serve's resident
memory (VmRSS) before the clients, its peak while they stay connected, and
the good client's data messages per second (three make one frame).

    python bench/serve_memory.py [--clients 10] [--seconds 8]
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "python"))
from slow_client import count_data, rss_mb, start_serve, subscriber  # noqa: E402

BOARDS = {"240 x 180": "raspberry-pi-5", "640 x 480": "raspberry-pi,sensor=vga"}


def measure(board, clients, seconds):
    proc, port = start_serve(board, "--max-clients", str(clients + 1))
    try:
        time.sleep(1.5)
        before = rss_mb(proc.pid)
        slow = [subscriber(port) for _ in range(clients)]
        good = subscriber(port, receive_buffer=1 << 20)
        peak, end = 0.0, time.monotonic() + seconds
        messages = 0
        while time.monotonic() < end:
            messages += count_data(good, 0.5)
            peak = max(peak, rss_mb(proc.pid))
        rate = messages / seconds / 3
        for sock in slow + [good]:
            sock.close()
        return before, peak, rate
    finally:
        proc.terminate()
        proc.wait(timeout=10)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--clients", type=int, default=10)
    parser.add_argument("--seconds", type=float, default=8.0)
    args = parser.parse_args()
    for size, board in BOARDS.items():
        before, peak, rate = measure(board, args.clients, args.seconds)
        print(f"serve {size}: {before:.0f} MB alone, {peak:.0f} MB peak with {args.clients} "
              f"non-reading clients; a good client beside them: {rate:.1f} frames/s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
