"""Finding the recordings of an archive: files whose name ends in ".wav" in folder trees.

The same rule as kirva-report's scan (exact, case-sensitive suffix; links to folders are not
entered, a link named *.wav is a recording), but a folder that cannot be listed does not end
the scan: it becomes an entry with its error, so an archive-wide table shows what it missed.
"""

from __future__ import annotations

import os
from dataclasses import dataclass


class RootNotFound(FileNotFoundError):
    """A root named on the command line does not exist."""


@dataclass(frozen=True, slots=True)
class Found:
    """A recording found by the scan, with the size and modification time seen then."""

    path: str
    size: int | None
    mtime_ns: int | None


@dataclass(frozen=True, slots=True)
class ScanError:
    """A folder (or a root) the scan could not list."""

    path: str
    error: str


def path_key(path: str) -> bytes:
    """Sort key of a path: its bytes, so the order is the same whatever the locale."""
    return os.fsencode(path)


def os_error_text(error: OSError) -> str:
    return error.strerror or str(error)


def _stat(path: str) -> tuple[int | None, int | None]:
    try:
        st = os.stat(path)
    except OSError:
        # A dangling link: the task reports why it cannot be opened.
        return None, None
    return st.st_size, st.st_mtime_ns


def scan(roots: list[str]) -> tuple[list[Found], list[ScanError]]:
    """Walks the roots (folders, or recordings given by name) with an explicit stack.

    Returns the recordings and the folders that could not be listed, each sorted by path.
    Paths are absolute, so workers elsewhere find the same files.  Raises RootNotFound for
    a root that does not exist: that is a mistake on the command line, not an archive fault.
    """
    found: dict[str, Found] = {}
    errors: dict[str, ScanError] = {}
    stack: list[str] = []
    for root in roots:
        root = os.path.abspath(root)
        if not os.path.lexists(root):
            raise RootNotFound(2, "No such file or directory", root)
        if os.path.isdir(root):
            stack.append(root)
        else:
            found[root] = Found(root, *_stat(root))
    while stack:
        folder = stack.pop()
        try:
            with os.scandir(folder) as entries:
                for entry in entries:
                    try:
                        is_folder = entry.is_dir() and not entry.is_symlink()
                    except OSError:
                        is_folder = False
                    if is_folder:
                        stack.append(entry.path)
                    elif entry.name.endswith(".wav"):
                        found[entry.path] = Found(entry.path, *_stat(entry.path))
        except OSError as error:
            errors[folder] = ScanError(folder, os_error_text(error))
    return (
        sorted(found.values(), key=lambda f: path_key(f.path)),
        sorted(errors.values(), key=lambda e: path_key(e.path)),
    )
