"""Live streaming to the Foxglove viewer over foxglove-sdk's WebSocket
server: depth (32FC1, metres) and amplitude (32FC1) as foxglove.RawImage,
the pinhole model as foxglove.CameraCalibration, all in the frame
``kelvora_optical_frame``, stamped with the capture time.

Clients reach the server through a gate (``ClientGate``) that listens on the
public address and relays each connection to the server on a private
loopback port. The gate bounds the clients (one past the limit is refused
with HTTP 503), gives a connection that has not finished its handshake a
few seconds, holds at most a quarter MB for a client that does not read, and
at a stop closes every connection at once, so the server's own stop never
waits on a client. The server keeps a backlog of a few frames per client and
drops the oldest for one that falls behind: a viewer wants the newest frame,
and a good client beside slow ones keeps the full rate."""

from __future__ import annotations

import errno
import selectors
import socket
import sys
import threading
import time
from types import ModuleType
from typing import TYPE_CHECKING, Any

import numpy as np

from .extras import module
from .geometry import PinholeModel
from .mcap_io import FRAME_ID, depth_image

if TYPE_CHECKING:
    from .camera import Camera
    from .frame import Frame

TOPIC_DEPTH = "/kelvora/depth"
TOPIC_AMPLITUDE = "/kelvora/amplitude"
TOPIC_CALIBRATION = "/kelvora/camera_info"


def _foxglove() -> tuple[ModuleType, ModuleType, ModuleType]:
    foxglove = module("serve", "foxglove")
    from foxglove import channels, messages
    return foxglove, channels, messages


class FoxgloveStream:
    """The three channels, and the messages of one frame on them."""

    def __init__(self, model: PinholeModel | None = None) -> None:
        _, channels, self._m = _foxglove()
        self.depth = channels.RawImageChannel(TOPIC_DEPTH)
        self.amplitude = channels.RawImageChannel(TOPIC_AMPLITUDE)
        self.calibration = channels.CameraCalibrationChannel(TOPIC_CALIBRATION)
        self.model = model

    def _stamp(self, timestamp_ms: int) -> Any:
        ns = int(timestamp_ms) * 1_000_000
        return self._m.Timestamp(ns // 1_000_000_000, ns % 1_000_000_000)

    def _image(self, plane: np.ndarray, timestamp_ms: int) -> Any:
        a = np.ascontiguousarray(plane, dtype=np.float32)
        return self._m.RawImage(timestamp=self._stamp(timestamp_ms), frame_id=FRAME_ID,
                                width=a.shape[1], height=a.shape[0], encoding="32FC1",
                                step=a.shape[1] * 4, data=a.tobytes())

    def log(self, frame: Frame) -> None:
        if frame.depth is None or frame.amplitude is None:
            raise ValueError(f"a {frame.output} frame has no depth to serve")
        ts = int(frame.timestamp_ms)
        log_time = ts * 1_000_000
        shape = np.shape(frame.depth)
        if self.model is None or (self.model.height, self.model.width) != shape:
            self.model = PinholeModel.from_fov(shape[1], shape[0])
        m = self.model
        self.calibration.log(self._m.CameraCalibration(
            timestamp=self._stamp(ts), frame_id=FRAME_ID, width=m.width, height=m.height,
            distortion_model=m.distortion_model, D=list(m.distortion), K=m.k,
            R=[1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0], P=m.p), log_time=log_time)
        self.depth.log(self._image(depth_image(frame.depth, "32FC1"), ts), log_time=log_time)
        self.amplitude.log(self._image(frame.amplitude, ts), log_time=log_time)



#: Clients served at once, and frames kept per client that falls behind.
DEFAULT_MAX_CLIENTS = 8
DEFAULT_BACKLOG_FRAMES = 2
#: Messages a frame sends: camera info, depth, amplitude.
MESSAGES_PER_FRAME = 3
#: Seconds a new connection has to finish its WebSocket handshake.
HANDSHAKE_S = 5.0
#: Bytes the gate holds for one client, each way, before it stops reading.
_HOLD = 256 * 1024
_CHUNK = 64 * 1024
_REFUSAL = (b"HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n"
            b"Content-Type: text/plain\r\nContent-Length: 17\r\n\r\ntoo many clients\n")


class ServeError(RuntimeError):
    """The server cannot listen where it was asked to."""


def listen(host: str, port: int) -> socket.socket:
    """A listening socket on ``host``:``port``; ServeError says why not."""
    try:
        infos = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)
    except socket.gaierror as e:
        raise ServeError(f"cannot listen on {host}: {e.strerror}") from None
    family, kind, proto, _, address = infos[0]
    sock = socket.socket(family, kind, proto)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(address)
        sock.listen(16)
    except OSError as e:
        sock.close()
        if e.errno == errno.EADDRINUSE:
            raise ServeError(f"port {port} on {host} is in use (another kelvora serve?); "
                             "choose another with --port") from None
        raise ServeError(f"cannot listen on {host} port {port}: {e.strerror}") from None
    sock.setblocking(False)
    return sock


