"""``kelvora.Camera``: a camera that opens and streams in a ``with`` block,
yields and reads frames it has already copied and given back (or, when
asked, frames it holds, whose planes are views), and raises on failure.

Built on ``KelvoraDepthCamera.KelvoraCamera``, whose methods it calls one to
one; ``Camera.device`` is that object, for what this layer does not wrap.
"""

from __future__ import annotations

import asyncio
import gc
import logging
import os
import threading
import time
import weakref
from collections.abc import AsyncIterator, Callable, Iterator
from dataclasses import dataclass
from types import TracebackType
from typing import Literal, overload

import KelvoraDepthCamera as K

from . import _diagnostics
from .errors import (
    BuffersHeldError,
    CameraError,
    DeviceGoneError,
    NeverOpenedError,
    NotOpenError,
    StreamStoppedError,
    call,
    error_for,
)
from .filters import ChainLike, as_chain
from .frame import OUTPUTS, Frame, FrameView, LentFrame, Output, copy_frame

#: Default wait for one frame, in ms: long enough for a camera at 1 frame/s
#: to deliver, short enough that a stalled camera is noticed.
DEFAULT_TIMEOUT_MS = 3000
#: The longest wait the library takes, in ms; negative waits without limit.
MAX_TIMEOUT_MS = K.MAX_TIMEOUT_MS

#: Frames the camera can lend at once: the buffers of its pool. While all of
#: them are held, the capture thread has none to fill and no frame can come.
_LENDABLE_FRAMES = K.FRAME_BUFFERS

Connect = Literal["csi", "usb"]
_CONNECTIONS: dict[str, K.TOFConnect] = {"csi": K.TOFConnect.CSI, "usb": K.TOFConnect.USB}


#: Which sensor sets a control, and what it takes: a refusal by the other
#: sensor says so (docs/controls.md has the whole table).
_SETTABLE_ON: dict[str, tuple[int, str]] = {
    "RANGE": (240, "2000 or 4000 mm"),
    "FRAME_RATE": (640, "1 to the mode's highest rate: 41 / 23 fps at 640 x 480 (single / "
                        "dual frequency), 61 / 36 fps at 320 x 240"),
    "MODE": (640, "SINGLE_FREQ (0) or DOUBLE_FREQ (1)"),
    "FMT_WIDTH": (640, "640 x 480 or 320 x 240, one at a time"),
    "FMT_HEIGHT": (640, "640 x 480 or 320 x 240, one at a time"),
}
_SENSORS = {240: "240 x 180", 640: "640 x 480"}


def _control_hint(control: K.TOFControl, width: int) -> str:
    """Why a sensor ``width`` pixels wide may have refused ``control``."""
    if control.name == "EXPOSURE":
        return "the exposure is read only on both sensors"
    if control.name not in _SETTABLE_ON:
        return ""
    sensor, takes = _SETTABLE_ON[control.name]
    name = control.name.lower()
    if (width == 240) == (sensor == 240):
        return f"the {_SENSORS[sensor]} sensor takes {name} {takes}"
    here = "240 x 180" if width == 240 else "640 x 480"
    return f"the {here} sensor does not set {name}; the {_SENSORS[sensor]} sensor takes {takes}"


def _sensor_refuses(chain: K.DepthFilterChain | None, width: int) -> str:
    """Why a sensor ``width`` pixels wide cannot run ``chain`` ("" if it can)."""
    if chain is not None and width == 240 and chain.threshold.enabled and \
            chain.threshold.min_confidence > 0:
        # Its confidence plane is its amplitude, thousands of counts: a bound
        # from 0 to 1 would keep every pixel the amplitude bound keeps.
        return ("the 240 x 180 sensor has no confidence of its own (its confidence plane is "
                "its amplitude), so a confidence bound would do nothing: bound the amplitude "
                "instead (threshold:amplitude=N)")
    return ""


#: The frames a camera lends that can be held as a FrameView.
_LENT_KINDS = (K.DepthData, K.RawData)


#: While reconnection is on, a wait for a frame is cut into slices of this
#: many ms, so a camera that left is noticed this soon.
_GONE_CHECK_MS = 250

