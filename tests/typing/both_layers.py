"""Checked with mypy --strict against the installed wheel: every name used
here must be known to the type checker, with no stub missing."""

import numpy as np
import numpy.typing as npt

import KelvoraDepthCamera as K
import kelvora


def mean_depth(cam: kelvora.Camera) -> float:
    for frame in cam.frames("depth", latest=True, timeout=1000):
        depth: npt.NDArray[np.float32] = frame.planes["depth"]
        return float(depth.mean())
    return float("nan")


def first_raw(cam: K.KelvoraCamera) -> npt.NDArray[np.int16] | None:
    frame = cam.requestFrame(200)
    if not isinstance(frame, K.RawData):
        return None
    raw = frame.getRawData()
    status: K.TOFErrorCode = cam.releaseFrame(frame)
    return raw if status == K.TOFErrorCode.KelvoraSuccess else None


def auto_rate(cam: K.KelvoraCamera) -> bool:
    cam.setAutoFrameRate(False)
    return cam.getAutoFrameRate() or cam.getCameraInfo().width == 240
