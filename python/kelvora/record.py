"""Recording a camera's stream to an MCAP take, frame by frame.

The take is written as frames arrive (see ``kelvora.mcap_io``): memory stays
at one frame and one chunk however long the recording. Ctrl-C (SIGINT) or
SIGTERM ends the recording after the frame being written, and the file is
closed with its summary, so it is complete; a second Ctrl-C interrupts at
once. A camera that fails part way (unplugged, or it stopped sending) ends
it the same way, the take closed with its summary, and then raises
StreamFailed. A write that fails (a full disk) ends it with WriteFailed,
which says how many frames the incomplete take holds.
"""

from __future__ import annotations

import contextlib
import os
import time
from typing import TYPE_CHECKING

from .mcap_io import CalibrationMismatch, TakeWriter, stats_items
from .outputs import WriteFailed
from .stopping import CAMERA_FAILURES, StopRequest, StreamFailed, frames_until_stopped

if TYPE_CHECKING:
    from .camera import Camera
    from .geometry import PinholeModel

#: How often the progress display is refreshed, in seconds.
_REFRESH_S = 0.25


def dropped_frames(stats: object) -> int | None:
    """The count of dropped frames in the stream statistics, when they have one."""
    for key, value in stats_items(stats):
        if "drop" in key.lower():
            try:
                return int(float(value))
            except ValueError:
                return None
    return None


def _size_text(size: int) -> str:
    n = float(size)
    for unit in ("B", "KB", "MB", "GB"):
        if n < 1024 or unit == "GB":
            return f"{n:.0f} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1024
    return str(n)


def record_take(cam: Camera, path: str | os.PathLike[str], *, raw: bool = False,
                duration: float | None = None, depth_encoding: str = "32FC1",
                compression: str = "zstd", model: PinholeModel | None = None,
                progress: bool = True, timeout: int = 3000) -> str:
    """Records ``cam``'s stream to ``path`` until ``duration`` seconds have
    passed or a stop is requested; returns a one-line summary. When the
    camera fails part way, the take is closed with its summary and
    StreamFailed carries that line."""
    bar = None
    if progress:
        try:
            from tqdm import tqdm
        except ImportError:
            tqdm = None
        if tqdm is not None:
            bar = tqdm(desc="recording", dynamic_ncols=True, leave=True,
                       bar_format="{desc}: {n_fmt} frames in {elapsed}{postfix}")
    start = time.monotonic()
    until = None if duration is None else start + duration
    last_refresh = 0.0
    drops = None
    take = TakeWriter(path, depth_encoding=depth_encoding, compression=compression, model=model)
    try:
        with StopRequest() as stop:
            for frame in frames_until_stopped(cam, stop, "raw" if raw else "depth",
                                              timeout=timeout, until=until):
                take.write(frame)
                drops = dropped_frames(getattr(frame, "stats", None))
                now = time.monotonic()
                if bar is not None:
                    bar.update(1)
                    if now - last_refresh >= _REFRESH_S:
                        last_refresh = now
                        elapsed = max(now - start, 1e-9)
                        bar.set_postfix_str(
                            f"{take.frames / elapsed:.1f} fps, "
                            f"drops {'?' if drops is None else drops}, "
                            f"{_size_text(take.size())}", refresh=False)
        take.close()
    except CalibrationMismatch as e:
        # At the first frame: the take holds nothing worth keeping.
        take.abandon()
        with contextlib.suppress(OSError):
            os.remove(path)
        raise WriteFailed(f"{path} not written: {e}") from None
    except CAMERA_FAILURES as e:
        # The camera went away or stopped sending (a TimeoutError, so before
        # the disk's OSError): the take is closed with its summary, as on a stop.
        try:
            take.close()
        except OSError:
            take.abandon()
            raise e from None
        raise StreamFailed(e, take.frames, _summary(path, take.frames, start, drops)) from None
    except OSError as e:
        take.abandon()
        raise WriteFailed(f"writing {path}: {e.strerror or e} after {take.frames} frames; the "
                          "take is incomplete (no summary)") from None
    except BaseException:
        # A second Ctrl-C came: keep what was written.
        try:
            take.close()
        except OSError:
            take.abandon()
        raise
    finally:
        if bar is not None:
            bar.close()
    return _summary(path, take.frames, start, drops)


def _summary(path: str | os.PathLike[str], frames: int, start: float,
             drops: int | None) -> str:
    elapsed = max(time.monotonic() - start, 1e-9)
    return (f"wrote {path}: {frames} frames in {elapsed:.1f} s "
            f"({frames / elapsed:.1f} fps), drops {'?' if drops is None else drops}, "
            f"{_size_text(_file_size(path))}")


def _file_size(path: str | os.PathLike[str]) -> int:
    return os.path.getsize(path)
