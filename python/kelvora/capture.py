"""Saving a few frames: one .npz file, or a folder of .npz files and 16-bit
depth PNGs (millimetres, 0 where there is no depth).

Frames go to disk as they come, so memory stays at one frame however many
are taken: a folder gets each frame's files at once; a single .npz gathers
each plane's frames in a raw file beside it and is put together from those
at the end, under a temporary name renamed into place, so the .npz is
either whole or absent. A camera that fails part way leaves the frames
taken written, as a stop does.
"""

from __future__ import annotations

import os
import shutil
import tempfile
import zipfile
from collections.abc import Iterable, Iterator
from pathlib import Path
from typing import IO, Any

import numpy as np

from .camera import Camera
from .extras import module, require
from .frame import Frame, Output
from .outputs import BadPath, WriteFailed, check_output_file, check_output_folder
from .stopping import CAMERA_FAILURES, StreamFailed

_PLANES = ("depth", "amplitude", "confidence", "raw")


def depth_png(path: str | os.PathLike[str], depth_mm: np.ndarray) -> None:
    """A 16-bit greyscale PNG of depth in whole millimetres (Pillow)."""
    Image = module("capture", "PIL.Image")
    d = np.asarray(depth_mm, dtype=np.float64)
    mm = np.where(np.isfinite(d) & (d > 0), np.rint(d), 0)
    Image.fromarray(np.clip(mm, 0, 65535).astype(np.uint16)).save(path, format="PNG")


def _arrays(frame: Frame) -> dict[str, Any]:
    arrays: dict[str, Any] = {name: getattr(frame, name) for name in _PLANES
                              if getattr(frame, name, None) is not None}
    arrays["timestamp_ms"] = np.uint64(frame.timestamp_ms)
    arrays["sequence"] = np.uint64(frame.sequence)
    return arrays


class _Plane:
    """One plane's frames, appended to a raw file."""

    def __init__(self, folder: str, name: str, first: np.ndarray) -> None:
        self.name, self.dtype, self.shape = name, first.dtype, first.shape
        self.file: IO[bytes] = open(os.path.join(folder, name + ".raw"), "wb")
        self.count = 0

    def append(self, plane: np.ndarray) -> None:
        if plane.shape != self.shape or plane.dtype != self.dtype:
            raise ValueError(f"frame {self.count} has a {self.name} plane of {plane.shape} "
                             f"{plane.dtype}, the first one {self.shape} {self.dtype}")
        self.file.write(np.ascontiguousarray(plane).data)
        self.count += 1


def _npy_entry(archive: zipfile.ZipFile, name: str, dtype: np.dtype[Any],
               shape: tuple[int, ...]) -> IO[bytes]:
    entry = archive.open(name + ".npy", "w", force_zip64=True)
    np.lib.format.write_array_header_2_0(entry, {
        "descr": np.lib.format.dtype_to_descr(dtype), "fortran_order": False, "shape": shape})
    return entry


class NpzStream:
    """An .npz of stacked planes (N, H, W), ``timestamps_ms`` and
    ``sequences`` (N,), written frame by frame. ``finish()`` makes the file;
    ``discard()`` (or leaving a ``with`` block on an exception) leaves none."""

    def __init__(self, out: Path) -> None:
        self.out = out
        self._work = tempfile.mkdtemp(dir=out.parent or ".", prefix=f".{out.name}-")
        self._planes: dict[str, _Plane] = {}
        self._timestamps: list[int] = []
        self._sequences: list[int] = []

    @property
    def frames(self) -> int:
        return len(self._timestamps)

    @property
    def plane_names(self) -> list[str]:
        return list(self._planes)

    def append(self, frame: Frame) -> None:
        for name in _PLANES:
            plane = getattr(frame, name, None)
            if plane is None:
                continue
            plane = np.asarray(plane)
            if name not in self._planes:
                if self.frames:
                    raise ValueError(f"frame {self.frames} has a {name} plane the first lacked")
                self._planes[name] = _Plane(self._work, name, plane)
            self._planes[name].append(plane)
        self._timestamps.append(int(frame.timestamp_ms))
        self._sequences.append(int(frame.sequence))

    def finish(self) -> None:
        partial = os.path.join(self._work, "out.npz")
        with zipfile.ZipFile(partial, "w", compression=zipfile.ZIP_DEFLATED,
                             allowZip64=True) as archive:
            for plane in self._planes.values():
                plane.file.close()
                with open(plane.file.name, "rb") as src, \
                        _npy_entry(archive, plane.name, plane.dtype,
                                   (plane.count, *plane.shape)) as entry:
                    shutil.copyfileobj(src, entry, 1 << 20)
                os.unlink(plane.file.name)
            for name, values in (("timestamps_ms", self._timestamps),
                                 ("sequences", self._sequences)):
                with archive.open(name + ".npy", "w") as entry:
                    np.lib.format.write_array(entry, np.array(values, dtype=np.uint64))
        os.replace(partial, self.out)
        self.discard()

    def discard(self) -> None:
        for plane in self._planes.values():
            plane.file.close()
        shutil.rmtree(self._work, ignore_errors=True)

    def __enter__(self) -> NpzStream:
        return self

    def __exit__(self, *exc: object) -> None:
        self.discard()


