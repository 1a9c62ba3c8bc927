"""The exceptions of camera operations: ``CameraError`` and its kinds.

Every failure of a camera raises ``CameraError`` or one of its subclasses,
so ``except kelvora.CameraError`` catches them all and a subclass catches
one kind. A frame that does not come in time is a ``TimeoutError`` (the
camera is fine, the sensor sent nothing), not a ``CameraError``.
"""

from __future__ import annotations

import os
from collections.abc import Callable

import KelvoraDepthCamera as K

from . import _diagnostics


class CameraError(RuntimeError):
    """A camera operation failed.

    ``code`` is the operation's status as an int (a ``TOFErrorCode`` value,
    e.g. -1 for ``KelvoraUnkownError``), ``text`` the library's message for
    that status (``TOFErrorCode.str()``), ``reason`` what the library said
    about the failure while the call ran ("" when it said nothing) and
    ``operation`` the name of what failed. ``str()`` is one line: the
    operation and the reason, or the status where there is no reason.
    """

    def __init__(self, operation: str, code: int, text: str | None = None,
                 reason: str = "") -> None:
        self.operation = operation
        self.code = int(code)
        self.text = text if text is not None else K.TOFErrorCode(self.code).str()
        self.reason = reason
        shown = reason if reason else f"{self.text} ({self.code})"
        super().__init__(f"{operation}: {shown}")

    def __repr__(self) -> str:
        return (f"{type(self).__name__}(operation={self.operation!r}, code={self.code}, "
                f"text={self.text!r}, reason={self.reason!r})")


class NotOpenError(CameraError):
    """The operation needs an open camera, and the camera is closed."""


class NeverOpenedError(NotOpenError):
    """The camera was never opened: call ``open()`` or use ``with``."""


class StreamStoppedError(CameraError):
    """No stream runs, or it was stopped (stop, close or a restart, from any
    thread) while a read waited."""


class BuffersHeldError(CameraError):
    """Every buffer of the camera is held by a ``FrameView`` not released, so
    no frame can come."""


class NoCameraError(CameraError):
    """No camera at the node or USB index: nothing there, or nothing the
    library can reach as a camera."""


class CameraBusyError(CameraError):
    """Another program (or another camera object) is streaming from the
    camera."""


class DeviceGoneError(CameraError):
    """The camera went away while it streamed (unplugged, or its driver
    unloaded)."""


#: The library's texts that name a kind of failure, by how they begin.
_REASON_KINDS: tuple[tuple[str, type[CameraError]], ...] = (
    ("camera busy:", CameraBusyError),
    ("no camera:", NoCameraError),
)

#: What to try when no camera is found on a real machine.
_NO_CAMERA_HINT = ("run `kelvora doctor` to see what the machine has, or use the virtual camera "
                   "to work without one (`--virtual raspberry-pi-5`, or "
                   "KELVORA_VIRTUAL_CAMERA=raspberry-pi-5)")


def _kind_of(reasons: list[str]) -> type[CameraError]:
    for line in reasons:
        for start, kind in _REASON_KINDS:
            if line.startswith(start):
                return kind
    return CameraError


def _printable(line: str) -> str:
    # A path or value quoted in a message may hold line breaks or other
    # controls; the reason stays one line.
    return "".join(c if c.isprintable() else "?" for c in line)


def _reason(kind: type[CameraError], reasons: list[str]) -> str:
    lines = [_printable(line.rstrip("\n")) for line in reasons if line.strip()]
    if kind is NoCameraError and not os.environ.get("KELVORA_VIRTUAL_CAMERA"):
        lines.append(_NO_CAMERA_HINT)
    return "; ".join(lines)


def error_for(operation: str, status: K.TOFErrorCode | int, reasons: list[str]) -> CameraError:
    """The CameraError (of the kind the library's texts name) for a failed
    ``operation`` with ``status`` and the library's texts of the call."""
    code = int(status)
    kind = _kind_of(reasons)
    return kind(operation, code, K.TOFErrorCode(code).str(), _reason(kind, reasons))


def call(operation: str, method: Callable[..., K.TOFErrorCode], *args: object) -> None:
    """Calls a camera ``method`` with the library's diagnostics of this
    thread held, and raises the CameraError that carries them when the
    status it returns is not ``KelvoraSuccess``. On success what was held is
    written as usual."""
    status, reasons = _diagnostics.call_held(method, *args)
    if status != K.TOFErrorCode.KelvoraSuccess:
        raise error_for(operation, status, reasons)
