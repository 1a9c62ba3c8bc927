"""Camera geometry: a pinhole model, radial-to-planar depth and point clouds.

The camera's depth is *radial*: the distance from the optical centre to the
surface along each pixel's ray, in millimetres. A pinhole model with focal
lengths ``fx``, ``fy`` and principal point ``cx``, ``cy`` (pixels) gives each
pixel centre ``(u + 0.5, v + 0.5)`` the ray ``(x, y, 1)`` with
``x = (u + 0.5 - cx) / fx`` and ``y = (v + 0.5 - cy) / fy``; the planar depth
(along the optical axis) is the radial one divided by ``sqrt(1 + x^2 + y^2)``.
Points are in metres, x right, y down, z forward (the optical frame).

A model comes from a field of view (square pixels, centred) or from a
calibration file in the YAML form ROS's camera_info tools write::

    image_width: 240
    image_height: 180
    camera_name: kelvora
    camera_matrix: {rows: 3, cols: 3, data: [fx, 0, cx, 0, fy, cy, 0, 0, 1]}
    distortion_model: plumb_bob
    distortion_coefficients: {rows: 1, cols: 5, data: [0, 0, 0, 0, 0]}

Only the camera matrix and the image size are used; distortion coefficients
are kept for the camera info but not applied.

A calibration file comes from another machine or person, so every field is
checked and anything else is refused with ValueError naming the file: whole
positive sizes (not ``240.9``, not ``true``), finite focal lengths of at
least one pixel, a principal point inside the image, a camera matrix of the
form above (no skew), every matrix given as ``{rows, cols, data}`` of that
shape, finite numbers throughout. The file must be a regular file of at most
1 MiB, and YAML aliases are refused (a few hundred bytes of them expand
without bound).
"""

from __future__ import annotations

import importlib
import math
import os
import stat
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from .extras import module

#: Horizontal field of view of the virtual camera's 240 x 180 and 640 x 480
#: sensors, in degrees: its scene is rendered through this model.
VIRTUAL_CAMERA_HFOV_DEG = 70.0


