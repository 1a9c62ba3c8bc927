"""Clients of `kelvora serve` that misbehave on purpose, on plain sockets:
one that sends half a handshake, and one that subscribes to every channel
and then never reads. Used by the serve tests and bench/serve_memory.py."""

import base64
import json
import os
import re
import socket
import struct
import subprocess
import sys
import time

SUBPROTOCOL = "foxglove.sdk.v1"


def start_serve(board, *args, env=None):
    """A `kelvora serve --port 0` process on the virtual ``board`` and its port."""
    env = dict(env or os.environ, KELVORA_VIRTUAL_CAMERA=board)
    proc = subprocess.Popen([sys.executable, "-m", "kelvora", "serve", "--port", "0", *args],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    match = re.match(r"serving on ws://[^:]+:(\d+)", line)
    if not match:
        proc.kill()
        raise AssertionError(f"serve did not start: {line!r} {proc.communicate()[1]}")
    return proc, int(match.group(1))


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def half_open(port):
    """A connection that sends half an HTTP request and then nothing."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=5)
    sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n")
    return sock


def _read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def _read_message(sock):
    """(opcode, payload) of the next WebSocket frame (unmasked, from a server)."""
    head = _read_exact(sock, 2)
    opcode, length = head[0] & 0x0F, head[1] & 0x7F
    if length == 126:
        length = struct.unpack(">H", _read_exact(sock, 2))[0]
    elif length == 127:
        length = struct.unpack(">Q", _read_exact(sock, 8))[0]
    return opcode, _read_exact(sock, length)


def _send_text(sock, text):
    payload, mask = text.encode(), os.urandom(4)
    n = len(payload)
    head = bytes([0x81]) + (bytes([0x80 | n]) if n < 126 else
                            bytes([0x80 | 126]) + struct.pack(">H", n))
    sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))


def subscriber(port, receive_buffer=64 * 1024, timeout=10.0):
    """A client that shakes hands, subscribes to every channel advertised
    and returns its socket; it reads nothing more unless its owner does."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.settimeout(timeout)
    sock.connect(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                  f"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: {SUBPROTOCOL}\r\n"
                  "\r\n").encode())
    response = b""
    while b"\r\n\r\n" not in response:
        response += _read_exact(sock, 1)
    if b" 101 " not in response.split(b"\r\n")[0]:
        raise ConnectionError(response.split(b"\r\n")[0].decode())
    channels = {}
    deadline = time.monotonic() + timeout
    while len(channels) < 3 and time.monotonic() < deadline:
        opcode, payload = _read_message(sock)
        if opcode == 1:
            message = json.loads(payload)
            if message.get("op") == "advertise":
                channels.update({c["topic"]: c["id"] for c in message["channels"]})
    _send_text(sock, json.dumps({"op": "subscribe", "subscriptions": [
        {"id": n, "channelId": cid} for n, cid in enumerate(channels.values(), start=1)]}))
    return sock


def count_data(sock, seconds):
    """Message-data frames read from a subscriber in ``seconds``."""
    count, end = 0, time.monotonic() + seconds
    sock.settimeout(1.0)
    while time.monotonic() < end:
        opcode, payload = _read_message(sock)
        if opcode == 2 and payload[:1] == b"\x01":
            count += 1
    return count