def is_npz(out: Path) -> bool:
    return out.suffix.lower() == ".npz"


def check_output(out: Path, *, raw: bool = False) -> None:
    """Where frames will be written, checked before the camera opens: a
    file.npz that can be made, or a folder (made now) and, for depth, the
    library that writes its PNGs; BadPath or MissingExtra when not."""
    if is_npz(out):
        check_output_file(out)
        return
    if out.suffix and not out.is_dir():
        raise BadPath(f"-o {out}: capture writes a folder (a name without a suffix, e.g. "
                      "frames) or one file ending in .npz")
    if not raw:
        require("capture")  # the depth PNGs
    check_output_folder(out)


def write_frames(frames: Iterable[Frame], count: int, out: Path, *,
                 raw: bool = False) -> tuple[int, str]:
    """Writes up to ``count`` of ``frames`` to ``out`` (a file.npz, or a
    folder); returns the frames written and what was written. An iteration
    that ends early writes what came; so does one whose camera fails (it
    went away, or a frame did not come), which then raises StreamFailed. A
    write that fails (a full disk) raises WriteFailed, which says what was
    kept."""
    taken: Iterator[Frame] = (frame for _, frame in zip(range(count), frames))
    if is_npz(out):
        return _write_npz(taken, out)
    return _write_folder(taken, out, raw)


def _ended(written: int, text: str, failure: BaseException | None) -> tuple[int, str]:
    if failure is not None:
        raise StreamFailed(failure, written, f"wrote {text}")
    return written, text


def _write_npz(taken: Iterator[Frame], out: Path) -> tuple[int, str]:
    failure: BaseException | None = None
    with NpzStream(out) as npz:
        try:
            try:
                for frame in taken:
                    npz.append(frame)
            except CAMERA_FAILURES as e:
                failure = e
            if not npz.frames:
                return _ended(0, f"{out}: no frames, nothing written", failure)
            npz.finish()
        except OSError as e:
            raise WriteFailed(f"writing {out}: {e.strerror or e}; nothing written") from None
        return _ended(npz.frames, f"{out}: {npz.frames} frames of {', '.join(npz.plane_names)}",
                      failure)


def _write_folder(taken: Iterator[Frame], out: Path, raw: bool) -> tuple[int, str]:
    out.mkdir(parents=True, exist_ok=True)
    n = 0
    failure: BaseException | None = None
    try:
        for frame in taken:
            np.savez_compressed(out / f"frame_{n:04d}.npz", **_arrays(frame))
            if frame.depth is not None:
                depth_png(out / f"depth_{n:04d}.png", frame.depth)
            n += 1
    except CAMERA_FAILURES as e:
        failure = e
    except OSError as e:
        raise WriteFailed(f"writing {out}/: {e.strerror or e} after {n} frames; the frames "
                          "written are kept") from None
    pngs = "" if raw else " and depth_NNNN.png (16-bit, mm)"
    return _ended(n, f"{out}/: {n} frames as frame_NNNN.npz{pngs}", failure)


def save_frames(cam: Camera, count: int, out: Path, *, raw: bool = False,
                timeout: int = 3000) -> str:
    """Takes ``count`` frames of ``cam``; returns what was written. When the
    camera fails part way, the frames taken are written and its failure is
    raised."""
    output: Output = "raw" if raw else "depth"
    try:
        return write_frames(cam.frames(output, timeout=timeout), count, out, raw=raw)[1]
    except StreamFailed as e:
        raise e.error from None
