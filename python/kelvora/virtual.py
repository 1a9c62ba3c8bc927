"""The virtual camera's ground truth: what each pixel truly sees.

With ``KELVORA_VIRTUAL_CAMERA`` set (or a text of the same form given), the
scene the virtual camera renders is known, so the true radial distance of
every pixel's centre ray, and which pixels are mixed (they see the box and
the wall at once, ``rays=`` above 1), can be compared with the depth a frame
holds: how far it is off, how many flying pixels a filter left.

    truth = kelvora.virtual.ground_truth()       # the variable's camera
    err = frame.depth[valid] - truth.distance[valid]
"""

from __future__ import annotations

import os
from dataclasses import dataclass

import numpy as np

import KelvoraDepthCamera as K

_VARIABLE = "KELVORA_VIRTUAL_CAMERA"


@dataclass(frozen=True)
class GroundTruth:
    #: (height, width) float32: true radial distance of each pixel, mm.
    distance: np.ndarray
    #: (height, width) bool: the pixels that mix two surfaces.
    mixed: np.ndarray


def ground_truth(text: str | None = None, width: int | None = None, height: int | None = None,
                 measurement: int = 0) -> GroundTruth:
    """The ground truth of a width x height frame (default: the frame of the
    sensor the text names, 240 x 180 or 640 x 480) of the virtual camera
    ``text`` names (default: the value of KELVORA_VIRTUAL_CAMERA), at the
    start of measurement ``measurement`` since stream-on (with ``motion=``
    the box moves; otherwise every measurement has the same truth). Raises
    ValueError when no virtual camera is named, for a value the variable
    refuses, and for a replayed take (whose scene is not known)."""
    if text is None:
        text = os.environ.get(_VARIABLE) or None
        if text is None:
            raise ValueError(f"no virtual camera: set {_VARIABLE} or pass its text")
    if (width is None) != (height is None):
        raise ValueError("give both width and height, or neither (the sensor's full frame)")
    # 0 x 0 asks the library for the full frame of the sensor the text names.
    distance, mixed = K.virtualGroundTruth(text, 0 if width is None else width,
                                           0 if height is None else height, measurement)
    return GroundTruth(distance, mixed)


__all__ = ["GroundTruth", "ground_truth"]
