"""A ROS 2 subscriber written against the DDS standard types only (PyPI's
Cyclone DDS binding), which keeps every sample's CDR bytes as they came
and decodes them with rosbags' ROS 2 message decoder."""


import time
from dataclasses import dataclass

from cyclonedds.builtin import BuiltinDataReader, BuiltinTopicDcpsPublication
from cyclonedds.core import Policy, Qos
from cyclonedds.domain import DomainParticipant
from cyclonedds.idl import IdlStruct
from cyclonedds.idl.types import array, byte, float64, int32, sequence, uint32
from cyclonedds.sub import DataReader
from cyclonedds.topic import Topic
from rosbags.typesys import Stores, get_typestore

STORE = get_typestore(Stores.ROS2_HUMBLE)


class Cdr(bytes):
    """A sample's bytes (the reader adds its sample_info)."""


def _raw_bytes(cls):
    """Samples of `cls` stay as their CDR bytes, for an independent decoder."""
    def deserialize(kind, data, has_header=True, use_version_2=None):
        return Cdr(data)
    cls.deserialize = classmethod(deserialize)
    return cls


# ROS 2's types as DDS names them; uint8 fields are octets (byte), as ROS 2
# maps them.
@dataclass
class Time(IdlStruct, typename="builtin_interfaces::msg::dds_::Time_"):
    sec: int32
    nanosec: uint32


@dataclass
class Header(IdlStruct, typename="std_msgs::msg::dds_::Header_"):
    stamp: Time
    frame_id: str


@_raw_bytes
@dataclass
class Image(IdlStruct, typename="sensor_msgs::msg::dds_::Image_"):
    header: Header
    height: uint32
    width: uint32
    encoding: str
    is_bigendian: byte
    step: uint32
    data: sequence[byte]


@dataclass
class RegionOfInterest(IdlStruct, typename="sensor_msgs::msg::dds_::RegionOfInterest_"):
    x_offset: uint32
    y_offset: uint32
    height: uint32
    width: uint32
    do_rectify: bool


@_raw_bytes
@dataclass
class CameraInfo(IdlStruct, typename="sensor_msgs::msg::dds_::CameraInfo_"):
    header: Header
    height: uint32
    width: uint32
    distortion_model: str
    d: sequence[float64]
    k: array[float64, 9]
    r: array[float64, 9]
    p: array[float64, 12]
    binning_x: uint32
    binning_y: uint32
    roi: RegionOfInterest


@dataclass
class PointField(IdlStruct, typename="sensor_msgs::msg::dds_::PointField_"):
    name: str
    offset: uint32
    datatype: byte
    count: uint32


@_raw_bytes
@dataclass
class PointCloud2(IdlStruct, typename="sensor_msgs::msg::dds_::PointCloud2_"):
    header: Header
    height: uint32
    width: uint32
    fields: sequence[PointField]
    is_bigendian: bool
    point_step: uint32
    row_step: uint32
    data: sequence[byte]
    is_dense: bool


@dataclass
class KeyValue(IdlStruct, typename="diagnostic_msgs::msg::dds_::KeyValue_"):
    key: str
    value: str


@dataclass
class DiagnosticStatus(IdlStruct, typename="diagnostic_msgs::msg::dds_::DiagnosticStatus_"):
    level: byte
    name: str
    message: str
    hardware_id: str
    values: sequence[KeyValue]


@_raw_bytes
@dataclass
class DiagnosticArray(IdlStruct,
                      typename="diagnostic_msgs::msg::dds_::DiagnosticArray_"):
    header: Header
    status: sequence[DiagnosticStatus]


ROS_TYPES = {Image: "sensor_msgs/msg/Image", CameraInfo: "sensor_msgs/msg/CameraInfo",
             PointCloud2: "sensor_msgs/msg/PointCloud2",
             DiagnosticArray: "diagnostic_msgs/msg/DiagnosticArray"}

SENSOR_QOS = Qos(Policy.Reliability.BestEffort, Policy.History.KeepLast(5))
RELIABLE_QOS = Qos(Policy.Reliability.Reliable(1_000_000_000), Policy.History.KeepLast(10))


class Subscriber:
    """Readers of ROS 2 topics; each sample kept as (arrival ns, bytes)."""

    def __init__(self, domain):
        self.participant = DomainParticipant(domain)
        self.readers = {}
        self.samples = {}

    def subscribe(self, topic: str, kind: type, reliable: bool = False) -> None:
        qos = RELIABLE_QOS if reliable else SENSOR_QOS
        dds_topic = Topic(self.participant, "rt" + topic, kind, qos=qos)
        self.readers[topic] = (kind, DataReader(self.participant, dds_topic, qos=qos))
        self.samples[topic] = []

    def poll(self) -> None:
        for topic, (_, reader) in self.readers.items():
            for data in reader.take(N=20):
                if isinstance(data, bytes):
                    self.samples[topic].append((time.time_ns(), data))

    def wait(self, done, timeout: float = 15.0) -> bool:
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            self.poll()
            if done(self):
                return True
            time.sleep(0.005)
        return done(self)

    def decoded(self, topic: str) -> list:
        kind = self.readers[topic][0]
        return [STORE.deserialize_cdr(data, ROS_TYPES[kind]) for _, data in self.samples[topic]]

    def publications(self) -> dict[str, str]:
        """Topic name -> type name of every writer discovered."""
        reader = BuiltinDataReader(self.participant, BuiltinTopicDcpsPublication)
        return {s.topic_name: s.type_name for s in reader.take(N=200)}
