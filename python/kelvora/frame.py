"""Frames as Python owns them: copies of a camera buffer's planes with their
metadata, independent of the buffer, which goes back to the camera at once;
and held frames, whose planes are views onto the buffer until it goes back."""

from __future__ import annotations

import time
from collections.abc import Callable
from types import TracebackType
from typing import Any, Literal, SupportsIndex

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


LentFrame = K.DepthData | K.RawData | K.KelvoraFrame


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


#: The module's view of each plane, by plane name; the view keeps its second
#: argument (the FrameView) alive.
_VIEWS: dict[str, Callable[[Any, Any], npt.NDArray[Any]]] = {
    "depth": K.DepthData._depthView, "amplitude": K.DepthData._amplitudeView,
    "confidence": K.DepthData._confidenceView, "raw": K.RawData._rawView,
}
_PLANES: dict[str, tuple[str, ...]] = {
    "depth": ("depth", "amplitude", "confidence"), "raw": ("raw",),
}


class FrameView:
    """A frame the camera still holds for the caller (``frames(copy=False)``,
    ``read(copy=False)``, ``aframes(copy=False)``): its planes are read-only
    views onto the camera's buffer, made without a copy, and valid until the
    frame is released: by the iterator when it advances or ends, by
    ``release()``, on leaving ``with frame:``, or when the camera stops,
    closes or restarts. From then on every plane property raises
    RuntimeError: the camera refills the buffer with later captures, so a
    view kept from before shows other data (its memory stays allocated).
    ``copy()`` gives a ``Frame`` to keep.

    A frame nobody releases goes back to the camera once nothing refers to
    it or to any plane taken from it (each plane keeps its frame alive): a
    plane is refilled only after an explicit release. The camera has three
    buffers: a take while three frames are held raises CameraError.

    The metadata (``output``, ``sequence``, ``timestamp_ms``, ``received_ms``,
    ``width``, ``height``, ``stats``) is the same as ``Frame``'s and stays
    readable after release.
    """

    __slots__ = (
        "output", "sequence", "timestamp_ms", "received_ms", "width", "height", "stats",
        "_lent", "_release", "__weakref__",
    )

    def __init__(
        self,
        lent: K.DepthData | K.RawData,
        output: Output,
        sequence: int,
        stats: K.KelvoraStreamStats | None,
        release: Callable[[FrameView], None],
    ) -> None:
        self._lent: K.DepthData | K.RawData | None = None
        self.timestamp_ms: int
        self.width: int
        self.height: int
        self.timestamp_ms, self.width, self.height = lent._stamp()
        self.output: Output = output
        self.sequence = sequence
        self.received_ms = time.monotonic() * 1000.0
        self.stats = stats
        self._lent = lent
        self._release = release

    def __del__(self) -> None:
        # Nothing reaches the frame or its planes any more: no one can read
        # the buffer, so it goes back to the camera.
        self.release()

    # A view is the camera's buffer, lent once: a second object for it would
    # release it twice. copy() gives a Frame to keep, copy or pickle.
    def __copy__(self) -> FrameView:
        raise TypeError("a FrameView is the camera's buffer and cannot be copied; "
                        "copy() gives a Frame to keep")

    def __deepcopy__(self, memo: object) -> FrameView:
        return self.__copy__()

    def __reduce_ex__(self, protocol: SupportsIndex) -> str | tuple[Any, ...]:
        raise TypeError("a FrameView is the camera's buffer and cannot be pickled; "
                        "copy() gives a Frame to pickle")

    @property
    def released(self) -> bool:
        return getattr(self, "_lent", None) is None

    def release(self) -> None:
        """Gives the buffer back to the camera; releasing again does nothing."""
        if getattr(self, "_lent", None) is not None:
            self._release(self)

    def _give_back(self) -> K.DepthData | K.RawData | None:
        """The lent frame, forgotten here; the camera's part of release()."""
        lent, self._lent = self._lent, None
        return lent

    def _held(self) -> K.DepthData | K.RawData:
        if self._lent is None:
            raise RuntimeError(
                f"frame #{self.sequence} was released: the camera refills its buffer, so its "
                "planes are gone (copy() before release, or take copies: copy=True)")
        return self._lent

    def _view(self, name: str) -> npt.NDArray[Any] | None:
        if name not in _PLANES[self.output]:
            return None
        return _VIEWS[name](self._held(), self)

    @property
    def depth(self) -> FloatPlane | None:
        """Depth in mm (float32), a read-only view; None for a raw frame."""
        return self._view("depth")

    @property
    def amplitude(self) -> FloatPlane | None:
        """Amplitude (float32), a read-only view; None for a raw frame."""
        return self._view("amplitude")

    @property
    def confidence(self) -> FloatPlane | None:
        """Confidence (float32), a read-only view; None for a raw frame."""
        return self._view("confidence")

    @property
    def raw(self) -> RawPlane | None:
        """The raw plane (int16), a read-only view; None for a depth frame."""
        return self._view("raw")

    @property
    def planes(self) -> dict[str, npt.NDArray[Any]]:
        """The frame's planes by name, as views (see ``Frame.planes``)."""
        lent = self._held()
        return {name: _VIEWS[name](lent, self) for name in _PLANES[self.output]}

    def copy(self) -> Frame:
        """A ``Frame`` holding copies of the planes, to keep after release."""
        frame = copy_frame(self._held(), self.output, self.sequence, self.stats)
        frame.received_ms = self.received_ms
        return frame

    def __enter__(self) -> FrameView:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.release()

    def __repr__(self) -> str:
        state = "released" if self.released else "held"
        return (f"<FrameView {self.output} #{self.sequence} {self.width}x{self.height} "
                f"t={self.timestamp_ms} ms {state}>")
