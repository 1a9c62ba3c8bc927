"""Looking at a camera: colour-mapped depth with a colour bar in millimetres
beside the amplitude, with the frame rate and the stream statistics.

In a window (OpenCV, when a display is there) the picture follows the
stream; without a display the same picture goes to a PNG. The picture is
drawn by matplotlib (the turbo colour map, its colour bar and the labels);
pixels without depth, or with an amplitude below the threshold, are black.
"""

from __future__ import annotations

import importlib
import os
import textwrap
from collections.abc import Iterator
from typing import Any

import numpy as np

from .camera import Camera
from .extras import module
from .frame import Frame
from .geometry import invalid_mask
from .mcap_io import stats_items
from .stopping import CAMERA_FAILURES, StopRequest, StreamFailed, frames_until_stopped


def _matplotlib() -> Any:
    matplotlib = module("view", "matplotlib")
    matplotlib.use("Agg", force=False)
    return matplotlib


def has_window() -> bool:
    """A display to open a window on, and OpenCV with its GUI."""
    if not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")):
        return False
    try:
        importlib.import_module("cv2")
    except ImportError:
        return False
    return True


def _spanned(lo: float, hi: float, span: float) -> tuple[float, float]:
    # A flat picture (a wall square to the camera) sits mid-scale, so its
    # colour bar reads its value, instead of at the bottom of a sliver.
    if hi - lo >= span:
        return lo, hi
    middle = (lo + hi) / 2
    return middle - span / 2, middle + span / 2


def depth_range(depth: np.ndarray, bad: np.ndarray) -> tuple[float, float]:
    """The colour scale's ends, in mm: the 1st and 99th percentile of the
    valid depth, so a few stray pixels do not flatten the picture; at least
    1 mm apart."""
    valid = depth[~bad]
    if valid.size == 0:
        return 0.0, 1.0
    lo, hi = np.percentile(valid, [1, 99])
    return _spanned(float(lo), float(hi), 1.0)


class ViewFigure:
    """The picture: depth (turbo, colour bar in mm) beside amplitude (grey),
    under a line with the frame, its rate and the statistics. Made once and
    updated frame by frame, so a window redraws only what changed."""

    def __init__(self, frame: Frame, min_amplitude: float = 0.0) -> None:
        matplotlib = _matplotlib()
        Figure = importlib.import_module("matplotlib.figure").Figure
        self.min_amplitude = min_amplitude
        self.fig = Figure(figsize=(11, 4.4), dpi=100, layout="constrained")
        self._left, self._right = self.fig.subplots(1, 2)
        cmap = matplotlib.colormaps["turbo"].with_extremes(bad="black")
        blank = np.zeros((frame.height, frame.width), dtype=np.float32)
        self._depth = self._left.imshow(blank, cmap=cmap, interpolation="nearest")
        bars = [self.fig.colorbar(self._depth, ax=self._left, label="depth (mm)",
                                  fraction=0.046, pad=0.04)]
        self._amplitude = self._right.imshow(blank, cmap="gray", interpolation="nearest")
        bars.append(self.fig.colorbar(self._amplitude, ax=self._right, label="amplitude",
                                      fraction=0.046, pad=0.04))
        for bar in bars:
            # Values as they are: a narrow scale would otherwise read "1e-6+6.7e3".
            bar.formatter.set_useOffset(False)
        self._right.set_title("amplitude")
        for ax in (self._left, self._right):
            ax.set_xticks([])
            ax.set_yticks([])
        self._title = self.fig.suptitle("", fontsize=10)

    def update(self, frame: Frame, fps: float | None, rate_label: str = "fps") -> None:
        depth = np.asarray(frame.depth, dtype=np.float32)
        amplitude = np.asarray(frame.amplitude, dtype=np.float32)
        bad = invalid_mask(depth, amplitude, self.min_amplitude)
        self._depth.set_data(np.ma.masked_array(depth, mask=bad))
        self._depth.set_clim(*depth_range(depth, bad))
        self._left.set_title(f"depth, {np.count_nonzero(~bad)} of {depth.size} pixels valid")
        self._amplitude.set_data(amplitude)
        finite = amplitude[np.isfinite(amplitude)]
        if finite.size:
            low, high = float(np.min(finite)), float(np.max(finite))
            self._amplitude.set_clim(*_spanned(low, high, 1.0))
        rate = "rate ?" if fps is None else f"{fps:.1f} {rate_label}"
        stats = ", ".join(f"{k} {v}" for k, v in stats_items(getattr(frame, "stats", None))
                          if v != "")
        line = f"frame {frame.sequence} at {frame.timestamp_ms} ms, {rate}" + \
            (f"; {stats}" if stats else "")
        self._title.set_text("\n".join(textwrap.wrap(line, 150)))