@dataclass(frozen=True)
class PinholeModel:
    width: int
    height: int
    fx: float
    fy: float
    cx: float
    cy: float
    distortion_model: str = "plumb_bob"
    distortion: tuple[float, ...] = field(default=(0.0, 0.0, 0.0, 0.0, 0.0))

    @classmethod
    def from_fov(cls, width: int, height: int,
                 hfov_deg: float = VIRTUAL_CAMERA_HFOV_DEG) -> PinholeModel:
        """Square pixels, principal point at the image centre."""
        if not 0.0 < hfov_deg < 180.0:
            raise ValueError(f"field of view must be between 0 and 180 degrees, not {hfov_deg}")
        if width < 1 or height < 1:
            raise ValueError(f"image size must be positive, not {width} x {height}")
        f = (width / 2.0) / math.tan(math.radians(hfov_deg) / 2.0)
        return cls(width, height, f, f, width / 2.0, height / 2.0)

    @classmethod
    def from_yaml(cls, path: str | os.PathLike[str]) -> PinholeModel:
        """A calibration file in ROS's camera_info YAML form (see the module)."""
        return cls.from_camera_info_dict(_load_yaml(path), source=str(path))

    @classmethod
    def from_camera_info_dict(cls, info: dict[str, Any],
                              source: str = "calibration") -> PinholeModel:
        """A model from camera_info fields (see the module); ValueError, naming
        `source` and the field, for anything that is not a pinhole camera."""
        if not isinstance(info, dict):
            raise ValueError(f"{source}: not a camera_info YAML mapping")
        for name in ("image_width", "image_height", "camera_matrix"):
            if name not in info:
                raise ValueError(f"{source}: needs image_width, image_height and "
                                 f"camera_matrix (no {name})")
        width = _whole_size(info["image_width"], "image_width", source)
        height = _whole_size(info["image_height"], "image_height", source)
        k = _matrix(info["camera_matrix"], "camera_matrix", 3, 3, source)
        fx, skew, cx, zero, fy, cy = k[:6]
        if fx < 1.0 or fy < 1.0:
            raise ValueError(f"{source}: camera_matrix focal lengths must be at least 1 pixel, "
                             f"not fx={fx!r}, fy={fy!r}")
        if skew != 0.0 or zero != 0.0 or k[6:] != [0.0, 0.0, 1.0]:
            raise ValueError(f"{source}: camera_matrix must be [fx, 0, cx, 0, fy, cy, 0, 0, 1]")
        if not (0.0 <= cx <= width and 0.0 <= cy <= height):
            raise ValueError(f"{source}: the principal point ({cx!r}, {cy!r}) lies outside the "
                             f"{width} x {height} image")
        coeffs: tuple[float, ...] = ()
        if info.get("distortion_coefficients") is not None:
            dist = info["distortion_coefficients"]
            n = len(dist["data"]) if isinstance(dist, dict) and isinstance(
                dist.get("data"), list) else 0
            coeffs = tuple(_matrix(dist, "distortion_coefficients", 1, n, source))
        for name, rows, cols in (("rectification_matrix", 3, 3), ("projection_matrix", 3, 4)):
            if info.get(name) is not None:
                _matrix(info[name], name, rows, cols, source)
        model = info.get("distortion_model", "plumb_bob")
        if not isinstance(model, str):
            raise ValueError(f"{source}: distortion_model must be a name, not {model!r}")
        return cls(width, height, fx, fy, cx, cy, model, coeffs)

    @property
    def k(self) -> list[float]:
        """The 3 x 3 camera matrix, row by row (CameraInfo's k)."""
        return [self.fx, 0.0, self.cx, 0.0, self.fy, self.cy, 0.0, 0.0, 1.0]

    @property
    def p(self) -> list[float]:
        """The 3 x 4 projection matrix of an unrectified camera (CameraInfo's p)."""
        return [self.fx, 0.0, self.cx, 0.0, 0.0, self.fy, self.cy, 0.0, 0.0, 0.0, 1.0, 0.0]

    def rays(self) -> np.ndarray:
        """(H, W, 3) float64 rays (x, y, 1) through the pixel centres."""
        u = (np.arange(self.width, dtype=np.float64) + 0.5 - self.cx) / self.fx
        v = (np.arange(self.height, dtype=np.float64) + 0.5 - self.cy) / self.fy
        x, y = np.meshgrid(u, v)
        return np.stack([x, y, np.ones_like(x)], axis=-1)

    def radial_to_planar(self, depth_mm: np.ndarray) -> np.ndarray:
        """Distance along each ray -> distance along the optical axis (same unit)."""
        self._check(depth_mm)
        r = self.rays()
        return np.asarray(depth_mm / np.sqrt(r[..., 0] ** 2 + r[..., 1] ** 2 + 1.0),
                          dtype=np.float32)

    def planar_to_radial(self, z: np.ndarray) -> np.ndarray:
        self._check(z)
        r = self.rays()
        return np.asarray(z * np.sqrt(r[..., 0] ** 2 + r[..., 1] ** 2 + 1.0), dtype=np.float32)

    def deproject(self, depth_mm: np.ndarray, radial: bool = True) -> np.ndarray:
        """(H, W) depth in mm -> (H, W, 3) float32 points in metres.

        Pixels whose depth is not finite or not above 0 give NaN points."""
        self._check(depth_mm)
        d = np.asarray(depth_mm, dtype=np.float64) / 1000.0
        r = self.rays()
        z = d / np.linalg.norm(r, axis=-1) if radial else d
        points: np.ndarray = r * z[..., None]
        points[~(np.isfinite(d) & (d > 0))] = np.nan
        result: np.ndarray = points.astype(np.float32)
        return result

    def _check(self, image: np.ndarray) -> None:
        if np.shape(image) != (self.height, self.width):
            raise ValueError(f"image of shape {np.shape(image)} does not fit the "
                             f"{self.width} x {self.height} model")


def invalid_mask(depth_mm: np.ndarray, amplitude: np.ndarray | None = None,
                 min_amplitude: float = 0.0) -> np.ndarray:
    """True where a pixel has no usable depth: not finite, not above 0, or
    (with an amplitude plane) an amplitude below ``min_amplitude``."""
    depth_mm = np.asarray(depth_mm)
    bad: np.ndarray = ~(np.isfinite(depth_mm) & (depth_mm > 0))
    if amplitude is not None:
        if np.shape(amplitude) != depth_mm.shape:
            raise ValueError("amplitude and depth planes differ in shape")
        bad |= ~(np.asarray(amplitude) >= min_amplitude)
    return bad


