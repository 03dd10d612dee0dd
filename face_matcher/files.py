"""Files written whole or not at all."""

import os
import tempfile
from pathlib import Path


def usual_file_mode():
    """The mode open() gives a new file: 0666 less the process's umask."""
    mask = os.umask(0)
    os.umask(mask)
    return 0o666 & ~mask


def write_atomically(path, content, mode=None):
    """Writes through a temporary file in the same folder and a rename, so no reader sees half a file."""
    path = Path(path)
    fd, temporary = tempfile.mkstemp(dir=path.parent, prefix="." + path.name + ".", suffix=".tmp")
    try:
        # mkstemp makes the file 0600; unless told otherwise it becomes as any other of the user's.
        if hasattr(os, "fchmod"):
            os.fchmod(fd, usual_file_mode() if mode is None else mode)
        with os.fdopen(fd, "wb") as file:
            file.write(content)
            file.flush()
            os.fsync(file.fileno())
        os.replace(temporary, path)
    except BaseException:
        Path(temporary).unlink(missing_ok=True)
        raise