def figure(frame: Frame, fps: float | None, min_amplitude: float = 0.0) -> Any:
    """A matplotlib Figure of one depth frame (see ViewFigure)."""
    view = ViewFigure(frame, min_amplitude)
    view.update(frame, fps)
    return view.fig


def camera_rate(frames: list[Frame]) -> float | None:
    """Frames per second the camera delivered: sequence numbers over time
    stamps, so frames a viewer skipped still count."""
    if len(frames) < 2 or frames[-1].timestamp_ms <= frames[0].timestamp_ms:
        return None
    return float(1000.0 * (frames[-1].sequence - frames[0].sequence)
                 / (frames[-1].timestamp_ms - frames[0].timestamp_ms))


def _stream(cam: Camera, stop: StopRequest | None, latest: bool = False,
            timeout: int = 3000) -> Iterator[Frame]:
    if stop is None:
        return cam.frames("depth", latest=latest, timeout=timeout)
    return frames_until_stopped(cam, stop, "depth", latest=latest, timeout=timeout)


def _measure(cam: Camera, frames: int, stop: StopRequest | None = None,
             timeout: int = 3000) -> tuple[Frame | None, float | None, int,
                                          BaseException | None]:
    """The last of ``frames`` frames, the rate they came at, the frames
    taken (fewer after a stop) and the camera's failure that ended them
    sooner, if one did."""
    taken: list[Frame] = []
    count = 0
    failure: BaseException | None = None
    try:
        for frame in _stream(cam, stop, timeout=timeout):
            count += 1
            taken = [taken[0], frame] if taken else [frame]
            if frame.sequence - taken[0].sequence + 1 >= frames:
                break
    except CAMERA_FAILURES as e:
        failure = e
    return (taken[-1] if taken else None), camera_rate(taken), count, failure


def write_png(cam: Camera, path: str | os.PathLike[str], *, frames: int = 10,
              min_amplitude: float = 0.0, stop: StopRequest | None = None) -> int:
    """Writes the picture of the last of ``frames`` frames (of the last one
    taken when ``stop`` is requested sooner, or when the camera fails, which
    then raises StreamFailed); returns the frames taken."""
    frame, fps, count, failure = _measure(cam, frames, stop)
    if frame is not None:
        figure(frame, fps, min_amplitude).savefig(path)
    if failure is not None:
        raise StreamFailed(failure, count, "nothing written" if frame is None else f"wrote {path}")
    return count


def show_window(cam: Camera, *, min_amplitude: float = 0.0, title: str = "kelvora view",
                stop: StopRequest | None = None) -> int:
    """Shows the stream until the window is closed, q / Esc is pressed or
    ``stop`` is requested; returns the frames shown."""
    cv2 = module("window", "cv2")
    _matplotlib()
    FigureCanvasAgg = importlib.import_module("matplotlib.backends.backend_agg").FigureCanvasAgg
    recent: list[Frame] = []
    view: ViewFigure | None = None
    canvas: Any = None
    shown = 0
    for frame in _stream(cam, stop, latest=True):
        shown += 1
        recent = (recent + [frame])[-30:]
        if view is None:
            view = ViewFigure(frame, min_amplitude)
            canvas = FigureCanvasAgg(view.fig)
        # Frames the camera delivered while one was drawn leave no trace
        # here, so the rate is that of the frames shown.
        view.update(frame, camera_rate(recent), "fps shown")
        canvas.draw()
        rgba = np.asarray(canvas.buffer_rgba())
        cv2.imshow(title, cv2.cvtColor(rgba, cv2.COLOR_RGBA2BGR))
        key = cv2.waitKey(1) & 0xFF
        if key in (ord("q"), 27) or cv2.getWindowProperty(title, cv2.WND_PROP_VISIBLE) < 1:
            break
    cv2.destroyAllWindows()
    return shown
