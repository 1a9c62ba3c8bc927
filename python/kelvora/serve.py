"""Live streaming to the Foxglove viewer over foxglove-sdk's WebSocket
server: depth (32FC1, metres) and amplitude (32FC1) as foxglove.RawImage,
the pinhole model as foxglove.CameraCalibration, all in the frame
``kelvora_optical_frame``, stamped with the capture time."""

from __future__ import annotations

import time
from types import ModuleType
from typing import TYPE_CHECKING, Any

import numpy as np

from .geometry import PinholeModel
from .mcap_io import FRAME_ID, depth_image

if TYPE_CHECKING:
    from .camera import Camera
    from .frame import Frame

TOPIC_DEPTH = "/kelvora/depth"
TOPIC_AMPLITUDE = "/kelvora/amplitude"
TOPIC_CALIBRATION = "/kelvora/camera_info"


def _foxglove() -> tuple[ModuleType, ModuleType, ModuleType]:
    try:
        import foxglove
        from foxglove import channels, messages
    except ImportError as e:
        raise ImportError("serving needs foxglove-sdk: pip install "
                          "'kelvora-depth-camera[serve]'") from e
    return foxglove, channels, messages


class FoxgloveStream:
    """The three channels, and the messages of one frame on them."""

    def __init__(self, model: PinholeModel | None = None) -> None:
        _, channels, self._m = _foxglove()
        self.depth = channels.RawImageChannel(TOPIC_DEPTH)
        self.amplitude = channels.RawImageChannel(TOPIC_AMPLITUDE)
        self.calibration = channels.CameraCalibrationChannel(TOPIC_CALIBRATION)
        self.model = model

    def _stamp(self, timestamp_ms: int) -> Any:
        ns = int(timestamp_ms) * 1_000_000
        return self._m.Timestamp(ns // 1_000_000_000, ns % 1_000_000_000)

    def _image(self, plane: np.ndarray, timestamp_ms: int) -> Any:
        a = np.ascontiguousarray(plane, dtype=np.float32)
        return self._m.RawImage(timestamp=self._stamp(timestamp_ms), frame_id=FRAME_ID,
                                width=a.shape[1], height=a.shape[0], encoding="32FC1",
                                step=a.shape[1] * 4, data=a.tobytes())

    def log(self, frame: Frame) -> None:
        if frame.depth is None or frame.amplitude is None:
            raise ValueError(f"a {frame.output} frame has no depth to serve")
        ts = int(frame.timestamp_ms)
        log_time = ts * 1_000_000
        shape = np.shape(frame.depth)
        if self.model is None or (self.model.height, self.model.width) != shape:
            self.model = PinholeModel.from_fov(shape[1], shape[0])
        m = self.model
        self.calibration.log(self._m.CameraCalibration(
            timestamp=self._stamp(ts), frame_id=FRAME_ID, width=m.width, height=m.height,
            distortion_model=m.distortion_model, D=list(m.distortion), K=m.k,
            R=[1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0], P=m.p), log_time=log_time)
        self.depth.log(self._image(depth_image(frame.depth, "32FC1"), ts), log_time=log_time)
        self.amplitude.log(self._image(frame.amplitude, ts), log_time=log_time)


def serve_camera(cam: Camera, *, host: str = "127.0.0.1", port: int = 8765,
                 duration: float | None = None, name: str = "kelvora",
                 model: PinholeModel | None = None, timeout: int = 3000) -> None:
    """Serves ``cam``'s depth stream until ``duration`` passes or Ctrl-C."""
    foxglove, _, _ = _foxglove()
    server = foxglove.start_server(name=name, host=host, port=port)
    stream = FoxgloveStream(model)
    print(f"serving on ws://{host}:{server.port} (open it in Foxglove); Ctrl-C ends",
          flush=True)
    start = time.monotonic()
    try:
        for frame in cam.frames("depth", latest=True, timeout=timeout):
            stream.log(frame)
            if duration is not None and time.monotonic() - start >= duration:
                break
    except KeyboardInterrupt:
        pass
    finally:
        server.stop()
