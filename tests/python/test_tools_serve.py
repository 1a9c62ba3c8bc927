"""kelvora serve: a WebSocket client on localhost, speaking the Foxglove
protocol itself, receives depth images and camera calibration with their
schemas, and decodes them with protobuf from the schemas the server sent;
clients that never finish a handshake or never read neither keep serve
from stopping nor grow its memory past a bound."""

import base64
import json
import os
import signal
import struct
import subprocess
import sys
import time

import numpy as np
import pytest

import slow_client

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


# Memory a client that subscribes and never reads may cost serve, at most
# (docs/tools.md): the backlog of two frames, the gate's quarter MB, and slack.
SLOW_CLIENT_MB = {"raspberry-pi-5": 4, "raspberry-pi,sensor=vga": 25}


@pytest.mark.parametrize("how", ["duration", "SIGINT", "SIGTERM"])
def test_serve_stops_at_once_whatever_the_clients_do(how):
    args = ["--duration", "2"] if how == "duration" else []
    proc, port = slow_client.start_serve("raspberry-pi-5", *args)
    clients = []
    try:
        clients = [slow_client.half_open(port), slow_client.subscriber(port),
                   slow_client.subscriber(port)]
        if how != "duration":
            proc.send_signal(getattr(signal, how))
        # Ends within a second of its stop; 5 s here leaves room for a loaded machine.
        out, err = proc.communicate(timeout=5 + (2 if how == "duration" else 0))
    finally:
        proc.kill()
        for sock in clients:
            sock.close()
    assert proc.returncode == 0, err
    assert out.startswith("served "), out


@pytest.mark.parametrize("board", list(SLOW_CLIENT_MB))
def test_ten_clients_that_never_read_cost_a_bounded_memory(board):
    proc, port = slow_client.start_serve(board, "--max-clients", "11")
    try:
        time.sleep(1.0)
        alone = slow_client.rss_mb(proc.pid)
        slow = [slow_client.subscriber(port) for _ in range(10)]
        good = slow_client.subscriber(port, receive_buffer=1 << 20)
        # Three messages a frame: a good client beside them still gets frames
        # (bench/serve_memory.py gives its rate: the camera's full 30 a second).
        assert slow_client.count_data(good, 3.0) >= 3 * 5
        grown = slow_client.rss_mb(proc.pid) - alone
        for sock in slow + [good]:
            sock.close()
    finally:
        proc.terminate()
        proc.wait(timeout=10)
    assert grown < 10 * SLOW_CLIENT_MB[board], f"{grown:.0f} MB for ten slow clients"


def test_a_client_past_the_limit_is_refused_until_one_leaves():
    proc, port = slow_client.start_serve("raspberry-pi-5", "--max-clients", "2")
    try:
        first, second = slow_client.subscriber(port), slow_client.subscriber(port)
        with pytest.raises(ConnectionError, match="503 Service Unavailable"):
            slow_client.subscriber(port)
        first.close()
        time.sleep(0.5)
        slow_client.subscriber(port).close()
        second.close()
    finally:
        proc.terminate()
        _, err = proc.communicate(timeout=10)
    assert "refused 1 client(s) over the limit of 2" in err
