"""Kelvora depth cameras, the Python way.

    import kelvora

    with kelvora.Camera() as cam:              # CSI camera 0, depth stream
        for frame in cam.frames():
            print(frame.sequence, frame.depth.mean())   # depth in mm

``Camera`` opens, streams and always stops and closes; ``frames()`` yields
``Frame`` objects that own copies of the planes (``frames(copy=False)``,
``read(copy=False)``, ``aframes(copy=False)``: ``FrameView`` objects whose
planes are views, valid while the frame is held); failures raise
``CameraError`` or a subclass for their kind (``NoCameraError``,
``CameraBusyError``, ``DeviceGoneError``, ...), carrying the library's reason;
``cam.reconnect = Reconnect()`` keeps a stream going through an unplug;
``log_to_python()`` sends the library's diagnostics to the logger "kelvora".
The extension module ``KelvoraDepthCamera`` underneath stays available as it
is (``Camera.device``).
"""

from __future__ import annotations

from importlib import metadata as _metadata

# filters and virtual: the docs reach them as kelvora.filters and
# kelvora.virtual after a plain `import kelvora`.
from . import filters, virtual
from .camera import DEFAULT_TIMEOUT_MS, MAX_TIMEOUT_MS, Camera, Reconnect
from .diagnostics import log_to_python
from .errors import (
    BuffersHeldError,
    CameraBusyError,
    CameraError,
    DeviceGoneError,
    NeverOpenedError,
    NoCameraError,
    NotOpenError,
    StreamStoppedError,
)
from .frame import Frame, FrameView, Output

try:
    #: The version of the installed distribution.
    __version__: str = _metadata.version("kelvora-depth-camera")
except _metadata.PackageNotFoundError:  # run from a source tree
    __version__ = "0+unknown"

__all__ = [
    "BuffersHeldError",
    "Camera",
    "CameraBusyError",
    "CameraError",
    "DEFAULT_TIMEOUT_MS",
    "DeviceGoneError",
    "Frame",
    "FrameView",
    "MAX_TIMEOUT_MS",
    "NeverOpenedError",
    "NoCameraError",
    "NotOpenError",
    "Output",
    "Reconnect",
    "StreamStoppedError",
    "__version__",
    "filters",
    "log_to_python",
    "virtual",
]
