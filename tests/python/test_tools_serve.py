"""kelvora serve: a WebSocket client on localhost, speaking the Foxglove
protocol itself, receives depth images and camera calibration with their
schemas, and decodes them with protobuf from the schemas the server sent."""

import base64
import json
import os
import struct
import subprocess
import sys
import time

import numpy as np
import pytest

pytest.importorskip("foxglove")
pytest.importorskip("click")
client = pytest.importorskip("websockets.sync.client")
descriptor_pb2 = pytest.importorskip("google.protobuf.descriptor_pb2")
from google.protobuf import descriptor_pool, message_factory  # noqa: E402

pytestmark = pytest.mark.tools

# The protocol foxglove-sdk serves (the successor of foxglove.websocket.v1).
SUBPROTOCOL = "foxglove.sdk.v1"


def message_class(channel):
    files = descriptor_pb2.FileDescriptorSet.FromString(base64.b64decode(channel["schema"]))
    pool = descriptor_pool.DescriptorPool()
    for f in files.file:
        pool.Add(f)
    return message_factory.GetMessageClass(pool.FindMessageTypeByName(channel["schemaName"]))


@pytest.fixture
def server():
    env = dict(os.environ, KELVORA_VIRTUAL_CAMERA="raspberry-pi-5,depth=1500")
    proc = subprocess.Popen([sys.executable, "-m", "kelvora", "serve", "--port", "0",
                             "--duration", "20"], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    try:
        assert line.startswith("serving on ws://127.0.0.1:"), line + proc.stderr.read()
        yield line.split()[2]
    finally:
        proc.terminate()
        proc.wait(timeout=20)


def test_a_client_receives_depth_and_calibration_with_their_schemas(server):
    with client.connect(server, subprotocols=[SUBPROTOCOL], open_timeout=10) as ws:
        channels = {}
        deadline = time.monotonic() + 10
        while len(channels) < 3 and time.monotonic() < deadline:
            msg = json.loads(ws.recv(timeout=10))
            if msg["op"] == "advertise":
                channels.update({c["topic"]: c for c in msg["channels"]})
        assert {t: (c["encoding"], c["schemaName"]) for t, c in channels.items()} == {
            "/kelvora/depth": ("protobuf", "foxglove.RawImage"),
            "/kelvora/amplitude": ("protobuf", "foxglove.RawImage"),
            "/kelvora/camera_info": ("protobuf", "foxglove.CameraCalibration"),
        }
        by_sub = {n: c for n, c in enumerate(channels.values(), start=1)}
        ws.send(json.dumps({"op": "subscribe", "subscriptions": [
            {"id": n, "channelId": c["id"]} for n, c in by_sub.items()]}))
        got = {}
        while len(got) < 3 and time.monotonic() < deadline + 10:
            data = ws.recv(timeout=10)
            if isinstance(data, str):
                continue
            assert data[0] == 0x01  # message data
            sub, log_time = struct.unpack_from("<IQ", data, 1)
            channel = by_sub[sub]
            got[channel["topic"]] = (log_time, message_class(channel).FromString(data[13:]))
    _, depth = got["/kelvora/depth"]
    assert (depth.width, depth.height, depth.encoding, depth.step) == (240, 180, "32FC1", 960)
    metres = np.frombuffer(depth.data, np.float32)
    assert metres.size == 240 * 180 and abs(float(np.median(metres)) - 1.5) < 0.015
    assert depth.frame_id == "kelvora_optical_frame"
    _, cal = got["/kelvora/camera_info"]
    fx = 120 / np.tan(np.radians(35))
    np.testing.assert_allclose(list(cal.K), [fx, 0, 120, 0, fx, 90, 0, 0, 1], rtol=1e-9)
    assert (cal.width, cal.height, cal.distortion_model) == (240, 180, "plumb_bob")
