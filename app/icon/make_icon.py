#!/usr/bin/env python3
"""make_icon.py: draws the program icon (a chip with a downward arrow, in flat colours) and writes it
as a .ico with five DIB images, as one smoothed PNG of a given size (the Linux program's icon in the
freedesktop sizes), or as a PNG preview of the five images for the documentation."""

import struct
import sys
import zlib

# The five images of the icon, in the order of the file: (width and height in pixels, bits per pixel).
IMAGES = ((48, 32), (32, 24), (32, 8), (16, 32), (16, 8))

# Flat colours, as (red, green, blue). Index 0 is the transparent background.
TRANSPARENT = 0
BODY = 1
PIN = 2
ARROW = 3
MARK = 4
COLOURS = {
    BODY: (0x2B, 0x33, 0x3D),
    PIN: (0xC4, 0xCC, 0xD4),
    ARROW: (0x2E, 0xB8, 0x4F),
    MARK: (0x8A, 0x96, 0xA3),
}

# The shape in unit coordinates: x to the right, y downward, both 0..1 across the image. Straight
# edges lie on sixteenths, so that they fall on pixel borders at 16, 32 and 48 pixels.
BODY_BOX = (3 / 16, 2 / 16, 13 / 16, 14 / 16)  # left, top, right, bottom
PIN_LEFT_X = (1 / 16, 3 / 16)
PIN_RIGHT_X = (13 / 16, 15 / 16)
PIXELS_PER_PIN_ROW = 16  # a pin is one pixel high for each 16 pixels of image size
SHAFT_BOX = (7 / 16, 1 / 16, 9 / 16, 9 / 16)
HEAD_BASE_Y = 8 / 16
HEAD_HALF_WIDTH = 4.5 / 16
HEAD_TIP_Y = 15 / 16
MARK_CENTRE = (0.30, 0.24)
MARK_RADIUS = 0.045

# Edge smoothing of the 32-bit images: samples per pixel along each axis.
SUPERSAMPLES = 4
# A paletted image's colour table always holds 256 entries.
PALETTE_ENTRIES = 256
FULL_ALPHA = 255
BITMAPINFOHEADER_SIZE = 40
ICONDIR_SIZE = 6
ICONDIRENTRY_SIZE = 16
ICON_TYPE = 1


def pins_per_side(size):
    """Fewer, thicker pins on the small images so that each stays visible."""
    return 4 if size >= 48 else 3 if size >= 32 else 2


def inside(box, x, y):
    left, top, right, bottom = box
    return left <= x < right and top <= y < bottom


