"""What the ``list`` and ``info`` subcommands report: the machine's board,
its video nodes and camera modules and the SDKs, as the library sees them
through its system seam (so the virtual board of ``--virtual`` shows exactly
as a real one), and an open camera's sizes and controls."""

from __future__ import annotations

from typing import TYPE_CHECKING

import KelvoraDepthCamera as K

from . import _diagnostics

if TYPE_CHECKING:
    from .camera import Camera, Connect
    from .choice import CameraChoice


def board_model(choice: CameraChoice, listing: K.SystemListing) -> str:
    model = listing.board_model or "no device-tree model (not a single-board computer)"
    return f"{model} (virtual {choice.virtual})" if choice.virtual else model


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
    """The board, its video nodes and sensor sub-devices, then the chosen CSI
    camera and the first USB camera, each opened as a program opens it."""
    listing = K.listSystem()
    lines = [f"board: {board_model(choice, listing)}"]
    sensors = [sub for sub in listing.subdevices if sub.camera_module]
    for node in listing.video_nodes:
        tag = ("camera module" if node.camera_module else
               "media graph with a camera module" if sensors else "no camera module seen")
        lines.append(f"{node.path}: {node.name or '?'} ({tag})")
    lines += [f"{sub.path}: {sub.name} (sensor sub-device)" for sub in sensors]
    if choice.connect == "csi":
        info, why = _try_open("csi", choice.index)
        where = f"CSI index {choice.index}"
        lines.append(f"{where}: /dev/video{choice.index}, {_size(info)}" if info else
                     f"{where}: no camera ({why})")
    usb_sdk = next(sdk for sdk in listing.sdks if sdk.usb)
    index = choice.index if choice.connect == "usb" else 0
    if usb_sdk.found:
        info, why = _try_open("usb", index)
        lines.append(f"USB index {index}: {_size(info)}" if info else
                     f"USB index {index}: no camera ({why})")
    else:
        lines.append(f"USB: the USB SDK {usb_sdk.library} is not installed")
    return lines


def _control_value(cam: Camera, control: K.TOFControl) -> str:
    """A control's value, or why the camera could not read it: the library
    answers 0 then, which is a value too, and says why on its own."""
    value = 0

    def read() -> int:
        nonlocal value
        value = cam.get_control(control)
        return 0 if value else 1  # a 0 keeps what the library said about it

    _, said = _diagnostics.call_held(read)
    if said:
        return "not readable (" + "; ".join(line.strip() for line in said) + ")"
    return str(value)


def describe_camera(choice: CameraChoice, cam: Camera) -> list[str]:
    listing = K.listSystem()
    info = camera_info(cam)
    lines = [f"board: {board_model(choice, listing)}",
             f"camera: {choice.describe()}, {str(info.connect).split('.')[-1]}",
             f"node: /dev/video{choice.index}" if choice.connect == "csi" else
             f"USB device: {choice.index}",
             f"sensor: {_size(info)}, {info.bit_width}-bit samples, {info.bpp} bytes each",
             "controls:"]
    for name, control in K.TOFControl.__members__.items():
        if name in ("CONFIG_DIR_EXT", "FMT_WIDTH", "FMT_HEIGHT"):
            continue
        lines.append(f"  {name.lower()}: {_control_value(cam, control)}")
    lines.append("SDKs:")
    for sdk in listing.sdks:
        found = f"found, {sdk.where}" if sdk.found else "not found"
        lines.append(f"  {sdk.library} ({sdk.purpose}): {found}")
    return lines
