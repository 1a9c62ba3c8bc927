#!/usr/bin/env python3
"""Memory of `kelvora record` over a long take: prints the recorder's
resident memory (VmRSS) every few seconds and its growth from the first
seconds to the end. A recorder that keeps frames grows by the take's size.

    python bench/record_memory.py --board raspberry-pi-5 --seconds 60 [--raw]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time


def rss_kb(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--board", default="raspberry-pi-5,noise=10")
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--raw", action="store_true")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        take = os.path.join(folder, "take.mcap")
        cmd = [sys.executable, "-m", "kelvora", "record", "--quiet", "-o", take,
               "--duration", str(args.seconds)] + (["--raw"] if args.raw else [])
        proc = subprocess.Popen(cmd, env=dict(os.environ, KELVORA_VIRTUAL_CAMERA=args.board),
                                stdout=subprocess.PIPE, text=True)
        samples, start = [], time.monotonic()
        while proc.poll() is None:
            try:
                samples.append((time.monotonic() - start, rss_kb(proc.pid)))
            except OSError:
                break
            time.sleep(1.0)
        summary = proc.stdout.read().strip()
        size = os.path.getsize(take) if os.path.exists(take) else 0
    for t, kb in samples[::max(1, len(samples) // 12)]:
        print(f"  {t:5.1f} s  {kb / 1024:7.1f} MB")
    settled = [kb for t, kb in samples if t >= 5.0] or [kb for _, kb in samples]
    print(summary)
    print(f"record memory: {settled[0] / 1024:.1f} MB at 5 s, {max(settled) / 1024:.1f} MB peak, "
          f"{settled[-1] / 1024:.1f} MB at the end ({(settled[-1] - settled[0]) / 1024:+.1f} MB) "
          f"for a {size / 2**20:.0f} MB take")
    return proc.returncode


if __name__ == "__main__":
    sys.exit(main())
