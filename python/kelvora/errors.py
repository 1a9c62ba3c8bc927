"""The exception that carries a camera operation's status code."""

from __future__ import annotations

import KelvoraDepthCamera as K


class CameraError(RuntimeError):
    """A camera operation failed.

    ``code`` is the operation's status as an int (a ``TOFErrorCode`` value,
    e.g. -1 for ``KelvoraUnkownError``), ``text`` the library's message for
    it (``TOFErrorCode.str()``) and ``operation`` the name of what failed.
    """

    def __init__(self, operation: str, code: int, text: str | None = None) -> None:
        self.operation = operation
        self.code = int(code)
        self.text = text if text is not None else K.TOFErrorCode(self.code).str()
        super().__init__(f"{operation}: {self.text} ({self.code})")

    def __repr__(self) -> str:
        return f"CameraError(operation={self.operation!r}, code={self.code}, text={self.text!r})"


class CameraGoneError(CameraError):
    """The camera was unplugged and did not come back (``Reconnect.give_up_s``)."""


def check(operation: str, status: K.TOFErrorCode) -> None:
    """Raises CameraError unless ``status`` is ``KelvoraSuccess``."""
    if status != K.TOFErrorCode.KelvoraSuccess:
        raise CameraError(operation, int(status), status.str())
