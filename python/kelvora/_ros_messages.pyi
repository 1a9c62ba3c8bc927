# The compiled ROS 2 message serialisers: each returns a message's plain CDR
# (encapsulation header included).
from typing import Protocol

import numpy as np
import numpy.typing as npt

class _Model(Protocol):
    width: int
    height: int
    fx: float
    fy: float
    cx: float
    cy: float
    distortion_model: str
    distortion: tuple[float, ...]

def depth_image(depth_mm: npt.ArrayLike, encoding: str, stamp_ns: int, frame_id: str) -> bytes: ...
def image(plane: np.ndarray, encoding: str, stamp_ns: int, frame_id: str) -> bytes: ...
def camera_info(model: _Model, stamp_ns: int, frame_id: str) -> bytes: ...
def point_cloud(depth_mm: npt.ArrayLike, model: _Model, stamp_ns: int, frame_id: str) -> bytes: ...
def diagnostic_status(level: int, name: str, message: str, hardware_id: str,
                      values: list[tuple[str, str]]) -> bytes: ...
