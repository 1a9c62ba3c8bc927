"""kelvora ros2 without DDS on the wire: its refusals, the steps a frame
goes through before it is published, and the stamps it gets."""

import sys
import time
from types import SimpleNamespace

import numpy as np
import pytest

pytest.importorskip("click")
pytestmark = pytest.mark.tools

from click.testing import CliRunner  # noqa: E402

from kelvora import ros2  # noqa: E402
from kelvora.choice import CameraChoice  # noqa: E402
from kelvora.cli import main  # noqa: E402


def run_ros2(*args):
    return CliRunner().invoke(main, ["ros2", "--virtual", "jetson", "--quiet", "--duration", "1",
                                     *args])


def test_refusals_are_one_line(monkeypatch):
    result = run_ros2("--namespace", "/1cam")
    if "needs cyclonedds" not in result.output:  # a library built without the publisher
        assert result.exit_code == 1
        assert "namespace '/1cam': a name in a namespace does not start with a digit" in \
            result.output
    monkeypatch.setitem(sys.modules, "kelvora._dds", None)
    result = run_ros2()
    assert result.exit_code == 1
    assert ("error: kelvora ros2 needs cyclonedds: pip install 'kelvora-depth-camera[ros2]' "
            "(in a clone: pip install '.[ros2]')") in result.output
    assert "apt install cyclonedds-dev" in result.output


def test_the_duration_ends_the_command_while_the_camera_stays_away():
    # Reconnection is on by default; the camera leaves for good after three
    # measurements, and the command still ends at --duration.
    started = time.monotonic()
    result = run_ros2("--virtual", "jetson,unplug=3")
    if "needs cyclonedds" in result.output:
        pytest.skip("a library built without the publisher")
    assert result.exit_code == 0, result.output
    assert time.monotonic() - started < 3.0
    assert result.output.startswith("published "), result.output


def test_the_command_says_when_the_camera_is_back():
    # The camera's "gone" and retries reach the terminal as warnings; its
    # return must too, or the last word there is a failed attempt.
    result = CliRunner().invoke(main, ["ros2", "--virtual", "jetson,unplug=3,replug=300",
                                       "--quiet", "--duration", "2"])
    if "needs cyclonedds" in result.output:  # a library built without the publisher
        pytest.skip("no DDS publisher in this build")
    assert result.exit_code == 0, result.output
    assert "camera back on csi:1" in result.output


def test_a_filter_reaches_the_camera_and_is_refused_on_raw(monkeypatch):
    result = run_ros2("--raw", "--filter", "default")
    assert result.exit_code == 1
    assert "--filter works on depth frames: leave out --raw" in result.output
    assert run_ros2("--filter", "median").exit_code == 2
    chains = []
    real_open = CameraChoice.open

    def open_and_keep(self, output, filters=None):
        cam = real_open(self, output, filters)
        chains.append(cam.filters)
        return cam

    monkeypatch.setattr(CameraChoice, "open", open_and_keep)
    result = run_ros2("--filter", "default")
    if "needs cyclonedds" in result.output:  # a library built without the publisher
        pytest.skip("no DDS publisher in this build")
    assert result.exit_code == 0, result.output
    assert chains and chains[0] is not None


START_MS = 0


@pytest.fixture(autouse=True)
def camera_clock(monkeypatch):
    monkeypatch.setattr(sys.modules[__name__], "START_MS", int(time.monotonic() * 1000))


class FakePublisher:
    frames_published = 0
    subscribers = 1

    def __init__(self):
        self.depth = []
        self.diagnostics = []

    def publish_depth(self, depth, amplitude, confidence, stamp_ns):
        self.depth.append((np.array(depth), stamp_ns))
        self.frames_published += 1
        return True

    def publish_diagnostics(self, statuses, stamp_ns):
        self.diagnostics.append(statuses)
        return True

    def topic_name(self, topic):
        return "/kelvora/" + topic


def frame(ms, depth=1000.0):
    """A frame stamped `ms` after the test began on the camera's (monotonic) clock."""
    plane = np.full((2, 3), depth, np.float32)
    return SimpleNamespace(sequence=ms, timestamp_ms=ms + START_MS, depth=plane,
                           amplitude=plane, confidence=plane, raw=None,
                           stats={"captures_delivered": 1})


def test_steps_change_or_drop_frames_before_they_are_published():
    publisher = FakePublisher()

    def halve(f):
        return SimpleNamespace(**{**vars(f), "depth": f.depth / 2})

    def drop_odd(f):
        return None if f.sequence % 2 else f

    bridge = ros2.Bridge(publisher, hardware_id="csi:0", steps=[drop_odd, halve])
    assert [bridge.publish(frame(ms)) for ms in (10, 11, 12)] == [True, False, True]
    assert [float(d.max()) for d, _ in publisher.depth] == [500.0, 500.0]
    # ROS time, spaced as the camera's stamps.
    (_, first), (_, second) = publisher.depth
    assert second - first == 2_000_000
    assert abs(first - time.time_ns()) < 5e9


def test_a_cameras_own_clock_is_mapped_at_its_first_frame():
    clock = ros2.StampClock()
    first = clock.stamp_ns(5_000)  # 5 s into a USB camera's own clock
    assert abs(first - time.time_ns()) < 1e9
    assert clock.stamp_ns(5_033) - first == 33_000_000


def test_leaving_and_coming_back_is_said_at_once():
    publisher = FakePublisher()
    bridge = ros2.Bridge(publisher, hardware_id="csi:0")
    bridge.publish(frame(1000))
    bridge.connection("gone", 1, "camera csi:0 is gone; reconnecting")
    assert "is gone" in bridge.progress_line(1.0)
    bridge.connection("back", 0, "camera back on csi:1 after 0.6 s")
    bridge.publish(frame(5))
    (level, name, text, hardware_id, values), = publisher.diagnostics[0]
    assert (level, hardware_id, text) == (1, "csi:0", "camera csi:0 is gone; reconnecting")
    assert publisher.diagnostics[1][0][0] == 0
    assert dict(publisher.diagnostics[1][0][4])["events"] == "gone, back"
    for _ in range(50):  # a long absence: its status stays short
        bridge.connection("retry", 1, "camera csi:0 is gone; attempt failed, retrying")
    assert dict(publisher.diagnostics[-1][0][4])["events"] == ", ".join(["retry"] * 10)
    assert abs(publisher.depth[1][1] - time.time_ns()) < 5e9
