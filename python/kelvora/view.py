"""Looking at a camera: colour-mapped depth with a colour bar in millimetres
beside the amplitude, with the frame rate and the stream statistics.

In a window (OpenCV, when a display is there) the picture follows the
stream; without a display the same picture goes to a PNG. The picture is
drawn by matplotlib (the turbo colour map, its colour bar and the labels);
pixels without depth, or with an amplitude below the threshold, are black.
"""

from __future__ import annotations

import os

import numpy as np

from .geometry import invalid_mask
from .mcap_io import stats_items


def _pyplot():
    try:
        import matplotlib

        matplotlib.use("Agg", force=False)
        from matplotlib.figure import Figure
    except ImportError as e:
        raise ImportError("the viewer needs matplotlib: pip install "
                          "'kelvora-depth-camera[view]'") from e
    return Figure


def has_window() -> bool:
    """A display to open a window on, and OpenCV with its GUI."""
    if not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")):
        return False
    try:
        import cv2  # noqa: F401
    except ImportError:
        return False
    return True


def depth_range(depth: np.ndarray, bad: np.ndarray) -> tuple:
    """The colour scale's ends, in mm: the 1st and 99th percentile of the
    valid depth, so a few stray pixels do not flatten the picture."""
    valid = depth[~bad]
    if valid.size == 0:
        return 0.0, 1.0
    lo, hi = np.percentile(valid, [1, 99])
    return float(lo), float(max(hi, lo + 1.0))


def figure(frame, fps: float | None, min_amplitude: float = 0.0):
    """A matplotlib Figure of one depth frame: depth (turbo, colour bar in
    mm), amplitude (grey), and a line of frame rate and statistics."""
    Figure = _pyplot()
    depth = np.asarray(frame.depth, dtype=np.float32)
    amplitude = np.asarray(frame.amplitude, dtype=np.float32)
    bad = invalid_mask(depth, amplitude, min_amplitude)
    lo, hi = depth_range(depth, bad)
    fig = Figure(figsize=(11, 4.4), dpi=100, layout="constrained")
    left, right = fig.subplots(1, 2)
    import matplotlib

    cmap = matplotlib.colormaps["turbo"].with_extremes(bad="black")
    shown = np.ma.masked_array(depth, mask=bad)
    im = left.imshow(shown, cmap=cmap, vmin=lo, vmax=hi, interpolation="nearest")
    fig.colorbar(im, ax=left, label="depth (mm)", fraction=0.046, pad=0.04)
    left.set_title(f"depth, {np.count_nonzero(~bad)} of {depth.size} pixels valid")
    am = right.imshow(amplitude, cmap="gray", interpolation="nearest")
    fig.colorbar(am, ax=right, label="amplitude", fraction=0.046, pad=0.04)
    right.set_title("amplitude")
    for ax in (left, right):
        ax.set_xticks([])
        ax.set_yticks([])
    rate = "rate ?" if fps is None else f"{fps:.1f} fps"
    stats = ", ".join(f"{k} {v}" for k, v in stats_items(getattr(frame, "stats", None)))
    fig.suptitle(f"frame {frame.sequence} at {frame.timestamp_ms} ms, {rate}"
                 + (f"; {stats}" if stats else ""), fontsize=10)
    return fig


def _measure(cam, frames: int, timeout: int = 3000):
    """The last of ``frames`` frames and the rate they came at."""
    times, last = [], None
    for frame in cam.frames("depth", timeout=timeout):
        times.append(frame.timestamp_ms)
        last = frame
        if len(times) >= frames:
            break
    fps = None
    if len(times) > 1 and times[-1] > times[0]:
        fps = 1000.0 * (len(times) - 1) / (times[-1] - times[0])
    return last, fps


def write_png(cam, path, *, frames: int = 10, min_amplitude: float = 0.0) -> None:
    frame, fps = _measure(cam, frames)
    figure(frame, fps, min_amplitude).savefig(path)


def show_window(cam, *, min_amplitude: float = 0.0, title: str = "kelvora view") -> None:
    """Shows the stream until the window is closed or q / Esc is pressed."""
    import cv2
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    stamps = []
    for frame in cam.frames("depth", latest=True):
        stamps = (stamps + [frame.timestamp_ms])[-30:]
        fps = None
        if len(stamps) > 1 and stamps[-1] > stamps[0]:
            fps = 1000.0 * (len(stamps) - 1) / (stamps[-1] - stamps[0])
        fig = figure(frame, fps, min_amplitude)
        canvas = FigureCanvasAgg(fig)
        canvas.draw()
        rgba = np.asarray(canvas.buffer_rgba())
        cv2.imshow(title, cv2.cvtColor(rgba, cv2.COLOR_RGBA2BGR))
        key = cv2.waitKey(1) & 0xFF
        if key in (ord("q"), 27) or cv2.getWindowProperty(title, cv2.WND_PROP_VISIBLE) < 1:
            break
    cv2.destroyAllWindows()