def colour_at(x, y, size):
    """The flat colour index at unit position x, y of an image of the given size."""
    half_width = HEAD_HALF_WIDTH * (HEAD_TIP_Y - y) / (HEAD_TIP_Y - HEAD_BASE_Y)
    if inside(SHAFT_BOX, x, y) or (HEAD_BASE_Y <= y < HEAD_TIP_Y and abs(x - 0.5) < half_width):
        return ARROW
    if inside(BODY_BOX, x, y):
        mx, my = MARK_CENTRE
        if size >= 48 and (x - mx) ** 2 + (y - my) ** 2 < MARK_RADIUS**2:
            return MARK
        return BODY
    if not (PIN_LEFT_X[0] <= x < PIN_LEFT_X[1] or PIN_RIGHT_X[0] <= x < PIN_RIGHT_X[1]):
        return TRANSPARENT
    # Pins sit at even spacing along the body's height, each a whole number of pixels high.
    count = pins_per_side(size)
    body_top, body_bottom = BODY_BOX[1] * size, BODY_BOX[3] * size
    height = max(1, size // PIXELS_PER_PIN_ROW)
    row = int(y * size)
    for i in range(count):
        top = int(body_top + (body_bottom - body_top) * (i + 0.5) / count - height / 2)
        if top <= row < top + height:
            return PIN
    return TRANSPARENT


def render_indexed(size):
    """One colour index per pixel, sampled at the pixel centre; rows top to bottom."""
    return [[colour_at((col + 0.5) / size, (row + 0.5) / size, size) for col in range(size)] for row in range(size)]


def render_rgba(size):
    """Red, green, blue, alpha per pixel with smoothed edges; rows top to bottom."""
    rows = []
    samples = SUPERSAMPLES * SUPERSAMPLES
    for row in range(size):
        pixels = []
        for col in range(size):
            red = green = blue = covered = 0
            for sy in range(SUPERSAMPLES):
                for sx in range(SUPERSAMPLES):
                    x = (col + (sx + 0.5) / SUPERSAMPLES) / size
                    y = (row + (sy + 0.5) / SUPERSAMPLES) / size
                    index = colour_at(x, y, size)
                    if index != TRANSPARENT:
                        r, g, b = COLOURS[index]
                        red, green, blue, covered = red + r, green + g, blue + b, covered + 1
            if covered == 0:
                pixels.append((0, 0, 0, 0))
            else:
                pixels.append((red // covered, green // covered, blue // covered, FULL_ALPHA * covered // samples))
        rows.append(pixels)
    return rows


def padded(row_bytes):
    """DIB rows are padded to a multiple of four bytes."""
    return row_bytes + b"\0" * (-len(row_bytes) % 4)


def and_mask(transparent_rows, size):
    """The 1-bit mask, bottom row first: 1 where the background shows through."""
    out = b""
    for flags in reversed(transparent_rows):
        bits = bytearray((size + 7) // 8)
        for col, clear in enumerate(flags):
            if clear:
                bits[col // 8] |= 0x80 >> (col % 8)
        out += padded(bytes(bits))
    return out


def bitmap_header(size, bits, image_bytes):
    # The height counts the colour image and the mask together.
    return struct.pack("<IiiHHIIiiII", BITMAPINFOHEADER_SIZE, size, 2 * size, 1, bits, 0, image_bytes, 0, 0, 0, 0)


def dib_image(size, bits):
    """One icon image: BITMAPINFOHEADER, colour table (8-bit only), colour bits, AND mask."""
    if bits == 32:
        rgba = render_rgba(size)
        xor = b"".join(
            padded(b"".join(struct.pack("BBBB", b, g, r, a) for r, g, b, a in row)) for row in reversed(rgba))
        mask = and_mask([[a == 0 for *_, a in row] for row in rgba], size)
        table = b""
    else:
        indexed = render_indexed(size)
        mask = and_mask([[i == TRANSPARENT for i in row] for row in indexed], size)
        if bits == 24:
            black = (0, 0, 0)
            xor = b"".join(
                padded(b"".join(struct.pack("BBB", *reversed(COLOURS.get(i, black))) for i in row))
                for row in reversed(indexed))
            table = b""
        elif bits == 8:
            xor = b"".join(padded(bytes(row)) for row in reversed(indexed))
            entries = [COLOURS.get(i, (0, 0, 0)) for i in range(PALETTE_ENTRIES)]
            table = b"".join(struct.pack("BBBB", b, g, r, 0) for r, g, b in entries)
        else:
            raise ValueError(f"unsupported bit count {bits}")
    return bitmap_header(size, bits, len(xor) + len(mask)) + table + xor + mask


def icon_file():
    images = [dib_image(size, bits) for size, bits in IMAGES]
    out = struct.pack("<HHH", 0, ICON_TYPE, len(images))
    offset = ICONDIR_SIZE + ICONDIRENTRY_SIZE * len(images)
    for (size, bits), data in zip(IMAGES, images):
        colour_count = 0  # 0 for 8 bits and more per pixel
        out += struct.pack("<BBBBHHII", size % 256, size % 256, colour_count, 0, 1, bits, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def preview_png(scale=4, gap=8):
    """The five images side by side, each enlarged, on white: RGB, 8 bits per channel."""
    white = (255, 255, 255)
    tiles = []
    for size, bits in IMAGES:
        if bits == 32:
            rows = [[tuple((c * a + w * (FULL_ALPHA - a)) // FULL_ALPHA for c, w in zip((r, g, b), white))
                     for r, g, b, a in row] for row in render_rgba(size)]
        else:
            rows = [[COLOURS.get(i, white) for i in row] for row in render_indexed(size)]
        tiles.append(rows)
    height = max(size for size, _ in IMAGES) * scale
    width = sum(size * scale for size, _ in IMAGES) + gap * (len(IMAGES) + 1)
    canvas = [[white] * width for _ in range(height + 2 * gap)]
    left = gap
    for tile in tiles:
        size = len(tile)
        for row in range(size * scale):
            for col in range(size * scale):
                canvas[gap + row][left + col] = tile[row // scale][col // scale]
        left += size * scale + gap
    raw = b"".join(b"\0" + bytes(c for pixel in row for c in pixel) for row in canvas)
    header = struct.pack(">IIBBBBB", width, len(canvas), 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + png_chunk(b"IDAT", zlib.compress(raw, 9)) + png_chunk(
        b"IEND", b"")


def rgba_png(size):
    """The smoothed image of one size, as a PNG with an alpha channel: RGBA, 8 bits per channel."""
    raw = b"".join(b"\0" + bytes(c for pixel in row for c in pixel) for row in render_rgba(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + png_chunk(b"IDAT", zlib.compress(raw, 9)) + png_chunk(
        b"IEND", b"")


def main(argv):
    if len(argv) == 2 and not argv[1].startswith("-"):
        data = icon_file()
    elif len(argv) == 3 and argv[1] == "--preview":
        data = preview_png()
    elif len(argv) == 4 and argv[1] == "--png" and argv[2].isdigit() and 8 <= int(argv[2]) <= 512:
        data = rgba_png(int(argv[2]))
    else:
        sys.stderr.write("usage: make_icon.py OUT.ico | make_icon.py --png SIZE OUT.png | make_icon.py --preview OUT.png\n")
        return 2
    with open(argv[-1], "wb") as out:
        out.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
