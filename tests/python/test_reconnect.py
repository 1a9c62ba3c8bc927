"""Reconnection after an unplug: the virtual camera leaves after a
measurement and comes back under the next node; the stream goes on, the
program hears of it, and a camera that stays away ends the read with
DeviceGoneError."""

import threading
import time

import pytest

import kelvora

# Reconnection runs across the capture thread and the caller's: also under
# AddressSanitizer.
pytestmark = pytest.mark.sanitize


def test_stream_goes_on_through_an_unplug_on_the_next_node(monkeypatch):
    monkeypatch.setenv("KELVORA_VIRTUAL_CAMERA", "raspberry-pi-5,unplug=5,replug=400")
    events = []
    with kelvora.Camera() as cam:
        bus_path = cam.device.getBusPath()
        cam.reconnect = kelvora.Reconnect(
            on_event=lambda event, level, text: events.append((event, level, text)))
        stamps = []
        started = time.monotonic()
        for frame in cam.frames(copy=False):
            stamps.append(frame.timestamp_ms)
            if len(stamps) == 15:
                break
        took = time.monotonic() - started
        assert cam.index == 1 and cam.device.getBusPath() == bus_path
    kinds = [e for e, _, _ in events]
    assert kinds[0] == "gone" and kinds[-1] == "back" and set(kinds[1:-1]) <= {"retry"}
    assert events[0][1] == 1 and events[-1][1] == 0
    assert "csi:0" in events[0][2] and "csi:1" in events[-1][2]
    # Back within the documented pauses (0.1, 0.2, 0.4, ... s) after the
    # device returns, not at a read's time-out.
    assert took < 0.4 + 0.25 + 0.8 + 15 / 30 + 1.0
    assert stamps == sorted(stamps)


def test_a_camera_that_stays_away_raises_camera_gone(monkeypatch):
    monkeypatch.setenv("KELVORA_VIRTUAL_CAMERA", "jetson,unplug=3")
    with kelvora.Camera() as cam:
        cam.reconnect = kelvora.Reconnect(give_up_s=0.5)
        with pytest.raises(kelvora.DeviceGoneError, match="did not come back"):
            for _ in cam.frames():
                pass
        assert not cam.is_open


def test_close_from_another_thread_ends_a_reconnection(monkeypatch):
    monkeypatch.setenv("KELVORA_VIRTUAL_CAMERA", "jetson,unplug=3")
    cam = kelvora.Camera()
    cam.open()
    gone = threading.Event()
    cam.reconnect = kelvora.Reconnect(first_delay_s=5.0,
                                      on_event=lambda event, *_: gone.set())
    closer = threading.Thread(target=lambda: (gone.wait(10), cam.close()))
    closer.start()
    started = time.monotonic()
    frames = list(cam.frames())  # ends when the camera is closed
    closer.join()
    assert len(frames) >= 1 and time.monotonic() - started < 4.0
    assert not cam.is_open


def test_a_stop_ends_a_reconnection_within_its_check(monkeypatch):
    # The camera stays away; the policy's stop (a program's signal or
    # duration) ends the pause that waits for it, as close() does.
    monkeypatch.setenv("KELVORA_VIRTUAL_CAMERA", "jetson,unplug=3")
    gone_at = []
    with kelvora.Camera() as cam:
        cam.reconnect = kelvora.Reconnect(
            first_delay_s=5.0, on_event=lambda event, *_: gone_at.append(time.monotonic()),
            stop=lambda: bool(gone_at) and time.monotonic() - gone_at[0] >= 0.3)
        frames = list(cam.frames())  # ends when stop() turns true
        ended = time.monotonic()
    assert len(frames) >= 1 and gone_at
    assert 0.3 <= ended - gone_at[0] < 0.8, ended - gone_at[0]
    assert not cam.is_open


def test_a_usb_camera_is_opened_again_at_its_index(monkeypatch):
    monkeypatch.setenv("KELVORA_VIRTUAL_CAMERA", "pc,unplug=4,replug=600")
    events = []
    with kelvora.Camera("usb") as cam:
        cam.reconnect = kelvora.Reconnect(on_event=lambda event, *_: events.append(event))
        frames = 0
        for _ in cam.frames():
            frames += 1
            if frames == 12:
                break
    assert events[0] == "gone" and events[-1] == "back"
