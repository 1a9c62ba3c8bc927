"""Waiting for a frame frees the interpreter: other threads run, Ctrl-C ends
the wait, and stop, close, start or dropping the camera from another thread
while one waits is safe."""

import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import KelvoraDepthCamera as K
from conftest import KNOWN_SCENE

pytestmark = pytest.mark.sanitize


def run_child(source, timeout=120, board=KNOWN_SCENE):
    """Runs a scenario that could hang in a process of its own."""
    env = dict(os.environ, KELVORA_VIRTUAL_CAMERA=board)
    module_dir = os.environ.get("KELVORA_MODULE_DIR")
    if module_dir:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_dir, env.get("PYTHONPATH")]))
    try:
        return subprocess.run([sys.executable, "-c", textwrap.dedent(source)], env=env,
                              capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as hung:
        pytest.fail(f"the scenario hung: {hung.stdout!r} {hung.stderr!r}")


def ticks_per_second(seconds, busy=None):
    """How often a Python thread that ticks every millisecond ticks in
    `seconds`, while `busy` runs in this thread (or while this thread
    sleeps)."""
    count = 0
    stop = threading.Event()

    def tick():
        nonlocal count
        while not stop.is_set():
            count += 1
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    t0 = time.monotonic()
    if busy is None:
        time.sleep(seconds)
    else:
        busy(t0 + seconds)
    elapsed = time.monotonic() - t0
    stop.set()
    ticker.join()
    return count / elapsed


def test_other_threads_keep_running_while_frames_are_awaited(streaming):
    camera = streaming(K.TOFOutput.DEPTH)  # 30 frames/s

    def wait_for_frames(until):
        while time.monotonic() < until:
            frame = camera.requestFrame(-1)
            camera.releaseFrame(frame)

    alone = ticks_per_second(0.5)
    waiting = ticks_per_second(1.0, wait_for_frames)
    alone = (alone + ticks_per_second(0.5)) / 2
    ratio = waiting / alone
    print(f"ticks/s: {alone:.0f} alone, {waiting:.0f} while frames are awaited ({ratio:.0%})")
    # With the lock held through each wait the ticker ran about once per
    # frame: a few per cent of its rate.
    assert ratio > 0.5, f"{ratio:.0%} of its rate"


def test_ctrl_c_ends_an_endless_wait_on_a_stopped_stream():
    result = run_child("""
        import os, signal, threading, time
        import KelvoraDepthCamera as K
        # A process started in the background (as the test command starts
        # its stages) inherits SIGINT ignored; a terminal's Python has this.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        cam = K.KelvoraCamera()
        assert cam.open(K.TOFConnect.CSI, 0) == 0 and cam.start(K.TOFOutput.DEPTH) == 0
        cam.stop()
        while cam.requestFrame(0) is not None:
            pass
        sent = []
        def interrupt():
            time.sleep(0.2)
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=interrupt).start()
        try:
            cam.requestFrame(-1)  # nothing will ever come
        except KeyboardInterrupt:
            print(f"interrupted after {(time.monotonic() - sent[0]) * 1000:.1f} ms")
        cam.close()
    """, timeout=30)
    assert result.returncode == 0, result.stderr
    assert "interrupted after" in result.stdout, result.stdout
    print(result.stdout.strip())
    latency_ms = float(result.stdout.split()[2])
    assert latency_ms < 1000, result.stdout  # slices of 50 ms: far below this


@pytest.mark.parametrize("ending", ["stop", "close", "start"])
def test_ending_the_stream_from_another_thread_wakes_the_wait(ending):
    rounds = 40
    result = run_child(f"""
        import threading, time
        import KelvoraDepthCamera as K
        slowest = 0.0
        for _ in range({rounds}):
            cam = K.KelvoraCamera()
            assert cam.open(K.TOFConnect.CSI, 0) == 0 and cam.start(K.TOFOutput.DEPTH) == 0
            held = [cam.requestFrame(2000) for _ in range(3)]  # no buffer left
            assert all(h is not None for h in held)
            if "{ending}" == "start":
                cam.stop()
            ended = []
            def end():
                time.sleep(0.05)
                ended.append(time.monotonic())
                if "{ending}" == "start":
                    assert cam.start(K.TOFOutput.RAW) == 0
                else:
                    getattr(cam, "{ending}")()
            ender = threading.Thread(target=end)
            ender.start()
            got = cam.requestFrame(-1)
            woke = time.monotonic()
            ender.join()
            assert got is None, got
            slowest = max(slowest, woke - ended[0])
            for h in held:  # released, or refused when the new stream freed them
                cam.releaseFrame(h)
            if "{ending}" == "start":
                cam.stop()
            cam.close()
        print(f"slowest wake {{slowest * 1000:.1f}} ms")
    """)
    assert result.returncode == 0, result.stderr
    print(ending, result.stdout.strip())


def test_dropping_the_camera_while_another_thread_waits(monkeypatch):
    monkeypatch.setenv("KELVORA_VIRTUAL_CAMERA", KNOWN_SCENE)
    for _ in range(20):
        cams = [K.KelvoraCamera()]
        assert cams[0].open(K.TOFConnect.CSI, 0) == K.TOFErrorCode.KelvoraSuccess
        assert cams[0].start(K.TOFOutput.DEPTH) == K.TOFErrorCode.KelvoraSuccess
        held = [cams[0].requestFrame(2000) for _ in range(3)]
        results = []
        waiter = threading.Thread(target=lambda cam=cams[0], results=results:
                                  results.append(cam.requestFrame(200)))
        waiter.start()
        time.sleep(0.02)
        cams.clear()  # the waiting call holds the last reference now
        waiter.join(10)
        assert not waiter.is_alive() and results == [None]
        # The camera went with the waiter's reference: its frames are stale.
        with pytest.raises(RuntimeError, match="no longer valid"):
            held[0].getDepthData()


def test_calls_that_block_let_other_threads_run(monkeypatch):
    """Stop and close of a 640 x 480 camera take hundreds of milliseconds
    (the depth SDK winds down); a thread ticking every millisecond keeps
    ticking meanwhile."""
    monkeypatch.setenv("KELVORA_VIRTUAL_CAMERA", "raspberry-pi-5,sensor=vga")
    camera = K.KelvoraCamera()
    assert camera.open(K.TOFConnect.CSI, 0) == K.TOFErrorCode.KelvoraSuccess
    assert camera.start(K.TOFOutput.DEPTH) == K.TOFErrorCode.KelvoraSuccess
    frame = camera.requestFrame(3000)
    assert frame is not None
    camera.releaseFrame(frame)
    assert camera.stop() == K.TOFErrorCode.KelvoraSuccess
    took = {}

    def close(until):
        t0 = time.monotonic()
        assert camera.close() == K.TOFErrorCode.KelvoraSuccess
        took["close"] = time.monotonic() - t0

    rate = ticks_per_second(0, close)
    ticks = rate * took["close"]
    print(f"close took {took['close'] * 1000:.0f} ms, {ticks:.0f} ticks meanwhile")
    # A call that holds the lock lets the ticker tick once or twice at most;
    # ticking at a twentieth of its pace is enough here.
    assert ticks >= max(3.0, took["close"] * 1000 / 20), (took, rate)
