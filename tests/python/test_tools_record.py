"""kelvora record: MCAP takes with ROS 2 messages, read back by an
independent reader (mcap's record reader and rosbags' CDR decoder), closed
properly on Ctrl-C, and replayed through the library bit for bit."""

import os
import signal
import subprocess
import sys
import time
from types import SimpleNamespace

import numpy as np
import pytest

pytest.importorskip("click")
mcap_reader = pytest.importorskip("mcap.reader")
typesys = pytest.importorskip("rosbags.typesys")

from click.testing import CliRunner  # noqa: E402

import kelvora  # noqa: E402
from kelvora.cli import main  # noqa: E402
from kelvora.mcap_io import TakeWriter  # noqa: E402

pytestmark = pytest.mark.tools

STORE = typesys.get_typestore(typesys.Stores.ROS2_HUMBLE)


def read_take(path):
    """{topic: [(log_time, schema name, encoding, decoded message)]} and the summary."""
    with open(path, "rb") as f:
        reader = mcap_reader.make_reader(f)
        summary = reader.get_summary()
        topics = {}
        for schema, channel, message in reader.iter_messages():
            topics.setdefault(channel.topic, []).append(
                (message.log_time, schema.name, channel.message_encoding,
                 STORE.deserialize_cdr(message.data, schema.name)))
    return topics, summary


def frames_of(board, output, count, monkeypatch):
    monkeypatch.setenv("KELVORA_VIRTUAL_CAMERA", board)
    got = []
    with kelvora.Camera() as cam:
        for frame in cam.frames(output):
            got.append(frame)
            if len(got) == count:
                break
    return got


def record(args, tmp_path):
    result = CliRunner().invoke(main, ["record", "--quiet", *args], catch_exceptions=False)
    assert result.exit_code == 0, result.output
    return result


@pytest.mark.parametrize("encoding", ["32FC1", "16UC1"])
def test_depth_take_holds_ros2_images_camera_info_and_stamps(tmp_path, encoding):
    take = tmp_path / "take.mcap"
    record(["--virtual", "raspberry-pi-5,depth=1500", "-o", str(take), "--duration", "0.5",
            "--depth-encoding", encoding], tmp_path)
    topics, summary = read_take(take)
    assert summary is not None, "the file was closed with its summary"
    assert set(topics) == {"/kelvora/depth", "/kelvora/amplitude", "/kelvora/confidence",
                           "/kelvora/camera_info", "/kelvora/stats"}
    n = len(topics["/kelvora/depth"])
    assert n >= 5 and all(len(v) == n for v in topics.values())
    times = [t for t, *_ in topics["/kelvora/depth"]]
    assert times == sorted(times) and len(set(times)) == n
    # About 30 frames a second, on the camera's monotonic clock.
    assert 25e6 < np.median(np.diff(times)) < 40e6
    for log_time, schema, msg_encoding, msg in topics["/kelvora/depth"]:
        assert (schema, msg_encoding, msg.encoding) == ("sensor_msgs/msg/Image", "cdr", encoding)
        assert msg.header.stamp.sec * 10**9 + msg.header.stamp.nanosec == log_time
        assert (msg.width, msg.height, msg.is_bigendian) == (240, 180, 0)
        dtype = np.float32 if encoding == "32FC1" else np.uint16
        assert msg.step == 240 * np.dtype(dtype).itemsize
        depth = np.frombuffer(msg.data.tobytes(), dtype=dtype).reshape(180, 240)
        expected = 1.5 if encoding == "32FC1" else 1500
        assert abs(float(np.median(depth)) - expected) < 0.01 * expected
    _, schema, _, info = topics["/kelvora/camera_info"][0]
    assert schema == "sensor_msgs/msg/CameraInfo"
    assert (info.width, info.height, info.distortion_model) == (240, 180, "plumb_bob")
    fx = 120 / np.tan(np.radians(35))
    np.testing.assert_allclose(info.k, [fx, 0, 120, 0, fx, 90, 0, 0, 1], rtol=1e-9)
    # The stream statistics of each frame, as the camera counted them.
    delivered = []
    for _, schema, _, stats in topics["/kelvora/stats"]:
        assert schema == "diagnostic_msgs/msg/DiagnosticStatus"
        values = {kv.key: kv.value for kv in stats.values}
        delivered.append(int(values["captures_delivered"]))
        assert values["captures_dropped"] == "0"
    assert delivered == sorted(delivered) and delivered[-1] > delivered[0]
    _, _, _, amp = topics["/kelvora/amplitude"][0]
    assert amp.encoding == "32FC1"
    assert float(np.frombuffer(amp.data.tobytes(), np.float32).max()) > 0


