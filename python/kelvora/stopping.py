"""Stopping a tool's stream loop cleanly on Ctrl-C (SIGINT) or SIGTERM.

The first signal asks the loop to stop: it ends after the frame in hand, so
what was captured is kept whole. A second one interrupts at once
(KeyboardInterrupt). Frames are awaited in short slices, so a stop is seen
within a fraction of a second even while the camera sends nothing.

A camera that fails part way (unplugged, or it stopped sending) ends the
loop as a stop does, keeping what was taken: the tool then raises
StreamFailed, which carries the failure and what was kept, so the command
says both and still fails.
"""

from __future__ import annotations

import signal
import time
from collections.abc import Iterator
from types import FrameType
from typing import Any

from .camera import Camera
from .errors import CameraError
from .frame import Frame, Output

#: The longest single wait for a frame, in ms: how late a stop may be seen.
SLICE_MS = 100


#: The failures of the camera in a stream loop (not of the disk): it went
#: away or failed (CameraError), or it stopped sending (TimeoutError, which is
#: an OSError too, so it is caught before a disk's OSError).
CAMERA_FAILURES = (CameraError, TimeoutError)


class StreamFailed(Exception):
    """A stream loop's camera failed after ``frames`` frames; what they went
    to is kept and ``kept`` says what ("wrote ...", or "nothing written").
    ``error`` is the camera's failure."""

    def __init__(self, error: BaseException, frames: int, kept: str) -> None:
        super().__init__(str(error))
        self.error, self.frames, self.kept = error, frames, kept


class StopRequest:
    """The first SIGINT or SIGTERM sets ``requested``; the next one raises
    KeyboardInterrupt. Outside the main thread signals are left alone."""

    def __init__(self) -> None:
        self.requested = False
        self._previous: dict[int, Any] = {}

    def __enter__(self) -> StopRequest:
        try:
            for sig in (signal.SIGINT, signal.SIGTERM):
                self._previous[sig] = signal.signal(sig, self._handle)
        except ValueError:  # not the main thread
            pass
        return self

    def _handle(self, signum: int, frame: FrameType | None) -> None:
        if self.requested:
            raise KeyboardInterrupt
        self.requested = True

    def __exit__(self, *exc: object) -> None:
        for sig, handler in self._previous.items():
            signal.signal(sig, handler)
        self._previous.clear()


def frames_until_stopped(cam: Camera, stop: StopRequest, output: Output = "depth", *,
                         latest: bool = False, timeout: int = 3000,
                         until: float | None = None) -> Iterator[Frame]:
    """``cam``'s frames until a stop is requested or the monotonic clock
    passes ``until``. Raises TimeoutError after ``timeout`` ms without a
    frame."""
    waited = 0.0
    slice_ms = min(SLICE_MS, timeout)
    for frame in cam.frames(output, latest=latest, timeout=slice_ms, raise_on_timeout=False):
        if stop.requested or (until is not None and time.monotonic() >= until):
            return
        if frame is None:
            waited += slice_ms
            if waited >= timeout:
                raise TimeoutError(f"no frame within {timeout} ms")
            continue
        waited = 0.0
        yield frame
