"""One guest's embedding: the descriptor of the largest face in the selfie, as embedding.npy."""

import io
from pathlib import Path

import numpy as np

from face_matcher import files, images, locations


class EmbeddingError(Exception):
    pass


def create(analyzer, data, event, guest):
    """Writes embedding.npy beside the guest's selfie.jpg and returns its path; EmbeddingError says why not."""
    if not locations.is_plain_folder_name(event) or not locations.is_plain_folder_name(guest):
        raise EmbeddingError(f"not a plain folder name: event {event!r}, guest {guest!r}")
    folder = Path(locations.guest_dir(data, event, guest))
    selfie = folder / "selfie.jpg"
    try:
        image = images.read(selfie)
    except FileNotFoundError:
        raise EmbeddingError(f"guest {guest}: no selfie at {selfie}") from None
    except OSError as error:
        raise EmbeddingError(f"guest {guest}: cannot read the selfie {selfie}: {error.strerror}") from None
    except images.ImageError as error:
        raise EmbeddingError(f"guest {guest}: the selfie {selfie} is not a usable image: {error}") from None
    found = analyzer.faces(image)
    if not found:
        raise EmbeddingError(f"guest {guest}: no face found in the selfie {selfie}")
    largest = max(found, key=lambda face: (face.box[2] - face.box[0]) * (face.box[3] - face.box[1]))
    target = folder / "embedding.npy"
    buffer = io.BytesIO()
    np.save(buffer, largest.descriptor.astype("<f4"))
    files.write_atomically(target, buffer.getvalue())
    return target


def read(path):
    """The descriptor an embedding.npy holds; ValueError when it holds anything else."""
    vector = np.load(path, allow_pickle=False)
    if vector.dtype != np.float32 or vector.shape != (128,) or not np.all(np.isfinite(vector)):
        raise ValueError(f"{path}: not 128 finite float32 values")
    return vector
