"""The library's diagnostics in Python's logging.

By default the library writes its diagnostic messages (failed device
requests and the like, with their exact texts) to the standard error stream.
``log_to_python()`` sends them to the logger ``kelvora`` instead, as WARNING
records, one per message; ``log_to_python(False)`` sends them back.

The library may produce a message on any thread, a camera's capture thread
included, which never waits for the interpreter: messages are queued in the
library and a daemon thread of this module logs them, so a record arrives a
moment after its message was written (at most ``_POLL_MS`` later).

At exit the routing ends before the interpreter shuts down: the thread is
stopped and what is still queued is logged, and later messages (a camera
closed while the interpreter goes down) go to the standard error stream. A
thread still waiting in the library then could not take the interpreter
back, and the process would abort."""

from __future__ import annotations

import atexit
import logging
import threading

from . import _diagnostics

#: How long the forwarding thread waits for a message at a time, in ms.
_POLL_MS = 100

_lock = threading.Lock()
_forwarder: _Forwarder | None = None
_exit_registered = False


class _Forwarder(threading.Thread):
    def __init__(self, logger: logging.Logger) -> None:
        super().__init__(name="kelvora-diagnostics", daemon=True)
        self.logger = logger
        self.stopping = threading.Event()

    def run(self) -> None:
        while not self.stopping.is_set():
            self.forward(_diagnostics.take(_POLL_MS))

    def forward(self, messages: list[str]) -> None:
        for message in messages:
            self.logger.warning("%s", message.rstrip("\n"))


def log_to_python(enabled: bool = True, logger: logging.Logger | None = None) -> None:
    """Routes the library's diagnostics to ``logger`` (the logger "kelvora"
    when None) as WARNING records, or, with ``enabled=False``, back to the
    standard error stream after logging what is still queued."""
    global _forwarder, _exit_registered
    with _lock:
        if _forwarder is not None:
            _diagnostics.route(False)
            _forwarder.stopping.set()
            _diagnostics.wake()
            _forwarder.join()
            _forwarder.forward(_diagnostics.take(0))
            _forwarder = None
        if enabled:
            _forwarder = _Forwarder(logger or logging.getLogger("kelvora"))
            _diagnostics.route(True)
            _forwarder.start()
            if not _exit_registered:
                # Registered after logging's own exit handler, so it runs
                # first, while the handlers still take records.
                atexit.register(_stop_at_exit)
                _exit_registered = True


def _stop_at_exit() -> None:
    if _forwarder is not None:
        log_to_python(False)
