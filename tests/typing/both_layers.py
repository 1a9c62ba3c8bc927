"""Checked with mypy --strict against the installed wheel: every name used
here must be known to the type checker, with no stub missing."""

import numpy as np
import numpy.typing as npt

import kelvora
import KelvoraDepthCamera as K


def mean_depth(cam: kelvora.Camera) -> float:
    for frame in cam.frames("depth", latest=True, timeout=1000):
        depth: npt.NDArray[np.float32] = frame.planes["depth"]
        return float(depth.mean())
    return float("nan")


def near_pixels(cam: kelvora.Camera) -> int:
    with cam.read(copy=False) as frame:
        view: kelvora.FrameView = frame
        depth = view.depth
        return 0 if depth is None else int((depth < 500).sum())


async def first_sequence(cam: kelvora.Camera) -> int | None:
    async for frame in cam.aframes(copy=False, raise_on_timeout=False):
        held: kelvora.FrameView | None = frame
        return None if held is None else held.sequence
    return None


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
