"""What the ``list`` and ``info`` subcommands report: the machine's board,
its video nodes and camera modules, the SDKs the library finds, and an open
camera's sizes and controls."""

from __future__ import annotations

import ctypes
import glob
import os
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    import KelvoraDepthCamera as K

    from .camera import Camera, Connect
    from .cli import CameraChoice

_DT_MODEL = "/sys/firmware/devicetree/base/model"
#: The closed SDKs the library loads at run time, and what each one is for.
SDKS = (("libkelvora_evk_sdk", "USB cameras"), ("libsi4c", "640 x 480 depth"))


def _read(path: str) -> str | None:
    try:
        with open(path, "rb") as f:
            return f.read(256).split(b"\0")[0].decode("utf-8", "replace").strip()
    except OSError:
        return None


def virtual_board(choice: CameraChoice) -> str | None:
    """The virtual board's name when the virtual camera is chosen."""
    return choice.virtual.split(",")[0].strip() if choice.virtual else None


def board_model(choice: CameraChoice) -> str:
    if choice.virtual:
        return f"virtual {virtual_board(choice)} ({choice.virtual})"
    return _read(_DT_MODEL) or "no device-tree model (not a single-board computer)"


def sdk_status(virtual: bool) -> list[tuple[str, str, bool, str]]:
    """(library, purpose, found, where) for each SDK, looked up as the
    library looks it up: the stand-ins beside it for the virtual camera,
    the dynamic loader's path otherwise."""
    found: list[tuple[str, str, bool, str]] = []
    for name, purpose in SDKS:
        if virtual:
            import KelvoraDepthCamera

            # Beside libkelvora.so: the wheel's private folder, or a build
            # tree's lib/ that holds the module too.
            here = os.path.dirname(KelvoraDepthCamera.__file__)
            paths = [os.path.join(here, lib, "kelvora-virtual", name + ".so")
                     for lib in ("KelvoraDepthCamera.libs", "")]
            path = next((p for p in paths if os.path.exists(p)), paths[0])
            found.append((name, purpose, os.path.exists(path), path))
            continue
        try:
            ctypes.CDLL(name + ".so")
            found.append((name, purpose, True, name + ".so"))
        except OSError as e:
            found.append((name, purpose, False, str(e)))
    return found


def video_nodes() -> list[tuple[str, str]]:
    """(node, sysfs name) of every video node of the real machine."""
    nodes = []
    for path in sorted(glob.glob("/sys/class/video4linux/video*"),
                       key=lambda p: int("".join(c for c in p.rsplit("video", 1)[1] if c.isdigit())
                                         or 0)):
        name = os.path.basename(path)
        nodes.append((f"/dev/{name}", _read(os.path.join(path, "name")) or "?"))
    return nodes


def sensor_subdevices() -> list[tuple[str, str]]:
    return [(f"/dev/{os.path.basename(p)}", _read(os.path.join(p, "name")) or "?")
            for p in sorted(glob.glob("/sys/class/video4linux/v4l-subdev*"))
            if "quadrinet" in (_read(os.path.join(p, "name")) or "")]


def _try_open(connect: Connect, index: int) -> tuple[K.KelvoraInfo | None, str]:
    """(KelvoraInfo or None, error text) of the camera at connect/index."""
    import kelvora

    cam = kelvora.Camera(connect, index)
    try:
        cam.open()
        return camera_info(cam), ""
    except kelvora.CameraError as e:
        return None, str(e)
    finally:
        cam.close()


def camera_info(cam: Camera) -> K.KelvoraInfo:
    """The open camera's KelvoraInfo."""
    info = cam.info
    return info() if callable(info) else info


def _size(info: K.KelvoraInfo) -> str:
    return f"{info.width} x {info.height}, {str(info.device_type).split('.')[-1]}"


def list_cameras(choice: CameraChoice) -> list[str]:
    lines = [f"board: {board_model(choice)}"]
    if choice.virtual:
        info, why = _try_open(choice.connect, choice.index)
        where = f"{choice.connect.upper()} index {choice.index}"
        lines.append(f"{where}: /dev/video{choice.index}, {_size(info)}" if info else
                     f"{where}: no camera ({why})")
        return lines
    modules = sensor_subdevices()
    for node, name in video_nodes():
        module = "kelvora" in name or "quadrinet" in name
        tag = "camera module" if module else ("media graph with a camera module" if modules
                                              else "no camera module seen")
        lines.append(f"{node}: {name} ({tag})")
    for sub, name in modules:
        lines.append(f"{sub}: {name} (sensor sub-device)")
    if any(found for name, _, found, _ in sdk_status(False) if name == "libkelvora_evk_sdk"):
        info, why = _try_open("usb", 0)
        lines.append(f"USB index 0: {_size(info)}" if info else f"USB index 0: no camera ({why})")
    else:
        lines.append("USB: the USB SDK libkelvora_evk_sdk is not installed")
    return lines


def describe_camera(choice: CameraChoice, cam: Camera) -> list[str]:
    import KelvoraDepthCamera as K

    info = camera_info(cam)
    lines = [f"board: {board_model(choice)}",
             f"camera: {choice.describe()}, {str(info.connect).split('.')[-1]}",
             f"node: /dev/video{choice.index}" if choice.connect == "csi" else
             f"USB device: {choice.index}",
             f"sensor: {_size(info)}, {info.bit_width}-bit samples, {info.bpp} bytes each",
             "controls:"]
    for name, control in K.TOFControl.__members__.items():
        if name in ("CONFIG_DIR_EXT", "FMT_WIDTH", "FMT_HEIGHT"):
            continue
        lines.append(f"  {name.lower()}: {cam.get_control(control)}")
    lines.append("SDKs:")
    for name, purpose, found, where in sdk_status(bool(choice.virtual)):
        lines.append(f"  {name} ({purpose}): {'found, ' + where if found else 'not found'}")
    return lines
