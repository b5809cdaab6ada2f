#!/usr/bin/env python3
"""Draws the program's icons and writes them as .ico files (the Windows build's resources).

  make_icons.py OUTPUT_DIR

program.ico             the program's own icon (file manager): a sound wave on a blue tile
tray-dark-taskbar.ico   the notification-area icon for a dark taskbar: a white wave
tray-light-taskbar.ico  the same for a light taskbar: a black wave

Drawn from a few shapes, anti-aliased by supersampling, so no image file is kept in the
repository. 32-bit images with alpha, one per size; the program's own icon goes up to 256
pixels (the file manager's largest views and high-DPI screens), stored as PNG there as
Windows expects for that size.
"""
import bisect
import math
import os
import struct
import sys
import zlib

SUPERSAMPLE = 4


WAVE_LEFT, WAVE_RIGHT, WAVE_HALF_WIDTH = 0.16, 0.84, 0.06
# The wave as a dense polyline: one and a half periods across the middle.
WAVE_POINTS = [(x, 0.5 - 0.2 * math.sin((x - WAVE_LEFT) / (WAVE_RIGHT - WAVE_LEFT) * 3.0 * math.pi))
               for x in (WAVE_LEFT + i * (WAVE_RIGHT - WAVE_LEFT) / 400 for i in range(401))]
WAVE_XS = [x for x, _ in WAVE_POINTS]


def wave_coverage(x, y):
    """1 inside the glyph (unit square coordinates, y down): a sine stroke between two pillars."""
    if WAVE_LEFT - WAVE_HALF_WIDTH <= x <= WAVE_RIGHT + WAVE_HALF_WIDTH:
        r2 = WAVE_HALF_WIDTH * WAVE_HALF_WIDTH
        # Only the points within a stroke's half width in x can cover (x, y).
        lo = bisect.bisect_left(WAVE_XS, x - WAVE_HALF_WIDTH)
        hi = bisect.bisect_right(WAVE_XS, x + WAVE_HALF_WIDTH)
        if any((x - px) ** 2 + (y - py) ** 2 <= r2 for px, py in WAVE_POINTS[lo:hi]):
            return 1.0
    # The pillars the wave spans, like a bridge's towers.
    for px in (0.09, 0.91):
        if abs(x - px) <= 0.055 and 0.22 <= y <= 0.78:
            return 1.0
    return 0.0


def rounded_tile(x, y, radius=0.2):
    """1 inside a square with rounded corners filling the unit square."""
    dx = max(radius - x, 0.0, x - (1.0 - radius))
    dy = max(radius - y, 0.0, y - (1.0 - radius))
    return 1.0 if dx * dx + dy * dy <= radius * radius else 0.0


def render(size, glyph_rgb, tile_rgb=None):
    """BGRA rows, top row first, premultiplication-free (as icons store them)."""
    rows = []
    n = SUPERSAMPLE
    for py in range(size):
        row = bytearray()
        for px in range(size):
            glyph = tile = 0.0
            for sy in range(n):
                for sx in range(n):
                    x = (px + (sx + 0.5) / n) / size
                    y = (py + (sy + 0.5) / n) / size
                    if tile_rgb is not None:
                        inside = rounded_tile(x, y)
                        tile += inside
                        glyph += inside * wave_coverage((x - 0.12) / 0.76, (y - 0.12) / 0.76)
                    else:
                        glyph += wave_coverage(x, y)
            glyph /= n * n
            tile /= n * n
            if tile_rgb is not None:
                alpha = tile
                mix = glyph / tile if tile > 0 else 0.0
                rgb = [round(t + (g - t) * mix) for g, t in zip(glyph_rgb, tile_rgb)]
            else:
                alpha = glyph
                rgb = list(glyph_rgb)
            row += bytes((rgb[2], rgb[1], rgb[0], round(alpha * 255)))
        rows.append(bytes(row))
    return rows


def dib(size, rows):
    """BITMAPINFOHEADER + bottom-up BGRA pixels + the 1-bit AND mask (all zero: alpha rules)."""
    mask_stride = ((size + 31) // 32) * 4
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0,
                         size * size * 4 + mask_stride * size, 0, 0, 0, 0)
    return header + b''.join(reversed(rows)) + bytes(mask_stride * size)


def png(size, rows):
    """An RGBA PNG of the image (an .ico's 256 px entry is a PNG), unfiltered, zlib-packed."""
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)
    raw = b''
    for row in rows:
        rgba = bytearray(row)
        rgba[0::4], rgba[2::4] = row[2::4], row[0::4]  # BGRA -> RGBA
        raw += b'\x00' + bytes(rgba)
    header = struct.pack('>IIBBBBB', size, size, 8, 6, 0, 0, 0)
    return b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', header) + chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b'')


def write_ico(path, images):
    """images: list of (size, bytes of the image)."""
    out = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b'', b''
    for size, blob in images:
        # 0 stands for 256 in the one-byte width and height fields.
        entries += struct.pack('<BBBBHHII', size % 256, size % 256, 0, 0, 1, 32, len(blob), offset)
        offset += len(blob)
        blobs += blob
    with open(path, 'wb') as f:
        f.write(out + entries + blobs)


def icon(sizes, glyph_rgb, tile_rgb=None):
    images = []
    for size in sizes:
        rows = render(size, glyph_rgb, tile_rgb)
        images.append((size, png(size, rows) if size >= 256 else dib(size, rows)))
    return images


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    white, black, blue = (255, 255, 255), (0, 0, 0), (0x1f, 0x5f, 0xbf)
    write_ico(os.path.join(out, 'program.ico'), icon([16, 20, 24, 32, 40, 48, 64, 96, 128, 256], white, blue))
    write_ico(os.path.join(out, 'tray-dark-taskbar.ico'), icon([16, 20, 24, 32, 48], white))
    write_ico(os.path.join(out, 'tray-light-taskbar.ico'), icon([16, 20, 24, 32, 48], black))


if __name__ == '__main__':
    main()