def test_writer_stores_the_frames_values_and_statistics(tmp_path):
    depth = np.array([[1500.0, 0.0], [np.nan, 70000.0]], np.float32)
    plane = np.array([[1, 2], [3, 4]], np.float32)
    frame = SimpleNamespace(depth=depth, amplitude=plane, confidence=plane * 2,
                            timestamp_ms=12345, sequence=0,
                            stats={"frames_dropped": 3, "frames_delivered": 10})
    for encoding, want in (("32FC1", [1.5, np.nan, np.nan, 70.0]), ("16UC1", [1500, 0, 0, 0])):
        path = tmp_path / f"{encoding}.mcap"
        with TakeWriter(path, depth_encoding=encoding, compression="none") as take:
            take.write(frame)
        topics, _ = read_take(path)
        msg = topics["/kelvora/depth"][0][3]
        dtype = np.float32 if encoding == "32FC1" else np.uint16
        np.testing.assert_array_equal(np.frombuffer(msg.data.tobytes(), dtype), want)
        conf = topics["/kelvora/confidence"][0][3]
        np.testing.assert_array_equal(np.frombuffer(conf.data.tobytes(), np.float32),
                                      [2, 4, 6, 8])
        log_time, schema, _, stats = topics["/kelvora/stats"][0]
        assert log_time == 12345 * 10**6
        assert schema == "diagnostic_msgs/msg/DiagnosticStatus"
        assert {kv.key: kv.value for kv in stats.values} == {"frames_delivered": "10",
                                                             "frames_dropped": "3"}
    with pytest.raises(ValueError, match="depth encoding"):
        TakeWriter(tmp_path / "x.mcap", depth_encoding="8UC1")


