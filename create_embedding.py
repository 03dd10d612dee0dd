#!/usr/bin/env python3
"""Stand-in for the production embedding model.

Usage: create_embedding.py EVENT GUEST

Reads cache/events/EVENT/guests/GUEST/selfie.jpg under KESTRION_DATA_DIR and
writes embedding.npy beside it: a NumPy .npy file (format 1.0) holding a
little-endian float32 vector of EMBEDDING_LENGTH values. The vector is not a
face embedding: it is derived from the image bytes alone, so two files have
equal embeddings exactly when their bytes are equal.
"""

import hashlib
import math
import os
import struct
import sys
import tempfile
from pathlib import Path

EMBEDDING_LENGTH = 128
NPY_MAGIC = b"\x93NUMPY"
NPY_DESCR = "<f4"


class EmbeddingError(Exception):
    pass


def data_dir():
    # Without the variable this is the launcher's development default: the project folder.
    value = os.environ.get("KESTRION_DATA_DIR")
    return Path(value) if value is not None else Path(__file__).resolve().parent


def is_plain_folder_name(name):
    return name not in ("", ".", "..") and not any(c in name for c in "/\\:")


def guest_dir(event, guest):
    return data_dir() / "cache" / "events" / event / "guests" / guest


def embedding_of(image):
    """A deterministic unit vector computed from the image bytes."""
    digest = b""
    counter = 0
    while len(digest) < 2 * EMBEDDING_LENGTH:
        digest += hashlib.sha256(counter.to_bytes(4, "little") + image).digest()
        counter += 1
    values = [v / 32767.5 - 1.0 for v in struct.unpack(f"<{EMBEDDING_LENGTH}H", digest[: 2 * EMBEDDING_LENGTH])]
    norm = math.sqrt(sum(v * v for v in values)) or 1.0
    return [v / norm for v in values]


def vector_bytes(vector):
    """The little-endian float32 bytes of a vector, as an .npy file holds them."""
    return struct.pack(f"<{len(vector)}f", *vector)


def npy_bytes(vector):
    header = "{'descr': '%s', 'fortran_order': False, 'shape': (%d,), }" % (NPY_DESCR, len(vector))
    # The magic, version and length take 10 bytes; the header ends with "\n" at a multiple of 64.
    padding = -(10 + len(header) + 1) % 64
    header_bytes = (header + " " * padding + "\n").encode("ascii")
    prefix = NPY_MAGIC + b"\x01\x00" + struct.pack("<H", len(header_bytes))
    return prefix + header_bytes + vector_bytes(vector)


def read_npy(path):
    """The float32 vector of an .npy file this script wrote; EmbeddingError otherwise."""
    data = Path(path).read_bytes()
    if data[:8] != NPY_MAGIC + b"\x01\x00" or len(data) < 10:
        raise EmbeddingError(f"{path}: not an .npy file of format 1.0")
    (header_length,) = struct.unpack("<H", data[8:10])
    header = data[10 : 10 + header_length].decode("ascii", "replace")
    expected = f"'shape': ({EMBEDDING_LENGTH},)"
    if f"'descr': '{NPY_DESCR}'" not in header or expected not in header:
        raise EmbeddingError(f"{path}: unexpected header {header.strip()}")
    body = data[10 + header_length :]
    if len(body) != 4 * EMBEDDING_LENGTH:
        raise EmbeddingError(f"{path}: {len(body)} data bytes, expected {4 * EMBEDDING_LENGTH}")
    return list(struct.unpack(f"<{EMBEDDING_LENGTH}f", body))


def usual_file_mode():
    """The mode open() gives a new file: 0666 less the process's umask."""
    mask = os.umask(0)
    os.umask(mask)
    return 0o666 & ~mask


def write_atomically(path, content):
    """Writes through a temporary file in the same folder and a rename, so no reader sees half a file."""
    path = Path(path)
    fd, temporary = tempfile.mkstemp(dir=path.parent, prefix="." + path.name + ".", suffix=".tmp")
    try:
        # mkstemp makes the file 0600; the file it becomes is as any other of the user's.
        if hasattr(os, "fchmod"):
            os.fchmod(fd, usual_file_mode())
        with os.fdopen(fd, "wb") as file:
            file.write(content)
            file.flush()
            os.fsync(file.fileno())
        os.replace(temporary, path)
    except BaseException:
        Path(temporary).unlink(missing_ok=True)
        raise


def create_embedding(event, guest):
    if not is_plain_folder_name(event) or not is_plain_folder_name(guest):
        raise EmbeddingError(f"not a plain folder name: event {event!r}, guest {guest!r}")
    folder = guest_dir(event, guest)
    selfie = folder / "selfie.jpg"
    try:
        image = selfie.read_bytes()
    except FileNotFoundError:
        raise EmbeddingError(f"no selfie at {selfie}") from None
    except OSError as error:
        raise EmbeddingError(f"cannot read the selfie {selfie}: {error.strerror}") from None
    if not image:
        raise EmbeddingError(f"the selfie {selfie} is empty")
    target = folder / "embedding.npy"
    write_atomically(target, npy_bytes(embedding_of(image)))
    return target


def main(argv):
    if len(argv) != 3:
        print("usage: create_embedding.py EVENT GUEST", file=sys.stderr)
        return 2
    try:
        target = create_embedding(argv[1], argv[2])
    except (EmbeddingError, OSError) as error:
        print(f"create_embedding: {error}", file=sys.stderr)
        return 1
    print(f"create_embedding: wrote {target}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
