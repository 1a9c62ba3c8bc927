"""The libraries behind the package's extras: which tool needs which, loaded
when the tool runs. A missing one is a ``MissingExtra`` whose one line says
what to install; the command line and the examples check a tool's row before
the camera opens, so nothing is streamed only to fail at the first write."""

from __future__ import annotations

import importlib
from dataclasses import dataclass
from types import ModuleType


class MissingExtra(ImportError):
    """A library a tool needs is not installed; the message names the extra."""


@dataclass(frozen=True)
class Need:
    purpose: str
    extra: str
    # (module imported, the package pip installs it from)
    modules: tuple[tuple[str, str], ...]


# tool -> what it needs. The base install has NumPy alone; [cli] adds click.
NEEDS: dict[str, Need] = {
    "capture": Need("writing depth PNGs", "capture", (("PIL.Image", "Pillow"),)),
    "view": Need("the viewer", "view", (("matplotlib", "matplotlib"),)),
    "window": Need("the viewer's window", "all", (("cv2", "opencv-python"),)),
    "record": Need("recording", "record", (("mcap.writer", "mcap"),)),
    "serve": Need("serving", "serve", (("foxglove", "foxglove-sdk"),)),
    "calibration": Need("reading calibration files", "geometry", (("yaml", "PyYAML"),)),
    "ply": Need("writing PLY files", "geometry", (("plyfile", "plyfile"),)),
}


def module(tool: str, name: str) -> ModuleType:
    """The module ``name`` of ``tool``'s row, imported."""
    need = NEEDS[tool]
    package = dict(need.modules)[name]
    try:
        return importlib.import_module(name)
    except ImportError as e:
        raise MissingExtra(f"{need.purpose} needs {package}: pip install "
                           f"'kelvora-depth-camera[{need.extra}]'") from e


def require(*tools: str) -> None:
    """Fails with ``MissingExtra`` unless every module of ``tools`` imports."""
    for tool in tools:
        for name, _ in NEEDS[tool].modules:
            module(tool, name)
