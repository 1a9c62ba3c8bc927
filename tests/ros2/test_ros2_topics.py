"""kelvora ros2 seen from another process on 127.0.0.1: ROS 2's topic and
type names, the camera's rate, depth and points of the virtual scene
decoded by rosbags, two cameras under two namespaces, and the recorder's
bytes for the same frame."""

from __future__ import annotations

import itertools
import math
import os
import subprocess
import sys
import time

import numpy as np

from kelvora import _ros_messages
from kelvora.mcap_io import FRAME_ID
from ros2_subscriber import CameraInfo, DiagnosticArray, Image, PointCloud2, Subscriber

DEPTH_MM = 1500  # every pixel of the virtual camera sees this radial distance


_MACHINES = itertools.count()


def kelvora_ros2(*args: str) -> subprocess.Popen:
    """`kelvora ros2` in a process of its own, its virtual camera on a virtual
    machine of its own, so no camera finds another's node busy."""
    env = dict(os.environ, KELVORA_VIRTUAL_MACHINE=f"ros2-{os.getpid()}-{next(_MACHINES)}")
    return subprocess.Popen([sys.executable, "-m", "kelvora", "ros2", "--quiet", *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


def finish(proc: subprocess.Popen) -> str:
    out, err = proc.communicate(timeout=30)
    assert proc.returncode == 0, err
    return out


def test_two_cameras_reach_a_ros2_subscriber_at_the_cameras_rate(dds_domain):
    sub = Subscriber(dds_domain)
    for topic, kind in (("/kelvora/depth", Image), ("/kelvora/camera_info", CameraInfo),
                        ("/kelvora/points", PointCloud2), ("/rear/depth", Image)):
        sub.subscribe(topic, kind)
    sub.subscribe("/diagnostics", DiagnosticArray, reliable=True)
    front = kelvora_ros2("--virtual", f"raspberry-pi-5,depth={DEPTH_MM}", "--points",
                         "--duration", "4")
    rear = kelvora_ros2("--virtual", "jetson", "--namespace", "/rear", "--depth-encoding",
                        "16UC1", "--duration", "4")
    try:
        assert sub.wait(lambda s: len(s.samples["/kelvora/depth"]) >= 30
                        and len(s.samples["/rear/depth"]) >= 10
                        and s.samples["/kelvora/points"] and s.samples["/diagnostics"]), \
            {t: len(v) for t, v in sub.samples.items()}
        names = sub.publications()
        sub.wait(lambda s: front.poll() is not None, timeout=10)
    finally:
        outputs = [finish(front), finish(rear)]
    assert "published" in outputs[0]

    # ROS 2's names on the wire, as discovery reports the writers.
    assert names["rt/kelvora/depth"] == "sensor_msgs::msg::dds_::Image_"
    assert names["rt/kelvora/camera_info"] == "sensor_msgs::msg::dds_::CameraInfo_"
    assert names["rt/kelvora/points"] == "sensor_msgs::msg::dds_::PointCloud2_"
    assert names["rt/diagnostics"] == "diagnostic_msgs::msg::dds_::DiagnosticArray_"
    assert "rt/rear/amplitude" in names and "rt/rear/points" not in names

    depth = sub.decoded("/kelvora/depth")
    stamps = np.array([m.header.stamp.sec * 1e9 + m.header.stamp.nanosec for m in depth])
    # 30 frames a second on the camera's clock, stamped in ROS time.
    assert 28e6 < np.median(np.diff(stamps)) < 38e6
    assert abs(stamps[-1] - time.time_ns()) < 10e9
    arrivals = np.array([t for t, _ in sub.samples["/kelvora/depth"]])
    rate = (len(arrivals) - 1) / ((arrivals[-1] - arrivals[0]) / 1e9)
    latency_ms = np.median(arrivals - stamps) / 1e6
    print(f"\nfigure: depth 240 x 180 over DDS: {rate:.1f} frames/s received, "
          f"stamp to subscriber {latency_ms:.2f} ms (median)")
    assert rate > 15  # 30 on an idle machine; a loaded one delays the subscriber's polls
    m = depth[-1]
    assert (m.header.frame_id, m.encoding, m.width, m.height, m.step) == \
        (FRAME_ID, "32FC1", 240, 180, 960)
    metres = np.frombuffer(m.data.tobytes(), np.float32)
    assert abs(float(np.median(metres)) - DEPTH_MM / 1000) < 0.01

    info = sub.decoded("/kelvora/camera_info")[-1]
    fx = 120 / math.tan(math.radians(35))
    np.testing.assert_allclose(info.k, [fx, 0, 120, 0, fx, 90, 0, 0, 1], rtol=1e-9)

    cloud = sub.decoded("/kelvora/points")[-1]
    assert [f.name for f in cloud.fields] == ["x", "y", "z"] and cloud.point_step == 12
    xyz = np.frombuffer(cloud.data.tobytes(), np.float32).reshape(-1, 3)
    assert xyz.shape == (240 * 180, 3)
    distances = np.linalg.norm(xyz, axis=1)
    assert abs(float(np.median(distances)) - DEPTH_MM / 1000) < 0.01
    assert float(xyz[:, 2].min()) > 0  # all in front of the camera

    rear = sub.decoded("/rear/depth")[-1]
    assert rear.encoding == "16UC1"
    assert np.median(np.frombuffer(rear.data.tobytes(), np.uint16)) > 500

    statuses = [s for a in sub.decoded("/diagnostics") for s in a.status]
    front_status = [s for s in statuses if "virtual raspberry-pi-5" in s.hardware_id]
    assert front_status and front_status[-1].level == 0
    keys = {kv.key: kv.value for kv in front_status[-1].values}
    assert int(keys["frames_published"]) > 0 and "captures_delivered" in keys


def unpadded(sample: bytes) -> bytes:
    """A sample's message as a ROS 2 reader takes it: DDS pads samples to a
    multiple of 4 bytes and says how many it added in the low two bits of the
    encapsulation options."""
    padding = sample[3] & 3
    return sample[:3] + bytes([sample[3] & ~3]) + sample[4:len(sample) - padding]


def test_a_frame_published_is_the_bytes_the_recorder_writes(dds_domain, tmp_path):
    # Another process records one frame and publishes it with the recorder's
    # stamp (the binding here and the publisher's DDS library must not share
    # a process).
    take = tmp_path / "take.mcap"
    sub = Subscriber(dds_domain)
    for name in ("depth", "amplitude", "confidence"):
        sub.subscribe(f"/same/{name}", Image)
    sub.subscribe("/same/camera_info", CameraInfo)
    env = dict(os.environ, KELVORA_VIRTUAL_CAMERA="raspberry-pi-5,noise=20",
               KELVORA_VIRTUAL_MACHINE=f"ros2-{os.getpid()}-same")
    publisher = subprocess.Popen(
        [sys.executable, os.path.join(os.path.dirname(__file__), "publish_recorded_frame.py"),
         str(take), "/same", str(dds_domain)], env=env, stderr=subprocess.PIPE, text=True)
    try:
        assert sub.wait(lambda s: all(s.samples.values())), publisher.stderr
    finally:
        _, err = publisher.communicate(timeout=30)
    assert publisher.returncode == 0, err
    from mcap.reader import make_reader
    with open(take, "rb") as f:
        recorded = {ch.topic: msg.data for _, ch, msg in make_reader(f).iter_messages()}
    for name in ("depth", "amplitude", "confidence", "camera_info"):
        sent, kept = unpadded(sub.samples[f"/same/{name}"][0][1]), recorded[f"/kelvora/{name}"]
        at = next((i for i, (a, b) in enumerate(zip(sent, kept)) if a != b), None)
        assert sent == kept, f"{name}: {len(sent)} and {len(kept)} bytes, first difference at {at}"
    # What both wrote is the frame's depth in metres, not just equal bytes.
    sent = np.frombuffer(sub.decoded("/same/depth")[0].data.tobytes(), np.float32)
    assert abs(float(np.nanmedian(sent)) - 1.2) < 1.0 and np.isfinite(sent).mean() > 0.9


def test_points_are_the_geometry_modules_deprojection():
    from rosbags.typesys import Stores, get_typestore

    from kelvora.geometry import PinholeModel

    model = PinholeModel.from_fov(24, 18)
    rng = np.random.default_rng(5)
    depth = rng.uniform(300, 4000, (18, 24)).astype(np.float32)
    depth[3, 4], depth[7, 7] = 0, np.nan
    msg = get_typestore(Stores.ROS2_HUMBLE).deserialize_cdr(
        _ros_messages.point_cloud(depth, model, 0, FRAME_ID), "sensor_msgs/msg/PointCloud2")
    got = np.frombuffer(msg.data.tobytes(), np.float32).reshape(18, 24, 3)
    np.testing.assert_array_equal(got, model.deproject(depth))


def test_publishing_resumes_after_an_unplug_and_diagnostics_say_so(dds_domain):
    sub = Subscriber(dds_domain)
    sub.subscribe("/plug/depth", Image)
    sub.subscribe("/diagnostics", DiagnosticArray, reliable=True)
    proc = kelvora_ros2("--virtual", "raspberry-pi-5,unplug=20,replug=500", "--namespace", "/plug",
                        "--duration", "4")
    try:
        sub.wait(lambda s: proc.poll() is not None, timeout=15)
    finally:
        finish(proc)
    samples = zip(sub.samples["/diagnostics"], sub.decoded("/diagnostics"))
    statuses = [(t, s) for (t, _), a in samples for s in a.status
                if "raspberry-pi-5" in s.hardware_id]
    messages = [s.message for _, s in statuses]
    gone = next(i for i, (_, s) in enumerate(statuses) if s.level == 1)
    back = next(i for i, (_, s) in enumerate(statuses) if i > gone and s.level == 0)
    assert "is gone; reconnecting" in statuses[gone][1].message, messages
    assert "camera back on csi:1" in statuses[back][1].message, messages
    # Back within the back-off after the device's return, and depth again.
    assert (statuses[back][0] - statuses[gone][0]) / 1e9 < 0.5 + 1.0
    arrivals = [t for t, _ in sub.samples["/plug/depth"]]
    assert sum(t > statuses[back][0] for t in arrivals) >= 20
