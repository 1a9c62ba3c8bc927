"""Takes in MCAP files with ROS 2 messages, written frame by frame.

Topics (all CDR-encoded, ROS 2 ``ros2msg`` schemas, so the file opens in
Foxglove and plays into ROS 2 with ``ros2 bag play``):

=====================  ==============================  =============================
topic                  type                            content
=====================  ==============================  =============================
/kelvora/depth         sensor_msgs/msg/Image           32FC1 metres (NaN: no depth),
                                                       or 16UC1 millimetres (0: none)
/kelvora/amplitude     sensor_msgs/msg/Image           32FC1
/kelvora/confidence    sensor_msgs/msg/Image           32FC1
/kelvora/raw           sensor_msgs/msg/Image           16SC1, the raw capture
/kelvora/camera_info   sensor_msgs/msg/CameraInfo      the pinhole model
/kelvora/stats         diagnostic_msgs/msg/DiagnosticStatus  stream statistics as key/values
=====================  ==============================  =============================

Each message's log time and header stamp are the frame's capture time
(CLOCK_MONOTONIC). The messages' bytes come from the library's serialisers
(``kelvora._ros_messages``), the ones ``kelvora ros2`` publishes. Messages
go to the file as they are written, in chunks of about a megabyte, so a
take of any length needs no more memory than one chunk; ``close`` (or
leaving the ``with`` block, also on Ctrl-C) writes the summary that makes
the file complete. A raw take (``/kelvora/raw``) replays
through the virtual board: ``KELVORA_VIRTUAL_CAMERA=<board>,replay=take.mcap``.
"""

from __future__ import annotations

import os
from dataclasses import asdict, is_dataclass
from types import TracebackType
from typing import Any

import numpy as np

from . import _ros_messages as messages
from .extras import module
from .geometry import PinholeModel

TOPIC_DEPTH = "/kelvora/depth"
TOPIC_AMPLITUDE = "/kelvora/amplitude"
TOPIC_CONFIDENCE = "/kelvora/confidence"
TOPIC_RAW = "/kelvora/raw"
TOPIC_CAMERA_INFO = "/kelvora/camera_info"
TOPIC_STATS = "/kelvora/stats"
FRAME_ID = "kelvora_optical_frame"

_HEADER = """================================================================================
MSG: std_msgs/Header
builtin_interfaces/Time stamp
string frame_id
================================================================================
MSG: builtin_interfaces/Time
int32 sec
uint32 nanosec
"""

IMAGE_MSGDEF = """std_msgs/Header header
uint32 height
uint32 width
string encoding
uint8 is_bigendian
uint32 step
uint8[] data
""" + _HEADER

CAMERA_INFO_MSGDEF = """std_msgs/Header header
uint32 height
uint32 width
string distortion_model
float64[] d
float64[9] k
float64[9] r
float64[12] p
uint32 binning_x
uint32 binning_y
sensor_msgs/RegionOfInterest roi
""" + _HEADER + """================================================================================
MSG: sensor_msgs/RegionOfInterest
uint32 x_offset
uint32 y_offset
uint32 height
uint32 width
bool do_rectify
"""

DIAGNOSTIC_STATUS_MSGDEF = """byte level
string name
string message
string hardware_id
diagnostic_msgs/KeyValue[] values
================================================================================
MSG: diagnostic_msgs/KeyValue
string key
string value
"""

_IMAGE = "sensor_msgs/msg/Image"
_CAMERA_INFO = "sensor_msgs/msg/CameraInfo"
_DIAGNOSTIC_STATUS = "diagnostic_msgs/msg/DiagnosticStatus"
_SCHEMAS = {_IMAGE: IMAGE_MSGDEF, _CAMERA_INFO: CAMERA_INFO_MSGDEF,
            _DIAGNOSTIC_STATUS: DIAGNOSTIC_STATUS_MSGDEF}

DEPTH_ENCODINGS = ("32FC1", "16UC1")
COMPRESSIONS = ("zstd", "lz4", "none")