class _Link:
    """One client and its connection to the server behind the gate; each
    side's socket with the bytes waiting to be sent to it."""

    def __init__(self, client: socket.socket, upstream: socket.socket) -> None:
        self.client, self.upstream = client, upstream
        self.pending = {client: bytearray(), upstream: bytearray()}
        self.peer = {client: upstream, upstream: client}
        self.watched: dict[socket.socket, int] = {}
        self.deadline: float | None = time.monotonic() + HANDSHAKE_S


class ClientGate:
    """Relays clients from ``listener`` to the server on 127.0.0.1:``target``
    in a thread of its own (see the module)."""

    def __init__(self, listener: socket.socket, target: int, max_clients: int) -> None:
        self.listener, self.target, self.max_clients = listener, target, max_clients
        self.port: int = listener.getsockname()[1]
        self.refused = 0
        self._links: list[_Link] = []
        self._selector = selectors.DefaultSelector()
        self._wake_r, self._wake_w = socket.socketpair()
        self._wake_r.setblocking(False)
        self._stopping = False
        self._selector.register(listener, selectors.EVENT_READ, None)
        self._selector.register(self._wake_r, selectors.EVENT_READ, None)
        self._thread = threading.Thread(target=self._run, name="kelvora serve gate", daemon=True)
        self._thread.start()

    @property
    def clients(self) -> int:
        return len(self._links)

    def stop(self, timeout: float = 1.0) -> None:
        """Closes the listener and every connection; returns within
        ``timeout`` seconds."""
        self._stopping = True
        try:
            self._wake_w.send(b"x")
        except OSError:
            pass
        self._thread.join(timeout)

    # -- the gate's thread

    def _run(self) -> None:
        try:
            while not self._stopping:
                for key, mask in self._selector.select(timeout=0.5):
                    if key.fileobj is self.listener:
                        self._accept()
                    elif key.fileobj is self._wake_r:
                        self._wake_r.recv(64)
                    else:
                        self._serve(key.data, key.fileobj, mask)  # type: ignore[arg-type]
                now = time.monotonic()
                for link in [k for k in self._links if k.deadline is not None and now > k.deadline]:
                    self._drop(link)
        finally:
            for link in list(self._links):
                self._drop(link)
            self._selector.close()
            self.listener.close()
            self._wake_r.close()
            self._wake_w.close()

    def _accept(self) -> None:
        while True:
            try:
                client, _ = self.listener.accept()
            except (BlockingIOError, InterruptedError):
                return
            except OSError:  # out of descriptors, or a connection reset at once
                return
            if len(self._links) >= self.max_clients:
                self.refused += 1
                try:
                    client.setblocking(False)
                    client.send(_REFUSAL)
                except OSError:
                    pass
                client.close()
                continue
            try:
                upstream = socket.create_connection(("127.0.0.1", self.target), timeout=1.0)
            except OSError:
                client.close()
                continue
            for sock in (client, upstream):
                sock.setblocking(False)
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            link = _Link(client, upstream)
            self._links.append(link)
            self._watch(link)

    def _watch(self, link: _Link) -> None:
        """Reads a side while the bytes held for its peer are under the
        bound; writes a side while bytes wait for it."""
        for sock in (link.client, link.upstream):
            want = 0
            if len(link.pending[link.peer[sock]]) < _HOLD:
                want |= selectors.EVENT_READ
            if link.pending[sock]:
                want |= selectors.EVENT_WRITE
            have = link.watched.get(sock, 0)
            if want == have:
                continue
            if not have:
                self._selector.register(sock, want, link)
            elif not want:
                self._selector.unregister(sock)
            else:
                self._selector.modify(sock, want, link)
            link.watched[sock] = want

    def _serve(self, link: _Link, sock: socket.socket, mask: int) -> None:
        try:
            if mask & selectors.EVENT_READ:
                data = sock.recv(_CHUNK)
                if not data:
                    self._drop(link)
                    return
                if sock is link.upstream:
                    link.deadline = None  # the server answered: the handshake is done
                link.pending[link.peer[sock]] += data
            if mask & selectors.EVENT_WRITE and link.pending[sock]:
                sent = sock.send(link.pending[sock])
                del link.pending[sock][:sent]
        except (BlockingIOError, InterruptedError):
            pass
        except OSError:
            self._drop(link)
            return
        self._watch(link)

    def _drop(self, link: _Link) -> None:
        if link not in self._links:
            return
        self._links.remove(link)
        for sock in (link.client, link.upstream):
            if link.watched.get(sock):
                self._selector.unregister(sock)
            sock.close()


