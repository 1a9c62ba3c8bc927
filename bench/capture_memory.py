#!/usr/bin/env python3
"""Peak memory of `kelvora capture -n N -o x.npz` for a few N: a capture
that streams its frames to disk stays flat in N, one that gathers them
grows by a frame (about 0.5 MB at 240 x 180) per frame.

    python bench/capture_memory.py [--frames 200 2000] [--board raspberry-pi-5,fps=100]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time


def peak_mb(board: str, frames: int) -> tuple[float, float]:
    """(peak resident MB, seconds) of one capture in a child process."""
    with tempfile.TemporaryDirectory() as folder:
        start = time.monotonic()
        pid = subprocess.Popen([sys.executable, "-m", "kelvora", "capture", "-n", str(frames),
                                "-o", os.path.join(folder, "x.npz")],
                               env=dict(os.environ, KELVORA_VIRTUAL_CAMERA=board),
                               stdout=subprocess.DEVNULL).pid
        _, status, usage = os.wait4(pid, 0)
        if os.waitstatus_to_exitcode(status) != 0:
            raise SystemExit(f"capture -n {frames} failed")
        return usage.ru_maxrss / 1024, time.monotonic() - start


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--frames", type=int, nargs="+", default=[200, 2000])
    parser.add_argument("--board", default="raspberry-pi-5,fps=100")
    args = parser.parse_args()
    for frames in args.frames:
        mb, seconds = peak_mb(args.board, frames)
        print(f"capture -n {frames} -o x.npz: {mb:.0f} MB peak, {seconds:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
