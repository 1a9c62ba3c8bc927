#!/usr/bin/env python3
"""The camera_info reader of kelvora.geometry on mutated calibration files.

Starts from the files of corpus/camera_info/ and, for a bounded time, feeds
PinholeModel.from_yaml files made from them by byte flips, insertions of
YAML's tricky tokens (aliases, .nan, exponents, flow brackets, quotes) and
splices of two seeds. Each file must give either a model that holds what
the reader promises (whole sizes, finite focal lengths of at least a pixel,
the principal point inside the image) or ValueError; any other exception,
or one file that takes over 2 s, fails the run and is kept in the findings
folder. It needs Python 3.10 or later with NumPy and PyYAML, and loads
geometry.py from the source tree (not the built package).

    python3 tests/fuzz/fuzz_camera_info.py SECONDS FINDINGS_DIR
"""

import importlib.util
import math
import os
import random
import sys
import tempfile
import time
import traceback
import types

here = os.path.dirname(os.path.abspath(__file__))
# The package's modules from the source tree, as a package of their own whose
# __init__ (which imports the extension module) never runs: geometry's
# relative imports of its pure-Python neighbours resolve there.
source = types.ModuleType("kelvora_source")
source.__path__ = [os.path.join(here, "..", "..", "python", "kelvora")]
sys.modules["kelvora_source"] = source
geometry = importlib.import_module("kelvora_source.geometry")

TOKENS = [b"&a ", b"*a", b".nan", b".inf", b"-.inf", b"1e-300", b"1e308", b"true", b"null",
          b"[", b"]", b"{", b"}", b"'", b'"', b"\n", b": ", b", ", b"- ", b"!!binary ",
          b"!!python/object ", b"0x10", b"240.9", b"-1", b"\xff", b"\x00", b"%YAML 1.1\n"]
SLOWEST_S = 2.0


def mutate(rng: random.Random, data: bytes, seeds: list[bytes]) -> bytes:
    b = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        op = rng.randrange(4)
        at = rng.randint(0, len(b))
        if op == 0 and b:
            b[min(at, len(b) - 1)] ^= 1 << rng.randrange(8)
        elif op == 1:
            b[at:at] = rng.choice(TOKENS)
        elif op == 2 and b:
            del b[at:at + rng.randint(1, 8)]
        else:
            other = rng.choice(seeds)
            cut = rng.randint(0, len(other))
            b[at:] = other[cut:]
    return bytes(b)


def check(model) -> None:
    assert isinstance(model.width, int) and 1 <= model.width <= 65535, model
    assert isinstance(model.height, int) and 1 <= model.height <= 65535, model
    assert math.isfinite(model.fx) and model.fx >= 1.0, model
    assert math.isfinite(model.fy) and model.fy >= 1.0, model
    assert 0.0 <= model.cx <= model.width and 0.0 <= model.cy <= model.height, model
    assert all(math.isfinite(v) for v in model.distortion), model


def main() -> int:
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    findings = sys.argv[2] if len(sys.argv) > 2 else tempfile.gettempdir()
    corpus = os.path.join(here, "corpus", "camera_info")
    seeds = [open(os.path.join(corpus, n), "rb").read() for n in sorted(os.listdir(corpus))]
    rng = random.Random(int(os.environ.get("KELVORA_FUZZ_SEED", "1")))
    end = time.monotonic() + seconds
    runs = models = 0
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "camera_info.yaml")
        inputs = iter(seeds)
        while time.monotonic() < end:
            data = next(inputs, None)
            if data is None:
                data = mutate(rng, rng.choice(seeds), seeds)
            with open(path, "wb") as f:
                f.write(data)
            t0 = time.monotonic()
            try:
                check(geometry.PinholeModel.from_yaml(path))
                models += 1
            except ValueError:
                pass
            except Exception:  # noqa: BLE001 - any other exception is the finding
                kept = os.path.join(findings, f"camera_info-{runs}")
                with open(kept, "wb") as f:
                    f.write(data)
                traceback.print_exc()
                print(f"camera_info: input kept in {kept}", file=sys.stderr)
                return 1
            took = time.monotonic() - t0
            if took > SLOWEST_S:
                kept = os.path.join(findings, f"camera_info-slow-{runs}")
                with open(kept, "wb") as f:
                    f.write(data)
                print(f"camera_info: one input took {took:.1f} s (kept in {kept})",
                      file=sys.stderr)
                return 1
            runs += 1
    print(f"camera_info: {runs} inputs, {models} read as models, no findings")
    return 0


if __name__ == "__main__":
    sys.exit(main())
