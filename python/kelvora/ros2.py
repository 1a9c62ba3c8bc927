"""``kelvora ros2``: a camera's frames as ROS 2 topics over DDS.

A ``Bridge`` takes each frame of a camera, runs it through its steps (a
list of callables, each taking a frame and returning the frame to publish,
or None to skip it) and hands its planes to the compiled publisher
(``kelvora._dds``, built when the library found Cyclone DDS), which
writes the same CDR bytes the take recorder writes. Frames are taken as
views (``copy=False``): the publisher reads the camera's buffer in place,
so each plane is copied once, into its DDS sample.

Stamps are ROS time (the system clock, as ROS 2 stamps sensor data): the
camera's monotonic stamp plus the system clock's offset from the monotonic
one, taken once per stream, so stamps keep the camera's spacing.
``/diagnostics`` gets the stream statistics once a second, and the
camera's connection state when it leaves and comes back.
"""

from __future__ import annotations

import importlib
import time
from collections.abc import Callable, Iterable, Sequence
from typing import Any

from .extras import DISTRIBUTION, install_hint
from .geometry import PinholeModel

#: Seconds between two /diagnostics messages.
DIAGNOSTICS_PERIOD_S = 1.0
#: Seconds between two refreshes of the progress line.
PROGRESS_PERIOD_S = 0.5
#: Connection events a diagnostic status lists, the newest last.
_EVENTS_KEPT = 10
#: The name of the camera's diagnostic status.
STATUS_NAME = "kelvora: camera"

#: A step of the pipeline: a frame in, the frame to publish (or None) out.
Step = Callable[[Any], Any]

# diagnostic_msgs/msg/DiagnosticStatus levels.
OK, WARN, ERROR, STALE = 0, 1, 2, 3


def dds_module() -> Any:
    """``kelvora._dds``, or ImportError saying how to get it."""
    try:
        dds = importlib.import_module("kelvora._dds")
    except ImportError as e:
        raise ImportError(
            f"kelvora ros2 needs cyclonedds: {install_hint('ros2')}, built from source "
            f"(pip install --no-binary {DISTRIBUTION}) once the library's build finds "
            "Cyclone DDS (Debian, Ubuntu, Raspberry Pi OS: sudo apt install cyclonedds-dev)") from e
    return dds


#: A camera stamp this close to the machine's monotonic clock is taken to be
#: on it (CSI buffers are stamped so); others are a camera's own clock.
_SAME_CLOCK_NS = 10_000_000_000


class StampClock:
    """ROS time of the camera's stamps, mapped once per stream: by the
    offset between the system and the monotonic clock when the stamps are
    the machine's monotonic time (CSI), else by the first frame's arrival
    (a camera's own clock)."""

    def __init__(self) -> None:
        self._offset_ns: int | None = None

    def restart(self) -> None:
        """A new stream: the next stamp maps the clocks anew."""
        self._offset_ns = None

    def stamp_ns(self, timestamp_ms: int) -> int:
        stamp = int(timestamp_ms) * 1_000_000
        if self._offset_ns is None:
            monotonic = time.monotonic_ns()
            base = monotonic if abs(monotonic - stamp) < _SAME_CLOCK_NS else stamp
            self._offset_ns = time.time_ns() - base
        return stamp + self._offset_ns


class Bridge:
    """Publishes a camera's frames through a ``kelvora._dds.Publisher``."""

    def __init__(self, publisher: Any, *, hardware_id: str, steps: Sequence[Step] = (),
                 model: PinholeModel | None = None) -> None:
        self.publisher = publisher
        self.hardware_id = hardware_id
        self.steps = list(steps)
        self.clock = StampClock()
        self.latency_ms: float | None = None  # camera stamp to published, the last frame
        self.state = (OK, "streaming")
        self.events: list[str] = []  # the last connection events, newest last
        self._last_stats: Any = None
        if model is not None:
            publisher.set_model(model)

    def publish(self, frame: Any) -> bool:
        """Runs the steps and publishes what they leave; False when a step
        dropped the frame or DDS refused a sample."""
        for step in self.steps:
            frame = step(frame)
            if frame is None:
                return False
        stamp = self.clock.stamp_ns(frame.timestamp_ms)
        raw = getattr(frame, "raw", None)
        if raw is not None:
            ok = bool(self.publisher.publish_raw(raw, stamp))
        else:
            ok = bool(self.publisher.publish_depth(frame.depth, frame.amplitude,
                                                   frame.confidence, stamp))
        self.latency_ms = time.monotonic() * 1000.0 - float(frame.timestamp_ms)
        self._last_stats = getattr(frame, "stats", None)
        return ok

    def connection(self, event: str, level: int, text: str) -> None:
        """The camera left or came back: said on /diagnostics at once."""
        self.state = (level, text)
        # A long absence retries for ever: keep the last few, not them all.
        self.events = [*self.events[-(_EVENTS_KEPT - 1):], event]
        if event == "back":
            self.clock.restart()
        self.publish_diagnostics()

    def publish_diagnostics(self) -> bool:
        from .mcap_io import stats_items

        level, text = self.state
        values = [("frames_published", str(self.publisher.frames_published)),
                  ("subscribers", str(self.publisher.subscribers))]
        if self.latency_ms is not None:
            values.append(("latency_ms", f"{self.latency_ms:.1f}"))
        if self.events:
            values.append(("events", ", ".join(self.events)))
        values += stats_items(self._last_stats)
        status = (level, STATUS_NAME, text, self.hardware_id, values)
        return bool(self.publisher.publish_diagnostics([status], time.time_ns()))

    def progress_line(self, elapsed_s: float) -> str:
        frames = self.publisher.frames_published
        rate = frames / elapsed_s if elapsed_s > 0 else 0.0
        line = (f"{self.publisher.topic_name('depth')}: {frames} frames published "
                f"({rate:.1f} fps), {self.publisher.subscribers} subscribers matched")
        if self.state[0] != OK:
            line += f", {self.state[1]}"
        return line


def run(bridges: Iterable[tuple[Bridge, Iterable[Any]]], *, duration: float | None,
        show: Callable[[str], None] | None, stop: Callable[[], bool]) -> None:
    """Publishes the frames of each (bridge, frames) pair, round robin,
    until ``duration`` seconds have passed or ``stop()`` is true; the
    diagnostics once a second and a progress line through ``show``."""
    pairs = [(bridge, iter(frames)) for bridge, frames in bridges]
    start = time.monotonic()
    next_diagnostics = start
    next_progress = start + PROGRESS_PERIOD_S
    while pairs and not stop():
        now = time.monotonic()
        if duration is not None and now - start >= duration:
            break
        for pair in list(pairs):
            bridge, frames = pair
            frame = next(frames, None)
            if frame is None:
                pairs.remove(pair)
                continue
            bridge.publish(frame)
        now = time.monotonic()
        if now >= next_diagnostics:
            next_diagnostics = now + DIAGNOSTICS_PERIOD_S
            for bridge, _ in pairs:
                bridge.publish_diagnostics()
        if show is not None and now >= next_progress:
            next_progress = now + PROGRESS_PERIOD_S
            show("; ".join(b.progress_line(now - start) for b, _ in pairs))


__all__ = ["Bridge", "StampClock", "Step", "run", "dds_module",
           "DIAGNOSTICS_PERIOD_S", "STATUS_NAME"]