_log = logging.getLogger("kelvora")


@dataclass(frozen=True)
class Reconnect:
    """Opt-in reconnection: a camera that was unplugged is found again and
    its stream resumes, inside the read that noticed it.

    A camera is gone when its last read met the device gone (the stream
    statistics' ``device_gone``). It is then closed and
    opened again after ``first_delay_s``, the pause doubling after each
    failed attempt up to ``max_delay_s`` (by default 0.1, 0.2, 0.4, 0.8,
    1.6, then every 2 s). A CSI camera is found by the bus path it had
    (``KelvoraCamera.getBusPath()``): a re-plugged camera comes back under
    another ``/dev/videoN``, and nodes 0 to ``nodes - 1`` are tried; a
    camera with no bus path (USB) is opened at its index again. After
    ``give_up_s`` seconds (None: never) the read raises DeviceGoneError.

    ``on_event(event, level, text)`` hears "gone", each failed "retry" and
    "back", with a diagnostic level (0 OK, 1 WARN) and a line of text; the
    same lines go to the "kelvora" logger (warnings, and info when back).

    ``stop()``, asked every ``_GONE_CHECK_MS`` of a pause, ends the
    reconnection as ``close()`` from another thread does: the read returns
    as at the end of the stream (``frames()`` finishes). A program's own
    end (a signal, a duration) is seen so while the camera stays away.
    """

    first_delay_s: float = 0.1
    max_delay_s: float = 2.0
    give_up_s: float | None = None
    nodes: int = 16
    on_event: Callable[[str, int, str], None] | None = None
    stop: Callable[[], bool] | None = None

    def delays(self) -> Iterator[float]:
        delay = self.first_delay_s
        while True:
            yield delay
            delay = min(delay * 2.0, self.max_delay_s)


class _StreamEnded(Exception):
    """The stream stopped (stop or close, from any thread) under a wait."""


def _check_timeout(timeout: int) -> int:
    if isinstance(timeout, bool) or not isinstance(timeout, int):
        raise TypeError(f"timeout is an int in ms, not {type(timeout).__name__}")
    if timeout > MAX_TIMEOUT_MS:
        raise ValueError(f"timeout is at most {MAX_TIMEOUT_MS} ms (negative waits without limit)")
    return max(timeout, -1)


def _control(control: K.TOFControl | str) -> K.TOFControl:
    if isinstance(control, K.TOFControl):
        return control
    try:
        return K.TOFControl.__members__[control.upper()]
    except KeyError:
        names = ", ".join(name.lower() for name in K.TOFControl.__members__)
        raise ValueError(f"unknown control {control!r}; known: {names}") from None