def test_messages_are_the_bytes_an_independent_ros2_encoder_writes():
    # The library's serialisers (which the recorder and the ROS 2 publisher
    # share) against mcap_ros2's encoder built from the message definitions.
    serialize_dynamic = pytest.importorskip("mcap_ros2._dynamic").serialize_dynamic

    from kelvora import _ros_messages as messages
    from kelvora.geometry import PinholeModel
    from kelvora.mcap_io import (
        CAMERA_INFO_MSGDEF,
        DIAGNOSTIC_STATUS_MSGDEF,
        IMAGE_MSGDEF,
        depth_image,
    )

    def encoder(name, msgdef):
        return serialize_dynamic(name, msgdef)[name]

    image = encoder("sensor_msgs/msg/Image", IMAGE_MSGDEF)
    stamp_ns = 1_700_000_123_456_789_012
    header = {"stamp": {"sec": stamp_ns // 10**9, "nanosec": stamp_ns % 10**9},
              "frame_id": "cam_optical"}

    def image_dict(a, encoding):
        return {"header": header, "height": a.shape[0], "width": a.shape[1],
                "encoding": encoding, "is_bigendian": 0, "step": a.shape[1] * a.itemsize,
                "data": a.tobytes()}

    depth = np.array([[1500.0, 0.0, 2.5], [np.nan, 70000.0, 3.5]], np.float32)
    for encoding in ("32FC1", "16UC1"):
        assert messages.depth_image(depth, encoding, stamp_ns, "cam_optical") == \
            image(image_dict(depth_image(depth, encoding), encoding))
    raw = np.arange(-6, 6, dtype=np.int16).reshape(3, 4)
    assert messages.image(raw, "16SC1", stamp_ns, "cam_optical") == image(image_dict(raw, "16SC1"))

    model = PinholeModel(5, 3, 4.5, 4.25, 2.5, 1.5, "plumb_bob", (0.1, 0.0, 0.0, 0.0, 0.2))
    info = {"header": header, "height": 3, "width": 5, "distortion_model": "plumb_bob",
            "d": list(model.distortion), "k": model.k,
            "r": [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0], "p": model.p,
            "binning_x": 0, "binning_y": 0,
            "roi": {"x_offset": 0, "y_offset": 0, "height": 0, "width": 0, "do_rectify": False}}
    assert messages.camera_info(model, stamp_ns, "cam_optical") == \
        encoder("sensor_msgs/msg/CameraInfo", CAMERA_INFO_MSGDEF)(info)

    values = [("a", "1"), ("key with spaces", "")]
    status = {"level": 2, "name": "n", "message": "gone", "hardware_id": "csi:0",
              "values": [{"key": k, "value": v} for k, v in values]}
    assert messages.diagnostic_status(2, "n", "gone", "csi:0", values) == \
        encoder("diagnostic_msgs/msg/DiagnosticStatus", DIAGNOSTIC_STATUS_MSGDEF)(status)


def test_raw_take_replays_through_the_library_bit_for_bit(tmp_path, monkeypatch):
    # Noise makes every capture different; the take is recorded on one board
    # and replayed on another, whose layout and transport differ.
    take = tmp_path / "raw.mcap"
    record(["--virtual", "raspberry-pi-5,noise=20", "--raw", "-o", str(take),
            "--duration", "0.5"], tmp_path)
    topics, _ = read_take(take)
    recorded = []
    for _, schema, _, msg in topics["/kelvora/raw"]:
        assert (schema, msg.encoding, msg.width, msg.height) == ("sensor_msgs/msg/Image",
                                                                 "16SC1", 240, 720)
        recorded.append(np.frombuffer(msg.data.tobytes(), np.int16).reshape(720, 240))
    assert len(recorded) >= 5
    assert not np.array_equal(recorded[0], recorded[1]), "noisy captures differ"

    replayed = frames_of(f"jetson,replay={take}", "raw", 4, monkeypatch)
    index = [next(i for i, r in enumerate(recorded) if np.array_equal(r, f.raw))
             for f in replayed]
    assert all(b == (a + 1) % len(recorded) for a, b in zip(index, index[1:])), index
    # The recorded pace: the take's intervals, within the 1 ms of the stamps.
    for a, b, fa, fb in zip(index, index[1:], replayed, replayed[1:]):
        want = (topics["/kelvora/raw"][b][0] - topics["/kelvora/raw"][a][0]) / 1e6
        assert abs((fb.timestamp_ms - fa.timestamp_ms) - want) <= 1.0

    # Depth of a still scene, live and replayed on another board, bit for bit.
    still = tmp_path / "still.mcap"
    record(["--virtual", "radxa-rock", "--raw", "-o", str(still), "--duration", "0.3"], tmp_path)
    live = frames_of("radxa-rock", "depth", 1, monkeypatch)[0]
    again = frames_of(f"raspberry-pi,replay={still}", "depth", 2, monkeypatch)
    for frame in again:
        assert np.array_equal(frame.depth, live.depth)
        assert np.array_equal(frame.amplitude, live.amplitude)


def test_a_640_x_480_take_from_a_jetson_replays_on_another_board(tmp_path, monkeypatch):
    # The Jetson's raw plane holds the words shifted left by 4; replayed on a
    # board without the shift they arrive as the sensor's 12-bit words.
    take = tmp_path / "vga.mcap"
    record(["--virtual", "jetson,sensor=vga", "--raw", "-o", str(take), "--duration", "1"],
           tmp_path)
    topics, _ = read_take(take)
    _, _, _, msg = topics["/kelvora/raw"][0]
    recorded = np.frombuffer(msg.data.tobytes(), np.uint16).reshape(msg.height, msg.width)
    assert (msg.width, msg.height) == (640, 4810) and np.any(recorded > 4095)
    replayed = frames_of(f"raspberry-pi,replay={take}", "raw", 1, monkeypatch)[0]
    np.testing.assert_array_equal(replayed.raw.view(np.uint16), recorded >> 4)
    live = frames_of("jetson,sensor=vga", "depth", 1, monkeypatch)[0]
    again = frames_of(f"raspberry-pi-5,replay={take}", "depth", 1, monkeypatch)[0]
    assert np.array_equal(again.depth, live.depth)


def test_ctrl_c_closes_the_take_properly(tmp_path):
    take = tmp_path / "take.mcap"
    env = dict(os.environ, KELVORA_VIRTUAL_CAMERA="jetson")
    proc = subprocess.Popen([sys.executable, "-m", "kelvora", "record", "-o", str(take)],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and (not take.exists() or take.stat().st_size < 2e6):
            time.sleep(0.1)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=20)
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    assert "Traceback" not in err
    topics, summary = read_take(take)
    assert summary is not None and summary.statistics.message_count > 0
    assert f"{len(topics['/kelvora/depth'])} frames" in out


def test_refusals_are_one_line(tmp_path):
    runner = CliRunner()
    result = runner.invoke(main, ["record", "--virtual", "pc", "-o", str(tmp_path / "t.mcap")])
    assert result.exit_code == 1
    assert result.output.startswith("error: cannot open the camera on CSI index 0")
    assert result.output.count("\n") == 1