def write_ply(path: str | os.PathLike[str], points: np.ndarray,
              colors: np.ndarray | None = None, mask: np.ndarray | None = None) -> int:
    """Writes the valid points of an (H, W, 3) or (N, 3) array as a binary PLY
    (through plyfile). ``colors``: grey (uint8, same leading shape) or RGB.
    Returns the number of points written."""
    plyfile = module("ply", "plyfile")
    pts = np.asarray(points, dtype=np.float32).reshape(-1, 3)
    keep = np.isfinite(pts).all(axis=1)
    if mask is not None:
        keep &= ~np.asarray(mask, dtype=bool).reshape(-1)
    fields = [("x", "f4"), ("y", "f4"), ("z", "f4")]
    rgb = None
    if colors is not None:
        c = np.asarray(colors, dtype=np.uint8)
        rgb = c.reshape(-1, 3) if c.shape[-1:] == (3,) and c.size == pts.size else \
            np.repeat(c.reshape(-1, 1), 3, axis=1)
        fields += [("red", "u1"), ("green", "u1"), ("blue", "u1")]
    vertex = np.empty(int(keep.sum()), dtype=fields)
    vertex["x"], vertex["y"], vertex["z"] = pts[keep].T
    if rgb is not None:
        vertex["red"], vertex["green"], vertex["blue"] = rgb[keep].T
    plyfile.PlyData([plyfile.PlyElement.describe(vertex, "vertex")], text=False,
                    comments=["Kelvora depth camera"]).write(os.fspath(path))
    return len(vertex)


def to_open3d(points: np.ndarray, mask: np.ndarray | None = None) -> Any:
    """An ``open3d.geometry.PointCloud`` of the valid points (needs Open3D)."""
    try:
        o3d = importlib.import_module("open3d")
    except ImportError as e:
        raise ImportError("to_open3d needs Open3D: pip install open3d") from e
    pts = np.asarray(points, dtype=np.float64).reshape(-1, 3)
    keep = np.isfinite(pts).all(axis=1)
    if mask is not None:
        keep &= ~np.asarray(mask, dtype=bool).reshape(-1)
    return o3d.geometry.PointCloud(o3d.utility.Vector3dVector(pts[keep]))


#: The largest calibration file read: a camera_info YAML is about 1 KB.
MAX_CALIBRATION_BYTES = 1 << 20


def _whole_size(value: Any, name: str, source: str) -> int:
    # bool is an int to Python; YAML's true is no size.
    if isinstance(value, bool) or not isinstance(value, int) or not 1 <= value <= 65535:
        raise ValueError(f"{source}: {name} must be a whole number from 1 to 65535, "
                         f"not {value!r}")
    return value


def _matrix(value: Any, name: str, rows: int, cols: int, source: str) -> list[float]:
    """The data of a `rows` x `cols` matrix given as {rows, cols, data}."""
    shape = f"{{rows: {rows}, cols: {cols}, data: [{rows * cols} numbers]}}"
    if not isinstance(value, dict) or not isinstance(value.get("data"), list):
        raise ValueError(f"{source}: {name} must be {shape}")
    data = value["data"]
    if value.get("rows", rows) != rows or value.get("cols", cols) != cols or \
            len(data) != rows * cols:
        raise ValueError(f"{source}: {name} must be {shape}")
    numbers = []
    for v in data:
        if isinstance(v, bool) or not isinstance(v, (int, float)) or not math.isfinite(v):
            raise ValueError(f"{source}: {name} holds {v!r}, not a finite number")
        numbers.append(float(v))
    return numbers


def _safe_loader(yaml: Any) -> Any:
    """yaml's SafeLoader refusing aliases: a few hundred bytes of nested
    aliases expand to gigabytes."""
    class NoAliasLoader(yaml.SafeLoader):  # type: ignore[misc]
        def compose_node(self, parent: Any, index: Any) -> Any:
            if self.check_event(yaml.AliasEvent):
                event = self.peek_event()
                raise yaml.YAMLError(f"aliases are refused (line {event.start_mark.line + 1})")
            return super().compose_node(parent, index)
    return NoAliasLoader


def _read_regular_file(path: str | os.PathLike[str], limit: int) -> bytes:
    """At most `limit` bytes of a regular file; a FIFO is opened without
    blocking and refused like a folder or a device."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise ValueError(f"{path}: not a regular file")
        data = f.read(limit + 1)
    if len(data) > limit:
        raise ValueError(f"{path}: larger than {limit} bytes; not a camera_info YAML file")
    return data


def _load_yaml(path: str | os.PathLike[str]) -> dict[str, Any]:
    yaml = module("calibration", "yaml")
    data = _read_regular_file(path, MAX_CALIBRATION_BYTES)
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise ValueError(f"{path}: not a text file (not UTF-8)") from None
    try:
        info = yaml.load(text, Loader=_safe_loader(yaml))
    except yaml.YAMLError as e:
        # The parser's text spans lines; a refusal is one.
        reason = " ".join(str(e).split())
        raise ValueError(f"{path}: not YAML ({reason})") from None
    except RecursionError:
        # The parser recurses once per level of nesting.
        raise ValueError(f"{path}: not YAML (nested too deeply)") from None
    if not isinstance(info, dict):
        raise ValueError(f"{path}: not a camera_info YAML mapping")
    return info