def _stop_within(stop: Any, seconds: float) -> None:
    """Calls ``stop()`` and waits for it at most ``seconds``."""
    done = threading.Thread(target=stop, name="kelvora serve stop", daemon=True)
    done.start()
    done.join(seconds)


def serve_camera(cam: Camera, *, host: str = "127.0.0.1", port: int = 8765,
                 duration: float | None = None, name: str = "kelvora",
                 model: PinholeModel | None = None, timeout: int = 3000,
                 max_clients: int = DEFAULT_MAX_CLIENTS,
                 backlog_frames: int = DEFAULT_BACKLOG_FRAMES,
                 listener: socket.socket | None = None) -> int:
    """Serves ``cam``'s depth stream until ``duration`` passes or a stop
    (Ctrl-C, SIGTERM) is requested; returns the frames served. ``listener``
    is a listening socket made beforehand with ``listen()`` (else one on
    ``host``:``port`` is made)."""
    from .stopping import StopRequest, frames_until_stopped

    foxglove, _, _ = _foxglove()
    listener = listener if listener is not None else listen(host, port)
    gate = None
    server = None
    served = 0
    try:
        server = foxglove.start_server(name=name, host="127.0.0.1", port=0,
                                       message_backlog_size=backlog_frames * MESSAGES_PER_FRAME)
        gate = ClientGate(listener, server.port, max_clients)
        stream = FoxgloveStream(model)
        print(f"serving on ws://{host}:{gate.port} (open it in Foxglove); Ctrl-C ends",
              flush=True)
        until = None if duration is None else time.monotonic() + duration
        with StopRequest() as stop:
            for frame in frames_until_stopped(cam, stop, "depth", latest=True, timeout=timeout,
                                              until=until):
                stream.log(frame)
                served += 1
    finally:
        if gate is not None:
            gate.stop()
        else:
            listener.close()
        if server is not None:
            _stop_within(server.stop, 1.0)
        if gate is not None and gate.refused:
            print(f"refused {gate.refused} client(s) over the limit of {max_clients}",
                  file=sys.stderr)
    return served
