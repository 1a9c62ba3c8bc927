"""``kelvora doctor``: the board checked step by step.

The board steps (device-tree model, video node, permissions, media graph and
links, sub-devices, I2C bus, plain I2C, formats offered, SDKs) are the
library's own checks, run through the same system layer the camera uses,
so they look at the virtual board exactly as at a real one. A short stream
with its statistics ends the run.
"""

from __future__ import annotations

import time
from dataclasses import dataclass
from typing import TYPE_CHECKING

import KelvoraDepthCamera as K

if TYPE_CHECKING:
    from .choice import CameraChoice
    from .frame import Frame


@dataclass
class Step:
    name: str
    ok: bool
    detail: str
    advice: str = ""

    def line(self) -> str:
        if self.ok:
            return f"ok      {self.name}: {self.detail}"
        return f"FAILED  {self.name}: {self.detail}. To do: {self.advice}"


def board_steps(index: int) -> list[Step]:
    """The library's board checks of /dev/video<index>, on the system a new
    camera would open (the virtual board of KELVORA_VIRTUAL_CAMERA, or the
    machine)."""
    return [Step(s.name, s.ok, s.detail, s.advice) for s in K.checkBoard(index)]


def stream_step(choice: CameraChoice, frames: int) -> Step:
    import kelvora

    from .mcap_io import stats_items

    cam = choice.camera()
    try:
        cam.open()
        cam.start("depth")
        stamps: list[int] = []
        last: Frame | None = None
        start = time.monotonic()
        for frame in cam.frames("depth", timeout=3000):
            stamps.append(frame.timestamp_ms)
            last = frame
            if len(stamps) >= frames:
                break
        elapsed = time.monotonic() - start
    except TimeoutError as e:
        return Step("stream", False, f"no frame within 3 s ({e})",
                    "the sensor sends nothing: check the cable, and the steps above")
    except kelvora.CameraError as e:
        return Step("stream", False, f"the camera does not stream: {e}",
                    "mend the failed steps above; kelvora info shows the camera's settings")
    finally:
        cam.close()
    if last is None:
        return Step("stream", False, "the stream ended before its first frame",
                    "mend the failed steps above")
    rate = (1000.0 * (len(stamps) - 1) / (stamps[-1] - stamps[0])
            if len(stamps) > 1 and stamps[-1] > stamps[0] else 0.0)
    stats = ", ".join(f"{k} {v}" for k, v in stats_items(last.stats))
    detail = (f"{len(stamps)} frames in {elapsed:.2f} s, {rate:.1f} fps, "
              f"{last.width} x {last.height}" + (f"; {stats}" if stats else ""))
    return Step("stream", True, detail)


def run(choice: CameraChoice, frames: int = 10) -> list[Step]:
    """Every step, in order; the stream is tried when the board steps allow."""
    if choice.connect == "usb":
        steps = [s for s in board_steps(choice.index) if s.name == "SDKs"]
    else:
        steps = board_steps(choice.index)
    blocking = {"video node", "permissions", "I2C bus", "plain I2C"}
    if choice.connect == "csi" and any(not s.ok and s.name in blocking for s in steps):
        steps.append(Step("stream", False, "not tried: the camera cannot open",
                          "mend the failed steps above"))
    else:
        steps.append(stream_step(choice, frames))
    return steps