def depth_image(depth_mm: np.ndarray, encoding: str) -> np.ndarray:
    """ROS's depth conventions: 32FC1 metres with NaN for no depth, or 16UC1
    millimetres with 0 for no depth (and for depths beyond 65535 mm)."""
    d = np.asarray(depth_mm, dtype=np.float32)
    valid = np.isfinite(d) & (d > 0)
    if encoding == "32FC1":
        metres: np.ndarray = np.where(valid, d / np.float32(1000.0), np.float32(np.nan))
        return metres.astype(np.float32)
    if encoding == "16UC1":
        mm = np.rint(np.where(valid, d, 0.0))
        clipped: np.ndarray = np.where(mm <= 65535, mm, 0)
        return clipped.astype(np.uint16)
    raise ValueError(f"depth encoding must be one of {', '.join(DEPTH_ENCODINGS)}, "
                     f"not {encoding!r}")


def stats_items(stats: object) -> list[tuple[str, str]]:
    """Stream statistics of any shape (mapping, dataclass, object, named tuple)
    as sorted (key, text) pairs."""
    items: Any
    if stats is None:
        return []
    if is_dataclass(stats) and not isinstance(stats, type):
        items = asdict(stats)
    elif isinstance(stats, dict):
        items = stats
    elif hasattr(stats, "_asdict"):
        items = stats._asdict()
    elif hasattr(stats, "__dict__") and vars(stats):
        items = vars(stats)
    else:
        names = [n for n in dir(stats) if not n.startswith("_")
                 and not callable(getattr(stats, n, None))]
        items = {n: getattr(stats, n) for n in names} if names else {"value": stats}
    return sorted((str(k), str(v)) for k, v in items.items())


