"""Frames as Python owns them: copies of a camera buffer's planes with their
metadata, independent of the buffer, which goes back to the camera at once."""

from __future__ import annotations

import time
from typing import Any, Literal, Union

import numpy as np
import numpy.typing as npt

import KelvoraDepthCamera as K

#: What a stream delivers: ``"depth"`` (depth in mm, amplitude and confidence
#: planes, float32) or ``"raw"`` (the sensor's raw plane, int16).
Output = Literal["depth", "raw"]

OUTPUTS: dict[str, K.TOFOutput] = {"depth": K.TOFOutput.DEPTH, "raw": K.TOFOutput.RAW}

FloatPlane = npt.NDArray[np.float32]
RawPlane = npt.NDArray[np.int16]


class Frame:
    """One frame: the planes of its output (``depth``, ``amplitude`` and
    ``confidence`` for ``"depth"``, ``raw`` for ``"raw"``; the others are
    None), each a new (height, width) array the caller owns.

    - ``depth``: float32, millimetres on the 240 x 180 sensor.
    - ``amplitude``, ``confidence``: float32, in the sensor's units.
    - ``raw``: int16 samples, the sensor frames of one capture stacked.
    - ``timestamp_ms``: the capture time in ms, on the monotonic clock for a
      CSI camera (comparable with ``time.monotonic() * 1000``), on the USB
      SDK's camera clock for a USB camera.
    - ``received_ms``: when Python took the frame, ``time.monotonic()`` in ms.
    - ``sequence``: frames taken from the camera since the stream started,
      counting from 0; frames skipped by ``latest=True`` leave gaps.
    - ``stats``: the camera's stream statistics (``KelvoraStreamStats``:
      captures delivered, skipped and dropped, broken buffers, failed reads)
      when the frame was taken.
    """

    __slots__ = (
        "output", "sequence", "timestamp_ms", "received_ms", "width", "height",
        "depth", "amplitude", "confidence", "raw", "stats",
    )

    def __init__(
        self,
        output: Output,
        sequence: int,
        timestamp_ms: int,
        received_ms: float,
        width: int,
        height: int,
        *,
        depth: FloatPlane | None = None,
        amplitude: FloatPlane | None = None,
        confidence: FloatPlane | None = None,
        raw: RawPlane | None = None,
        stats: K.KelvoraStreamStats | None = None,
    ) -> None:
        self.output: Output = output
        self.sequence = sequence
        self.timestamp_ms = timestamp_ms
        self.received_ms = received_ms
        self.width = width
        self.height = height
        self.depth = depth
        self.amplitude = amplitude
        self.confidence = confidence
        self.raw = raw
        self.stats = stats

    @property
    def planes(self) -> dict[str, npt.NDArray[Any]]:
        """The planes the frame has, by name (``"depth"``, ``"amplitude"``,
        ``"confidence"`` or ``"raw"``), in that order."""
        found: dict[str, npt.NDArray[Any] | None] = {
            "depth": self.depth, "amplitude": self.amplitude,
            "confidence": self.confidence, "raw": self.raw,
        }
        return {name: plane for name, plane in found.items() if plane is not None}

    def __repr__(self) -> str:
        planes = ", ".join(self.planes)
        return (
            f"<Frame {self.output} #{self.sequence} {self.width}x{self.height} "
            f"t={self.timestamp_ms} ms planes=[{planes}]"
            + (f" stats={self.stats!r}" if self.stats is not None else "")
            + ">"
        )


LentFrame = Union[K.DepthData, K.RawData, K.KelvoraFrame]


def copy_frame(
    lent: LentFrame, output: Output, sequence: int, stats: K.KelvoraStreamStats | None
) -> Frame:
    """Copies the planes of a frame the camera lent; the caller releases it."""
    received_ms = time.monotonic() * 1000.0
    if isinstance(lent, K.DepthData):
        fmt = lent.getFrameFormat()
        return Frame(
            output, sequence, fmt.timestamp, received_ms, fmt.width, fmt.height,
            depth=lent.getDepthData(), amplitude=lent.getAmplitudeData(),
            confidence=lent.getConfidenceData(), stats=stats,
        )
    if isinstance(lent, K.RawData):
        fmt = lent.getFrameFormat()
        return Frame(
            output, sequence, fmt.timestamp, received_ms, fmt.width, fmt.height,
            raw=lent.getRawData(), stats=stats,
        )
    raise TypeError(f"the camera lent a frame of no known kind: {type(lent).__name__}")
