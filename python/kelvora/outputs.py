"""Checking where a tool will write, and what it will read, before the
camera starts: a wrong path then costs nothing, and never a capture.

Each check raises ``BadPath`` with a sentence that names the path and what
is wrong with it.
"""

from __future__ import annotations

import errno
import os
import stat
import tempfile
from pathlib import Path


class BadPath(ValueError):
    """A path a tool cannot use, and why."""


class WriteFailed(RuntimeError):
    """Writing an output failed part way (a full disk): what was written
    and what was lost."""


def _reason(e: OSError) -> str:
    return e.strerror or str(e)


def _stat(path: Path) -> os.stat_result | None:
    try:
        return path.stat()
    except FileNotFoundError:
        return None
    except NotADirectoryError:
        raise BadPath(f"{path}: a part of the path is a file, not a folder") from None
    except OSError as e:
        raise BadPath(f"{path}: {_reason(e)}") from None


def _kind(mode: int) -> str:
    if stat.S_ISDIR(mode):
        return "a folder"
    if stat.S_ISFIFO(mode):
        return "a FIFO"
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return "a device"
    if stat.S_ISSOCK(mode):
        return "a socket"
    if stat.S_ISREG(mode):
        return "a file"
    return "not a regular file"


def check_writable_folder(folder: Path) -> None:
    """``folder`` exists, is a folder, and a file can be made in it (tried,
    since permission bits say nothing for root or on /proc)."""
    st = _stat(folder)
    if st is None:
        raise BadPath(f"folder {folder} does not exist")
    if not stat.S_ISDIR(st.st_mode):
        raise BadPath(f"{folder} is {_kind(st.st_mode)}, not a folder")
    try:
        fd, probe = tempfile.mkstemp(dir=folder, prefix=".kelvora-probe-")
    except OSError as e:
        raise BadPath(f"cannot write in {folder}: {_reason(e)}") from None
    os.close(fd)
    os.unlink(probe)


def check_output_file(path: str | os.PathLike[str], *, overwrite: bool = True,
                      suffixes: tuple[str, ...] = ()) -> Path:
    """A file a tool will create: its folder exists and takes files, and
    what is at the path, if anything, is a regular file that may be replaced
    (``overwrite``; else it is refused with a hint at --force). ``suffixes``
    (lower case, with the dot) are the names the tool writes."""
    out = Path(path)
    if suffixes and out.suffix.lower() not in suffixes:
        raise BadPath(f"{out}: the name must end in {' or '.join(suffixes)}")
    st = _stat(out)
    if st is not None:
        if not stat.S_ISREG(st.st_mode):
            raise BadPath(f"{out} is {_kind(st.st_mode)}; give the name of a file to write")
        if not overwrite:
            raise BadPath(f"{out} exists; add --force to write over it")
    check_writable_folder(out.parent)
    return out


def check_output_folder(path: str | os.PathLike[str]) -> Path:
    """A folder a tool will write files into: made now when missing (with
    the folders above it), refused when the path is something else."""
    out = Path(path)
    st = _stat(out)
    if st is not None and not stat.S_ISDIR(st.st_mode):
        raise BadPath(f"{out} is {_kind(st.st_mode)}, not a folder")
    if st is None:
        try:
            out.mkdir(parents=True, exist_ok=True)
        except OSError as e:
            if e.errno == errno.ENOTDIR:
                raise BadPath(f"cannot make folder {out}: a part of the path is a file") from None
            raise BadPath(f"cannot make folder {out}: {_reason(e)}") from None
    check_writable_folder(out)
    return out


def check_input_file(path: str | os.PathLike[str], *, limit: int = 1 << 20) -> Path:
    """A file a tool will read whole: it exists, is a regular file (a FIFO
    or a device would block or never end) and holds at most ``limit``
    bytes."""
    src = Path(path)
    st = _stat(src)
    if st is None:
        raise BadPath(f"{src} does not exist")
    if not stat.S_ISREG(st.st_mode):
        raise BadPath(f"{src} is {_kind(st.st_mode)}, not a file")
    if st.st_size > limit:
        raise BadPath(f"{src} holds {st.st_size} bytes; more than {limit} is not a "
                      "configuration file")
    return src


def same_file(a: str | os.PathLike[str], b: str | os.PathLike[str]) -> bool:
    """Whether ``a`` and ``b`` name one file (both existing)."""
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False
