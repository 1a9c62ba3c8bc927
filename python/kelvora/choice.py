"""Which camera a program's options name, and opening it.

The ``kelvora`` command and the examples take the same four options
(``--virtual``, ``--connect``, ``--index``, ``--config``) and open the camera
through ``CameraChoice``, so both read them alike: ``--config`` names the
USB SDK's configuration file and so means a USB camera; ``--connect csi``
beside it is refused.
"""

from __future__ import annotations

import contextlib
import os
from collections.abc import Iterator

from .camera import Camera, Connect
from .filters import ChainLike
from .frame import Output

CONNECTIONS = ("csi", "usb")


class CameraChoice:
    """The camera named by ``connect`` (None: CSI, or USB with a
    ``config``), ``index``, ``config`` and ``virtual`` (the virtual camera's
    text, as ``KELVORA_VIRTUAL_CAMERA``; None: the variable's value, if set).

    Raises ValueError for options that contradict each other.
    """

    def __init__(self, connect: str | None = None, index: int = 0,
                 config: str | os.PathLike[str] | None = None,
                 virtual: str | None = None) -> None:
        if connect is not None and connect not in CONNECTIONS:
            raise ValueError(f"--connect is csi or usb, not {connect!r}")
        if config is not None and connect == "csi":
            raise ValueError("--config is the USB SDK's configuration file: drop --connect csi "
                             "(or use --connect usb)")
        usb = connect == "usb" or (connect is None and config is not None)
        self.connect: Connect = "usb" if usb else "csi"
        self.index = index
        self.config = None if config is None else os.fspath(config)
        self._given_virtual = virtual
        self.virtual = virtual or os.environ.get("KELVORA_VIRTUAL_CAMERA") or None

    def describe(self) -> str:
        where = f"{self.connect.upper()} index {self.index}"
        if self.config is not None:
            where += f" with {self.config}"
        return f"{where} (virtual {self.virtual})" if self.virtual else where

    def camera(self, filters: ChainLike = None) -> Camera:
        """The camera, not yet opened, its depth frames passed through
        ``filters`` (``kelvora.filters``). The virtual camera's text is put in
        the environment, where the library reads it at the open."""
        if self._given_virtual is not None:
            os.environ["KELVORA_VIRTUAL_CAMERA"] = self._given_virtual
        return Camera(self.connect, self.index, self.config, filters=filters)

    def open(self, output: Output | None = "depth", filters: ChainLike = None) -> Camera:
        """The camera, open and streaming ``output`` (None: not started).
        Raises CameraError when the library refuses; nothing stays open then."""
        cam = self.camera(filters)
        try:
            cam.open()
            if output is not None:
                cam.start(output)
        except BaseException:
            cam._close_after_failure()
            raise
        return cam

    @contextlib.contextmanager
    def opened(self, output: Output | None = "depth",
               filters: ChainLike = None) -> Iterator[Camera]:
        """``open(output, filters)`` for a ``with`` block, which closes the camera."""
        cam = self.open(output, filters)
        try:
            yield cam
        except BaseException:
            cam._close_after_failure()
            raise
        cam.close()
