"""The data folder's paths as the launcher lays them out, and files written whole or not at all.

Standard library only: the embedding script's quick path imports this before anything heavy.
"""

import os
from pathlib import Path

PROJECT_DIR = Path(__file__).resolve().parent.parent


def data_dir():
    # Without the variable this is the launcher's development default: the project folder.
    value = os.environ.get("KESTRION_DATA_DIR")
    return Path(value).resolve() if value is not None else PROJECT_DIR


def is_plain_folder_name(name):
    return name not in ("", ".", "..") and not any(c in name for c in "/\\:")


def event_dir(data, event):
    return data / "cache" / "events" / event


def guest_dir(data, event, guest):
    return event_dir(data, event) / "guests" / guest


def usual_file_mode():
    """The mode open() gives a new file: 0666 less the process's umask."""
    mask = os.umask(0)
    os.umask(mask)
    return 0o666 & ~mask


def write_atomically(path, content, mode=None):
    """Writes through a temporary file in the same folder and a rename, so no reader sees half a file."""
    # Imported here: a run the helper serves writes nothing and should not pay for it.
    import tempfile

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
