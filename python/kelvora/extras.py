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


# tool -> what it needs. The base install has NumPy alone.
NEEDS: dict[str, Need] = {
    "cli": Need("the kelvora command", "cli", (("click", "click"),)),
    "capture": Need("writing depth PNGs", "capture", (("PIL.Image", "Pillow"),)),
    "view": Need("the viewer", "view", (("matplotlib", "matplotlib"),)),
    "window": Need("the viewer's window", "all", (("cv2", "opencv-python"),)),
    "record": Need("recording", "record", (("mcap.writer", "mcap"),)),
    "serve": Need("serving", "serve", (("foxglove", "foxglove-sdk"),)),
    "calibration": Need("reading calibration files", "geometry", (("yaml", "PyYAML"),)),
    "ply": Need("writing PLY files", "geometry", (("plyfile", "plyfile"),)),
}


#: The project's name on the package index.
DISTRIBUTION = "kelvora-depth-camera"


def install_hint(extra: str) -> str:
    """How to add ``extra``: from the package index, and from a clone of the
    repository (where the index's name would fetch a release instead)."""
    return f"pip install '{DISTRIBUTION}[{extra}]' (in a clone: pip install '.[{extra}]')"


def module(tool: str, name: str) -> ModuleType:
    """The module ``name`` of ``tool``'s row, imported."""
    try:
        return importlib.import_module(name)
    except ImportError as e:
        raise missing(tool, name) from e


def missing(tool: str, name: str) -> MissingExtra:
    """The error for the module ``name`` of ``tool``'s row not importing."""
    need = NEEDS[tool]
    package = dict(need.modules)[name]
    return MissingExtra(f"{need.purpose} needs {package}: {install_hint(need.extra)}")


def require(*tools: str) -> None:
    """Fails with ``MissingExtra`` unless every module of ``tools`` imports."""
    for tool in tools:
        for name, _ in NEEDS[tool].modules:
            module(tool, name)
