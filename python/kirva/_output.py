"""Where a writer may put its output: never over a device, a FIFO or a folder."""

from __future__ import annotations

import errno
import os
import stat


def output_target(path: str) -> str:
    """The file that writing to ``path`` replaces: ``path`` itself, or the file a symbolic
    link there names (the link stays, as editors keep it; a link to no file yet gets it).

    An existing output that is not a regular file is never replaced: raises
    FileExistsError with "'PATH' is not a regular file; not replaced".
    """
    if path == "":
        raise FileNotFoundError(errno.ENOENT, "an empty name names no file", path)
    target = os.path.realpath(path) if os.path.islink(path) else path
    try:
        mode = os.lstat(target).st_mode
    except FileNotFoundError:
        return target
    except OSError:
        return target  # unreachable: creating the file says why
    if not stat.S_ISREG(mode):
        raise FileExistsError(errno.EEXIST, f"'{path}' is not a regular file; not replaced", path)
    return target