class TakeWriter:
    """Writes frames (``kelvora.Frame`` or anything with its attributes) to
    an MCAP file as they come.

    A depth frame (``depth``, ``amplitude``, ``confidence``) writes the three
    images; a raw frame (``raw``) writes the raw capture. Every frame also
    writes the camera info and, when it carries them, its stream statistics.
    """

    def __init__(self, path: str | os.PathLike[str], *, depth_encoding: str = "32FC1",
                 compression: str = "zstd", model: PinholeModel | None = None,
                 chunk_size: int = 1 << 20) -> None:
        mcap_writer = module("record", "mcap.writer")
        CompressionType = mcap_writer.CompressionType

        if depth_encoding not in DEPTH_ENCODINGS:
            raise ValueError(f"depth encoding must be one of {', '.join(DEPTH_ENCODINGS)}, "
                             f"not {depth_encoding!r}")
        kinds = {"zstd": CompressionType.ZSTD, "lz4": CompressionType.LZ4,
                 "none": CompressionType.NONE}
        if compression not in kinds:
            raise ValueError(f"compression must be one of {', '.join(COMPRESSIONS)}, "
                             f"not {compression!r}")
        self.path = os.fspath(path)
        self.depth_encoding = depth_encoding
        self.model = model
        self.frames = 0
        self._file = open(self.path, "wb")
        try:
            self._writer = mcap_writer.Writer(self._file, chunk_size=chunk_size,
                                              compression=kinds[compression])
            self._writer.start(profile="ros2", library="kelvora")
            self._schemas = {name: self._writer.register_schema(name, "ros2msg", text.encode())
                             for name, text in _SCHEMAS.items()}
        except BaseException:
            self._file.close()
            raise
        self._channels: dict[str, int] = {}
        self._closed = False

    def _put(self, topic: str, schema: str, data: bytes, log_time: int) -> None:
        channel = self._channels.get(topic)
        if channel is None:
            channel = self._writer.register_channel(topic, "cdr", self._schemas[schema])
            self._channels[topic] = channel
        self._writer.add_message(channel, log_time=log_time, data=data, publish_time=log_time)

    def _check_model(self, shape: Any) -> None:
        # A calibration of another camera or mode would be silently wrong:
        # nothing is written under it.
        if shape is not None and self.model is not None and \
                (self.model.height, self.model.width) != tuple(shape):
            raise CalibrationMismatch(f"the calibration is for {self.model.width} x "
                             f"{self.model.height} images; the stream gives "
                             f"{shape[1]} x {shape[0]}")

    def write(self, frame: Any) -> None:
        if self._closed:
            raise ValueError("the take is closed")
        log_time = int(frame.timestamp_ms) * 1_000_000
        raw = getattr(frame, "raw", None)
        depth = getattr(frame, "depth", None)
        if raw is not None:
            raw = np.asarray(raw, np.int16)
            shape = depth_shape_of_raw(raw.shape)
            self._check_model(shape)
            self._put(TOPIC_RAW, _IMAGE, messages.image(raw, "16SC1", log_time, FRAME_ID),
                      log_time)
        elif depth is not None:
            shape = np.shape(depth)
            self._check_model(shape)
            self._put(TOPIC_DEPTH, _IMAGE,
                      messages.depth_image(depth, self.depth_encoding, log_time, FRAME_ID),
                      log_time)
            for topic, name in ((TOPIC_AMPLITUDE, "amplitude"), (TOPIC_CONFIDENCE, "confidence")):
                plane = getattr(frame, name, None)
                if plane is not None:
                    self._put(topic, _IMAGE, messages.image(np.asarray(plane, np.float32), "32FC1",
                                                            log_time, FRAME_ID), log_time)
        else:
            raise ValueError("a frame needs a depth or a raw plane")
        if shape is not None:
            if self.model is None:
                self.model = PinholeModel.from_fov(shape[1], shape[0])
            self._put(TOPIC_CAMERA_INFO, _CAMERA_INFO,
                      messages.camera_info(self.model, log_time, FRAME_ID), log_time)
        stats = getattr(frame, "stats", None)
        if stats is not None:
            self._put(TOPIC_STATS, _DIAGNOSTIC_STATUS, stats_message(stats), log_time)
        self.frames += 1

    def size(self) -> int:
        """Bytes in the file so far."""
        return self._file.tell()

    def close(self) -> None:
        if self._closed:
            return
        self._closed = True
        try:
            self._writer.finish()
        finally:
            self._file.close()

    def abandon(self) -> None:
        """Closes the file without writing the summary (after a failed
        write, where finishing would fail again); a closed take is left as
        it is."""
        if self._closed:
            return
        self._closed = True
        try:
            self._file.close()
        except OSError:
            pass

    def __enter__(self) -> TakeWriter:
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()


def stats_message(stats: object) -> bytes:
    """The CDR of the stream statistics as a diagnostic_msgs/msg/DiagnosticStatus."""
    return messages.diagnostic_status(0, "kelvora stream", "", "kelvora", stats_items(stats))


def metres_to_mm(image: np.ndarray) -> np.ndarray:
    """32FC1 depth (metres, NaN for none) back to the camera's millimetres."""
    mm = np.asarray(image, dtype=np.float32) * np.float32(1000.0)
    finite: np.ndarray = np.where(np.isfinite(mm), mm, np.float32(0.0))
    return finite.astype(np.float32)


class CalibrationMismatch(ValueError):
    """The take's calibration is for another image size than its frames'."""


def depth_shape_of_raw(raw_shape: tuple[int, ...]) -> tuple[int, int] | None:
    """The depth image size that a raw capture of this size gives: 240 x 720
    (four phase frames) gives 240 x 180; the 640 x 480 sensor's captures hold
    5 (one frequency) or 10 (two) blocks of height + 1 rows."""
    rows, width = raw_shape
    if (rows, width) == (720, 240):
        return (180, 240)
    for blocks in (5, 10):
        if rows % blocks == 0 and rows // blocks - 1 == (480 if width == 640 else 240):
            return (rows // blocks - 1, width)
    return None


__all__ = ["TakeWriter", "depth_image", "stats_items", "stats_message", "metres_to_mm",
           "depth_shape_of_raw", "DEPTH_ENCODINGS", "COMPRESSIONS"]
