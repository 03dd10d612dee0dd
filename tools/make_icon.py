#!/usr/bin/env python3
"""Draws the Kestrion icon and writes it as PNG files and one Windows ICO.

A guest's bust inside a lens ring, on a rounded square, with an amber dot for
a match found. Standard library only, so any machine can draw it again:

    tools/make_icon.py            # writes resources/kestrion-SIZE.png and resources/kestrion.ico
    tools/make_icon.py --check    # exits 1 when the committed files differ from a fresh drawing
"""

import os
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 256)
PNG_SIZES = (16, 32, 48, 256)
SAMPLES = 4  # per pixel and axis, for smooth edges
TOP = (14, 116, 144)
BOTTOM = (30, 58, 138)
WHITE = (255, 255, 255)
AMBER = (245, 158, 11)
RESOURCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "resources")


def inside_rounded_square(x, y):
    inset, radius = 0.03, 0.2
    dx = max(inset + radius - x, 0.0, x - (1 - inset - radius))
    dy = max(inset + radius - y, 0.0, y - (1 - inset - radius))
    return dx * dx + dy * dy <= radius * radius


def inside_circle(x, y, cx, cy, r):
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def colour_at(x, y):
    """The colour at a point of the unit square, or None where it is transparent."""
    if not inside_rounded_square(x, y):
        return None
    if inside_circle(x, y, 0.76, 0.24, 0.075):
        return AMBER
    ring = 0.36 ** 2 >= (x - 0.5) ** 2 + (y - 0.5) ** 2 >= 0.29 ** 2
    head = inside_circle(x, y, 0.5, 0.43, 0.1)
    shoulders = inside_circle(x, y, 0.5, 0.8, 0.21) and inside_circle(x, y, 0.5, 0.5, 0.255)
    if ring or head or shoulders:
        return WHITE
    t = (y - 0.03) / 0.94
    return tuple(round(a + (b - a) * t) for a, b in zip(TOP, BOTTOM))


def draw(size):
    """RGBA rows of the icon at size × size pixels."""
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            totals = [0, 0, 0]
            covered = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    colour = colour_at((px + (sx + 0.5) / SAMPLES) / size, (py + (sy + 0.5) / SAMPLES) / size)
                    if colour is not None:
                        covered += 1
                        for i in range(3):
                            totals[i] += colour[i]
            if covered:
                row += bytes(round(total / covered) for total in totals)
                row.append(round(255 * covered / SAMPLES ** 2))
            else:
                row += b"\0\0\0\0"
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    raw = b"".join(b"\0" + row for row in rows)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(images):
    """An ICO whose entries are PNG images, as Windows reads them since Vista."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        side = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def files():
    images = {size: png(size, draw(size)) for size in SIZES}
    made = {f"kestrion-{size}.png": images[size] for size in PNG_SIZES}
    made["kestrion.ico"] = ico([(size, images[size]) for size in SIZES])
    return made


def main():
    check = sys.argv[1:] == ["--check"]
    differing = []
    for name, data in files().items():
        path = os.path.join(RESOURCES, name)
        if check:
            try:
                with open(path, "rb") as committed:
                    same = committed.read() == data
            except OSError:
                same = False
            if not same:
                differing.append(name)
        else:
            os.makedirs(RESOURCES, exist_ok=True)
            with open(path, "wb") as out:
                out.write(data)
    if differing:
        print("differ from a fresh drawing (run tools/make_icon.py): " + ", ".join(differing))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