class Camera:
    """A depth camera on CSI (``connect="csi"``, ``index`` N of /dev/videoN)
    or USB (``connect="usb"``, ``index`` the USB device; ``config`` a
    configuration file for the USB SDK). ``filters``: depth filters the
    frames arrive passed through (``kelvora.filters``; e.g. ``"default"``).

    ``with Camera() as cam:`` opens the camera and starts a depth stream, and
    always stops and closes it on leaving the block. Failures raise
    CameraError (or the subclass for its kind) with the library's status
    code and its reason, the library's message for the call, which then
    goes nowhere else. Nothing is opened
    before ``open()`` (or the ``with``); the virtual camera
    (``KELVORA_VIRTUAL_CAMERA``) is chosen then.
    """

    def __init__(
        self,
        connect: Connect = "csi",
        index: int = 0,
        config: str | os.PathLike[str] | None = None,
        filters: ChainLike = None,
    ) -> None:
        if connect not in _CONNECTIONS:
            raise ValueError(f"connect is 'csi' or 'usb', not {connect!r}")
        if config is not None and connect != "usb":
            raise ValueError("a configuration file is for a USB camera: use connect='usb'")
        self.connect: Connect = connect
        self.index = index
        self.config = None if config is None else os.fspath(config)
        #: Set to a ``Reconnect`` to survive an unplug (off by default).
        self.reconnect: Reconnect | None = None
        self._bus_path = ""  # where the camera was first opened
        self._away = False  # closed by a reconnection, still open to the caller
        self._wake = threading.Event()  # ends a reconnection's pause at close()
        self._filters = as_chain(filters)
        self._device: K.KelvoraCamera | None = None
        self._lock = threading.RLock()
        self._open = False
        self._output: Output | None = None
        self._stream = 0  # grows at every start and stop
        self._sequence = 0
        # The FrameViews not released, by id. A view leaves at its release,
        # which its finaliser runs too (before the object's memory, and with
        # it its id, can be reused), so the references need no callback: a
        # plain weakref per view, where a WeakSet would add two Python calls
        # and a second weakref on every frame.
        self._held: dict[int, weakref.ref[FrameView]] = {}

    # ------------------------------------------------------------ lifecycle

    @property
    def device(self) -> K.KelvoraCamera:
        """The underlying ``KelvoraDepthCamera.KelvoraCamera``; raises
        NeverOpenedError before the first ``open()``."""
        if self._device is None:
            raise self._never_opened("device")
        return self._device

    def _never_opened(self, operation: str) -> NeverOpenedError:
        return NeverOpenedError(operation, int(K.TOFErrorCode.KelvoraUnkownError),
                                reason="the camera was never opened: call open() first, or use "
                                       "`with Camera() as cam:`")

    def _where(self) -> str:
        return f"/dev/video{self.index}" if self.connect == "csi" else f"USB camera {self.index}"

    @property
    def is_open(self) -> bool:
        return self._open

    @property
    def output(self) -> Output | None:
        """The running stream's output (``"depth"`` or ``"raw"``), or None
        when no stream runs."""
        return self._output

    def open(self) -> None:
        """Opens the camera; raises CameraError when the library refuses
        (NoCameraError where there is none, CameraBusyError where another
        program streams from it). Opening an open camera does nothing."""
        with self._lock:
            if self._open:
                return
            # The device is made inside the call too: constructing it is where
            # the library reads KELVORA_VIRTUAL_CAMERA, and a refused value is
            # the reason the open then fails.
            call("open" if self.config is None else "openWithFile", self._open_device)
            try:
                self._hand_filters(self._filters, self.device.getCameraInfo().width)
            except BaseException:
                self.device.close()
                raise
            self._open = True
            self._wake.clear()
            if not self._bus_path:
                self._bus_path = self.device.getBusPath()

    def _open_device(self) -> K.TOFErrorCode:
        if self._device is None:
            self._device = K.KelvoraCamera()
        if self.config is not None:
            return self._device.openWithFile(self.config, self.index)
        return self._device.open(_CONNECTIONS[self.connect], self.index)

    def start(self, output: Output = "depth") -> None:
        """Starts a stream of ``output`` frames (``"depth"`` or ``"raw"``),
        restarting a running stream of the other kind; raises CameraError
        when the library refuses, ValueError for an unknown output."""
        if output not in OUTPUTS:
            raise ValueError(f"output is 'depth' or 'raw', not {output!r}")
        with self._lock:
            if not self._open:
                if self._device is None:
                    raise self._never_opened("start")
                raise NotOpenError("start", int(K.TOFErrorCode.KelvoraUnkownError),
                                   reason="the camera is not open")
            if self._output == output:
                return
            self.stop()
            call("start", self.device.start, OUTPUTS[output])
            self._output = output
            self._sequence = 0
            self._stream += 1

    def stop(self) -> None:
        """Stops the stream; a camera that is not streaming is left as it is.
        A wait for a frame in another thread ends (``frames()`` finishes).
        Raises CameraError when the library reports a failed stop."""
        with self._lock:
            if self._output is None:
                return
            self._output = None
            self._stream += 1
            for ref in list(self._held.values()):
                view = ref()
                if view is not None:
                    view.release()
            try:
                status, reasons = _diagnostics.call_held(self.device.stop)
            except RuntimeError:  # the library found no stream to stop
                return
            if status != K.TOFErrorCode.KelvoraSuccess:
                raise error_for("stop", status, reasons)

    def close(self) -> None:
        """Stops the stream and closes the camera. Closing a closed camera
        does nothing. Raises CameraError when the library reports a failure,
        after the camera was closed all the same."""
        self._wake.set()
        with self._lock:
            if not self._open:
                return
            if self._away:  # closed already by a reconnection under way
                self._open = self._away = False
                self._output = None
                self._stream += 1
                return
            try:
                self.stop()
            finally:
                self._open = False
                call("close", self.device.close)

    def _close_after_failure(self) -> None:
        """``close()`` while another exception is being raised: a CameraError
        of the close itself (the stream of a camera that is gone cannot be
        stopped cleanly) is dropped, so that it does not hide the failure
        that caused it. The camera is closed all the same."""
        try:
            self.close()
        except CameraError:
            pass

    def __enter__(self) -> Camera:
        self.open()
        try:
            if self._output is None:
                self.start()
        except BaseException:
            self._close_after_failure()
            raise
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        if exc is None:
            self.close()
        else:
            self._close_after_failure()

    # --------------------------------------------------------------- frames

    @overload
    def read(self, timeout: int = ..., *, latest: bool = ...,
             raise_on_timeout: Literal[True] = ..., copy: Literal[True] = ...) -> Frame: ...

    @overload
    def read(self, timeout: int = ..., *, latest: bool = ...,
             raise_on_timeout: bool, copy: Literal[True] = ...) -> Frame | None: ...

    @overload
    def read(self, timeout: int = ..., *, latest: bool = ...,
             raise_on_timeout: Literal[True] = ..., copy: Literal[False]) -> FrameView: ...

    @overload
    def read(self, timeout: int = ..., *, latest: bool = ...,
             raise_on_timeout: bool, copy: Literal[False]) -> FrameView | None: ...

    def read(self, timeout: int = DEFAULT_TIMEOUT_MS, *, latest: bool = False,
             raise_on_timeout: bool = True, copy: bool = True) -> Frame | FrameView | None:
        """The next frame of the running stream, waiting at most ``timeout``
        ms (negative: no limit; at most 32767). With ``latest`` the frames
        already queued are dropped and the newest one is returned. The frame
        is a copy, its buffer already back with the camera.

        With ``copy=False`` it is a ``FrameView`` the caller holds: nothing
        is copied, its planes are read-only views onto the camera's buffer,
        valid until ``frame.release()`` (or the end of ``with frame:``, or
        stop, close or a restart). Later reads leave it held: each held frame
        keeps one of the camera's three buffers, and a read while all three
        are held raises CameraError at once. A frame never released goes back
        once nothing refers to it or to a plane taken from it.

        On a time-out (the sensor sent nothing): TimeoutError, or None with
        ``raise_on_timeout=False``. Raises NeverOpenedError or NotOpenError
        on a camera that was never opened or is closed, StreamStoppedError
        when no stream runs or it stops during the wait, DeviceGoneError
        when the camera went away (unplugged) and BuffersHeldError while
        every buffer is held; all are CameraErrors.
        """
        timeout = _check_timeout(timeout)
        try:
            return self._take(timeout, latest, raise_on_timeout, copy)
        except _StreamEnded:
            if self._device is None:
                raise self._never_opened("read") from None
            if not self._open:
                raise NotOpenError("read", int(K.TOFErrorCode.KelvoraUnkownError),
                                   reason="the camera is not open") from None
            raise StreamStoppedError("read", int(K.TOFErrorCode.KelvoraUnkownError),
                                     reason="the stream stopped") from None

    @overload
    def frames(self, output: Output = ..., latest: bool = ..., timeout: int = ..., *,
               raise_on_timeout: Literal[True] = ...,
               copy: Literal[True] = ...) -> Iterator[Frame]: ...

    @overload
    def frames(self, output: Output = ..., latest: bool = ..., timeout: int = ..., *,
               raise_on_timeout: bool, copy: Literal[True] = ...) -> Iterator[Frame | None]: ...

    @overload
    def frames(self, output: Output = ..., latest: bool = ..., timeout: int = ..., *,
               raise_on_timeout: Literal[True] = ...,
               copy: Literal[False]) -> Iterator[FrameView]: ...

    @overload
    def frames(self, output: Output = ..., latest: bool = ..., timeout: int = ..., *,
               raise_on_timeout: bool, copy: Literal[False]) -> Iterator[FrameView | None]: ...

    def frames(self, output: Output = "depth", latest: bool = False,
               timeout: int = DEFAULT_TIMEOUT_MS, *, raise_on_timeout: bool = True,
               copy: bool = True) -> Iterator[Frame | FrameView | None]:
        """Yields frames of ``output`` (``"depth"``: depth in mm, amplitude
        and confidence; ``"raw"``: the raw plane), starting or restarting the
        stream for it. Each frame is a copy; its buffer is already back with
        the camera, so however slow the loop body, the camera never runs out
        of buffers. With ``latest`` each step drops the queued frames and
        yields the newest one.

        With ``copy=False`` each frame is a ``FrameView``: nothing is copied,
        its planes are read-only views onto the camera's buffer, and the
        camera holds that buffer for the loop body only. The iterator
        releases the frame when it advances or ends (or ``frame.release()``
        does it sooner); from then on the frame's planes raise RuntimeError,
        and a view kept from before shows later captures. Keep
        ``frame.copy()`` for a frame to outlive its step. The loop body may
        hold two more frames of ``read(copy=False)`` beside it.

        ``timeout`` is the wait for each frame in ms (negative: no limit, at
        most 32767); a time-out raises TimeoutError, or yields None with
        ``raise_on_timeout=False``. The iteration ends when the stream is
        stopped or the camera closed (from the loop body or another thread).
        """
        timeout = _check_timeout(timeout)
        self.start(output)
        return self._frames(timeout, latest, raise_on_timeout, copy)

    def _frames(self, timeout: int, latest: bool, raise_on_timeout: bool,
                copy: bool) -> Iterator[Frame | FrameView | None]:
        frame: Frame | FrameView | None = None
        try:
            while True:
                frame = self._step(frame, timeout, latest, raise_on_timeout, copy)
                yield frame
        except _StreamEnded:
            return
        finally:
            _release(frame)

    @overload
    def aframes(self, output: Output = ..., latest: bool = ..., timeout: int = ..., *,
                raise_on_timeout: Literal[True] = ...,
                copy: Literal[True] = ...) -> AsyncIterator[Frame]: ...

    @overload
    def aframes(self, output: Output = ..., latest: bool = ..., timeout: int = ..., *,
                raise_on_timeout: bool,
                copy: Literal[True] = ...) -> AsyncIterator[Frame | None]: ...

    @overload
    def aframes(self, output: Output = ..., latest: bool = ..., timeout: int = ..., *,
                raise_on_timeout: Literal[True] = ...,
                copy: Literal[False]) -> AsyncIterator[FrameView]: ...

    @overload
    def aframes(self, output: Output = ..., latest: bool = ..., timeout: int = ..., *,
                raise_on_timeout: bool,
                copy: Literal[False]) -> AsyncIterator[FrameView | None]: ...

    async def aframes(self, output: Output = "depth", latest: bool = False,
                      timeout: int = DEFAULT_TIMEOUT_MS, *, raise_on_timeout: bool = True,
                      copy: bool = True) -> AsyncIterator[Frame | FrameView | None]:
        """``frames()`` for ``async for``: each wait runs in a worker thread
        (``asyncio.to_thread``), so the event loop keeps running. With
        ``copy=False`` each frame is a ``FrameView``, held as ``frames``
        holds it: until the next iteration, the iteration's end or
        ``release()``."""
        timeout = _check_timeout(timeout)
        self.start(output)
        frame: Frame | FrameView | None = None
        try:
            while True:
                try:
                    frame = await asyncio.to_thread(self._step, frame, timeout, latest,
                                                    raise_on_timeout, copy)
                except _StreamEnded:
                    return
                yield frame
        finally:
            _release(frame)

    def _step(self, previous: Frame | FrameView | None, timeout: int, latest: bool,
              raise_on_timeout: bool, copy: bool) -> Frame | FrameView | None:
        """An iteration's next frame: the frame it gave before is released
        first, so a view is held for one step only."""
        _release(previous)
        return self._take(timeout, latest, raise_on_timeout, copy)

    def _take(self, timeout: int, latest: bool, raise_on_timeout: bool,
              copy: bool) -> Frame | FrameView | None:
        if copy:
            return self._take_copy(timeout, latest, raise_on_timeout)
        return self._take_view(timeout, latest, raise_on_timeout)

    def _take_copy(self, timeout: int, latest: bool, raise_on_timeout: bool) -> Frame | None:
        taken = self._take_lent(timeout, latest, raise_on_timeout)
        return None if taken is None else self._copy_and_release(*taken)

    def _take_view(self, timeout: int, latest: bool,
                   raise_on_timeout: bool) -> FrameView | None:
        taken = self._take_lent(timeout, latest, raise_on_timeout)
        if taken is None:
            return None
        device, lent, stream = taken
        with self._lock:
            output = self._output
            if self._stream != stream or output is None or not isinstance(lent, _LENT_KINDS):
                device.releaseFrame(lent)
                if self._stream != stream or output is None:
                    raise _StreamEnded
                raise TypeError(f"the camera lent a frame of no known kind: {type(lent).__name__}")
            sequence = self._sequence
            self._sequence = sequence + 1
            view = FrameView(lent, output, sequence, device.getStreamStats(), self._release_view)
            self._held[id(view)] = weakref.ref(view)
        return view

    def _release_view(self, view: FrameView) -> None:
        # Under the lock: a stop in another thread releases the same views,
        # and a buffer given back twice could be another caller's by then.
        with self._lock:
            self._held.pop(id(view), None)
            lent = view._give_back()
            if lent is not None and self._device is not None:
                self._device.releaseFrame(lent)

    def _take_lent(self, timeout: int, latest: bool, raise_on_timeout: bool
                   ) -> tuple[K.KelvoraCamera, LentFrame, int] | None:
        if self.reconnect is None:
            return self._take_lent_once(timeout, latest, raise_on_timeout)
        # In slices, so that an unplug is noticed and the camera brought back
        # within the wait; the wait starts over once it is back.
        deadline = None if timeout < 0 else time.monotonic() + timeout / 1000.0
        while True:
            left = _GONE_CHECK_MS if deadline is None else \
                max(0, min(_GONE_CHECK_MS, int((deadline - time.monotonic()) * 1000)))
            try:
                taken = self._take_lent_once(left, latest, False)
            except DeviceGoneError:
                taken = None
            if taken is not None:
                return taken
            if self._gone():
                self._come_back(self.reconnect)
                deadline = None if timeout < 0 else time.monotonic() + timeout / 1000.0
            elif deadline is not None and time.monotonic() >= deadline:
                if raise_on_timeout:
                    raise TimeoutError(f"no frame within {timeout} ms")
                return None

    def _gone(self) -> bool:
        """Whether the camera left: its last read met the device gone."""
        device = self._device
        return device is not None and self._output is not None and \
            device.getStreamStats().device_gone

    def _named(self) -> str:
        return f"{self.connect}:{self.index}" + (f" ({self._bus_path})" if self._bus_path else "")

    def _tell(self, policy: Reconnect, event: str, level: int, text: str) -> None:
        _log.log(logging.INFO if event == "back" else logging.WARNING, "%s", text)
        if policy.on_event is not None:
            policy.on_event(event, level, text)

    def _pause(self, policy: Reconnect, delay: float) -> bool:
        """Waits ``delay`` seconds between attempts; True when the camera was
        closed meanwhile or ``policy.stop()`` asks to end."""
        end = time.monotonic() + delay
        while True:
            left = end - time.monotonic()
            if policy.stop is None:
                return self._wake.wait(max(0.0, left))
            if self._wake.wait(max(0.0, min(left, _GONE_CHECK_MS / 1000.0))) or policy.stop():
                return True
            if left <= _GONE_CHECK_MS / 1000.0:
                return False

    def _come_back(self, policy: Reconnect) -> None:
        """Closes the camera that left and opens it again, with the stream it
        had; raises DeviceGoneError after ``give_up_s``, _StreamEnded when
        the camera is closed meanwhile."""
        with self._lock:
            output = self._output
            if output is None or self._away:
                raise _StreamEnded
            gone_from = self._named()
            try:
                self.stop()
            except CameraError:
                pass  # a stream whose device is gone stops as it can
            self.device.close()
            self._away = True
        self._tell(policy, "gone", 1, f"camera {gone_from} is gone; reconnecting")
        started = time.monotonic()
        for attempt, delay in enumerate(policy.delays(), 1):
            if self._pause(policy, delay):
                raise _StreamEnded
            with self._lock:
                if not self._away:
                    raise _StreamEnded
                if self._reopen(policy, output):
                    self._away = False
                    break
            waited = time.monotonic() - started
            if policy.give_up_s is not None and waited >= policy.give_up_s:
                with self._lock:
                    self._open = self._away = False
                raise DeviceGoneError("reconnect", int(K.TOFErrorCode.KelvoraUnkownError),
                                      f"camera {gone_from} did not come back in {waited:.1f} s")
            self._tell(policy, "retry", 1,
                       f"camera {gone_from} is gone; attempt {attempt} failed, retrying")
        self._tell(policy, "back", 0, f"camera back on {self._named()} after "
                   f"{time.monotonic() - started:.1f} s")

    def _reopen(self, policy: Reconnect, output: Output) -> bool:
        """One attempt, under the lock: the same camera opened and streaming."""
        device = self.device
        if self.config is not None:
            candidates = [(self.index, device.openWithFile(self.config, self.index))]
        elif self.connect == "usb" or not self._bus_path:
            candidates = [(self.index, device.open(_CONNECTIONS[self.connect], self.index))]
        else:
            candidates = []
            for index in [self.index] + [i for i in range(policy.nodes) if i != self.index]:
                status = device.open(K.TOFConnect.CSI, index)
                if status == K.TOFErrorCode.KelvoraSuccess and \
                        device.getBusPath() != self._bus_path:
                    device.close()  # another camera
                    continue
                candidates.append((index, status))
                if status == K.TOFErrorCode.KelvoraSuccess:
                    break
        opened = [index for index, status in candidates if status == K.TOFErrorCode.KelvoraSuccess]
        if not opened:
            return False
        if device.start(OUTPUTS[output]) != K.TOFErrorCode.KelvoraSuccess:
            device.close()
            return False
        self.index = opened[0]
        self._output = output
        self._sequence = 0
        self._stream += 1
        return True

    def _take_lent_once(self, timeout: int, latest: bool, raise_on_timeout: bool
                        ) -> tuple[K.KelvoraCamera, LentFrame, int] | None:
        # Read without the lock: whatever start, stop or close does from
        # here on, the stream count differs when the frame is checked under
        # the lock, and the frame goes back. A read that begins while
        # another thread restarts the stream ends as one waiting then does.
        stream, device = self._stream, self._device
        if self._output is None or device is None:
            raise _StreamEnded
        if len(self._held) >= _LENDABLE_FRAMES:  # the call only when it may refuse
            self._check_lendable()
        lent = device.requestFrame(timeout)
        if lent is None:
            if self._stream != stream:
                raise _StreamEnded
            if device.getStreamStats().device_gone:
                raise DeviceGoneError(
                    "read", int(K.TOFErrorCode.KelvoraUnkownError),
                    reason=f"device gone: {self._where()} stopped answering (unplugged, or its "
                           "driver unloaded)")
            if raise_on_timeout:
                raise TimeoutError(f"no frame within {timeout} ms")
            return None
        while latest:
            newer = device.requestFrame(0)
            if newer is None:
                break
            device.releaseFrame(lent)
            lent = self._count(stream, newer)
        return device, lent, stream

    def _check_lendable(self) -> None:
        """Called when every buffer of the camera looks held by a FrameView:
        collects the views that are garbage only in reference cycles, and
        raises CameraError when every buffer is still held (the wait could
        only time out). Outside the lock: the collection may release views
        of other cameras, under their locks."""
        gc.collect()  # views that are garbage only in reference cycles release themselves
        if len(self._held) >= _LENDABLE_FRAMES:
            raise BuffersHeldError(
                "read", int(K.TOFErrorCode.KelvoraUnkownError),
                reason=f"all {_LENDABLE_FRAMES} of the camera's buffers are held by FrameViews "
                "not released, so no frame can come: release one (frame.release(), or with "
                "frame:) before taking the next, and copy() what you keep")

    def _count(self, stream: int, lent: LentFrame) -> LentFrame:
        with self._lock:
            if self._stream == stream:
                self._sequence += 1
        return lent

    def _copy_and_release(self, device: K.KelvoraCamera, lent: LentFrame, stream: int) -> Frame:
        try:
            # Under the lock, so a restart from another thread cannot free the
            # buffer while its planes are copied.
            with self._lock:
                output = self._output
                if self._stream != stream or output is None:
                    raise _StreamEnded
                sequence = self._sequence
                self._sequence = sequence + 1
                return copy_frame(lent, output, sequence, device.getStreamStats())
        finally:
            device.releaseFrame(lent)

    # ------------------------------------------------------------- controls

    @property
    def filters(self) -> K.DepthFilterChain | None:
        """The depth filters frames pass through (see ``kelvora.filters``),
        or None when they arrive unfiltered (the default)."""
        return self._filters

    def set_filters(self, filters: ChainLike) -> None:
        """Depth frames captured from now on arrive passed through
        ``filters`` (a ``DepthFilterChain``, its text such as ``"default"``,
        or None for none); works while streaming, and frames already waiting
        in the camera's buffers come as they were. ValueError for a chain outside its
        ranges, CameraError for one the camera's sensor cannot run (a
        confidence bound on the 240 x 180 sensor)."""
        chain = as_chain(filters)
        with self._lock:
            if self._device is not None:
                self._hand_filters(chain, self._device.getCameraInfo().width if self._open else 0)
            self._filters = chain

    def _hand_filters(self, chain: K.DepthFilterChain | None, width: int) -> None:
        """Gives the device ``chain``; CameraError when the library or the
        sensor, ``width`` pixels wide (0: not known), refuses it."""
        why = _sensor_refuses(chain, width)
        if why:
            raise error_for("setDepthFilter", K.TOFErrorCode.KelvoraInvalidParameter, [why])
        call("setDepthFilter", self.device.setDepthFilter, chain)

    @property
    def info(self) -> K.KelvoraInfo:
        """A snapshot of the camera's ``KelvoraInfo`` (size, connection,
        device type)."""
        return self.device.getCameraInfo()

    def set_control(self, control: K.TOFControl | str, value: int) -> None:
        """Sets a control (a ``TOFControl`` or its name, e.g. "frame_rate");
        raises CameraError when the camera refuses the value."""
        ctrl = _control(control)
        status, reasons = _diagnostics.call_held(self.device.setControl, ctrl, value)
        if status == K.TOFErrorCode.KelvoraSuccess:
            return
        # The library's own reason first, then which sensor takes the control.
        hint = _control_hint(ctrl, self.device.getCameraInfo().width)
        raise error_for(f"setControl({ctrl.name}, {value})", status,
                        [*reasons, hint] if hint else reasons)

    def get_control(self, control: K.TOFControl | str) -> int:
        """A control's value (a ``TOFControl`` or its name); 0 for a control
        the camera cannot read."""
        return self.device.getControl(_control(control))

    def __repr__(self) -> str:
        where = f"{self.connect}:{self.index}"
        if self.config is not None:
            where += f" config={self.config!r}"
        state = (f"streaming {self._output}" if self._output
                 else ("open" if self._open else "closed"))
        return f"<kelvora.Camera {where} {state}>"


def _release(frame: Frame | FrameView | None) -> None:
    if isinstance(frame, FrameView):
        frame.release()
