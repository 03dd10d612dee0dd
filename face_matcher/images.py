"""Reading photos and selfies: JPEG and PNG, decoded at a size memory can hold."""

import struct

import cv2
import numpy as np

# A decoded image holds at most this many pixels (120 MB as BGR bytes): a
# larger JPEG is decoded at a half, a quarter or an eighth of its size, which
# its format does without the whole; a larger PNG is refused.
MAX_PIXELS = 40_000_000
REDUCED_FLAGS = ((1, cv2.IMREAD_COLOR), (2, cv2.IMREAD_REDUCED_COLOR_2),
                 (4, cv2.IMREAD_REDUCED_COLOR_4), (8, cv2.IMREAD_REDUCED_COLOR_8))
# OpenCV refuses to decode an image declaring more pixels than this, at any scale.
OPENCV_MAX_PIXELS = 1 << 30


class ImageError(Exception):
    pass


def header_size(data):
    """("png" or "jpeg", width, height) as the header declares, or None for anything else."""
    if data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR":
        return ("png",) + struct.unpack(">II", data[16:24])
    if data[:2] != b"\xff\xd8":
        return None
    offset = 2
    while offset + 4 <= len(data):
        if data[offset] != 0xFF:
            return None
        marker = data[offset + 1]
        if marker == 0xFF:
            offset += 1
            continue
        if marker in (0xD8, 0x01) or 0xD0 <= marker <= 0xD7:
            offset += 2
            continue
        (length,) = struct.unpack(">H", data[offset + 2 : offset + 4])
        # Start of frame: every SOFn but DHT (C4), JPG (C8) and DAC (CC).
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            if offset + 9 > len(data):
                return None
            height, width = struct.unpack(">HH", data[offset + 5 : offset + 9])
            return "jpeg", width, height
        offset += 2 + length
    return None


def decode(data):
    """The BGR pixels of a JPEG or PNG file's bytes, turned as its EXIF says; ImageError otherwise."""
    header = header_size(data)
    if header is None:
        raise ImageError("not a JPEG or PNG image")
    kind, width, height = header
    if width == 0 or height == 0:
        raise ImageError(f"an image of {width} x {height} pixels")
    flags = REDUCED_FLAGS if kind == "jpeg" and width * height <= OPENCV_MAX_PIXELS else REDUCED_FLAGS[:1]
    for factor, flag in flags:
        if width * height <= MAX_PIXELS * factor * factor:
            break
    else:
        raise ImageError(f"an image of {width} x {height} pixels is too large")
    image = cv2.imdecode(np.frombuffer(data, dtype=np.uint8), flag)
    if image is None:
        raise ImageError("the image data cannot be decoded")
    return image


def read(path):
    """The decoded image at PATH; OSError when it cannot be read, ImageError when it is no image."""
    with open(path, "rb") as file:
        return decode(file.read())
