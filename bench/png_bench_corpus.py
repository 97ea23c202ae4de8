#!/usr/bin/env python3
"""Writes the screenshot-like, photo-like and gradient PNG files of the optimiser benchmark
into OUT_DIR (the test fixtures are added by png_optimize_bench.sh). Only the
standard library is used; the files are the same on every run. They are written
the way a plain encoder writes them: one filter for every row, zlib level 6.

Usage: python3 bench/png_bench_corpus.py OUT_DIR
"""
import math
import os
import random
import struct
import sys
import zlib


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def write_png(path, width, height, ct, depth, rows, filter_type=1, level=6, interlace=0):
    """rows: list of bytes objects (packed pixels). Interlacing is not written."""
    channels = {0: 1, 2: 3, 4: 2, 6: 4}[ct]
    bpp = max(1, channels * depth // 8)
    out = bytearray()
    prev = bytes(len(rows[0]))
    for row in rows:
        out.append(filter_type)
        if filter_type == 0:
            out += row
        elif filter_type == 1:
            out += bytes((row[i] - (row[i - bpp] if i >= bpp else 0)) & 0xFF for i in range(len(row)))
        else:  # Up
            out += bytes((row[i] - prev[i]) & 0xFF for i in range(len(row)))
        prev = row
    data = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, ct, 0, 0, interlace))
            + chunk(b"IDAT", zlib.compress(bytes(out), level)) + chunk(b"IEND", b""))
    with open(path, "wb") as f:
        f.write(data)


def screenshot(rnd, width, height, alpha=False, dark=False):
    """A desktop-like picture: title bar, side bar, text lines, buttons, an icon grid."""
    bg = (30, 30, 36) if dark else (246, 246, 248)
    fg = (220, 220, 225) if dark else (35, 35, 40)
    accent = (rnd.randrange(40, 200), rnd.randrange(40, 200), rnd.randrange(120, 255))
    px = [[bg] * width for _ in range(height)]

    def rect(x0, y0, x1, y1, c):
        for y in range(max(0, y0), min(height, y1)):
            row = px[y]
            for x in range(max(0, x0), min(width, x1)):
                row[x] = c

    rect(0, 0, width, 32, accent)
    rect(0, 32, 200, height, (40, 40, 48) if dark else (232, 232, 236))
    for i in range(12):
        rect(16, 48 + i * 28, 180, 48 + i * 28 + 14, (90, 90, 100) if i % 4 else accent)
    y = 56
    while y < height - 40:
        x = 224
        line_end = rnd.randrange(width // 2, width - 24)
        while x < line_end:
            word = rnd.randrange(12, 70)
            for gx in range(x, min(x + word, line_end), 7):  # glyph-like strokes
                rect(gx, y, gx + 5, y + 11, fg)
                if rnd.random() < 0.3:
                    rect(gx + 1, y + 3, gx + 4, y + 8, bg)
            x += word + 8
        y += 22 if rnd.random() < 0.8 else 44
    for i in range(4):
        bx = 224 + i * 130
        rect(bx, height - 36, bx + 110, height - 12, accent)
    for yy in range(40, 100):  # a gradient banner
        for xx in range(width - 260, width - 20):
            t = (xx - (width - 260)) / 240
            px[yy][xx] = (int(accent[0] * (1 - t) + 255 * t), int(accent[1] * (1 - t) + 128 * t), int(accent[2] * (1 - t)))
    if alpha:
        rows = []
        for yy, row in enumerate(px):
            a_row = bytearray()
            for xx, c in enumerate(row):
                edge = min(xx, yy, width - 1 - xx, height - 1 - yy)
                a = 255 if edge >= 8 else edge * 32
                a_row += bytes((*c, a))
            rows.append(bytes(a_row))
        return rows
    return [bytes(v for c in row for v in c) for row in px]


def value_noise(rnd, width, height, cell):
    gw, gh = width // cell + 2, height // cell + 2
    grid = [[rnd.random() for _ in range(gw)] for _ in range(gh)]
    out = []
    for y in range(height):
        gy, fy = divmod(y / cell, 1)
        gy = int(gy)
        row = []
        g0, g1 = grid[gy], grid[gy + 1]
        for x in range(width):
            gx, fx = divmod(x / cell, 1)
            gx = int(gx)
            top = g0[gx] * (1 - fx) + g0[gx + 1] * fx
            bottom = g1[gx] * (1 - fx) + g1[gx + 1] * fx
            row.append(top * (1 - fy) + bottom * fy)
        out.append(row)
    return out


def photo(rnd, width, height, depth=8, grey=False, noise=6.0):
    """A photo-like picture: smooth shapes at four scales, a vignette and sensor noise."""
    octaves = [(value_noise(rnd, width, height, cell), weight)
               for cell, weight in ((131, 0.5), (53, 0.25), (19, 0.15), (7, 0.1))]
    tint = [rnd.uniform(0.6, 1.2) for _ in range(3)]
    top = (1 << depth) - 1
    rows = []
    for y in range(height):
        row = bytearray()
        for x in range(width):
            dx, dy = x / width - 0.5, y / height - 0.5
            vignette = 1 - 0.8 * (dx * dx + dy * dy)
            base = sum(n[y][x] * wt for n, wt in octaves) * vignette
            chans = [base] if grey else [base * t for t in tint]
            for c in chans:
                v = c * top + rnd.gauss(0, noise * top / 255)
                v = 0 if v < 0 else top if v > top else int(v)
                row += bytes((v,)) if depth == 8 else struct.pack(">H", v)
        rows.append(bytes(row))
    return rows


def gradient(kind, width, height, depth=8):
    """Smooth synthetic ramps, where a row filter chosen by a tie of the heuristics shows."""
    top = (1 << depth) - 1
    rows = []
    for y in range(height):
        row = bytearray()
        for x in range(width):
            if kind == "h":
                chans = (x * top // (width - 1),)
            elif kind == "v":
                chans = (y * top // (height - 1),)
            elif kind == "diag":
                chans = ((x + y) * top // (width + height - 2),)
            elif kind == "rgb":
                chans = (x * 255 // (width - 1), y * 255 // (height - 1), (x + y) * 255 // (width + height - 2))
            elif kind == "rgba":
                chans = (x * 255 // (width - 1), y * 255 // (height - 1), 128, 255 - x * 255 // (width - 1))
            elif kind == "radial":
                d = math.hypot(x - width / 2, y - height / 2)
                chans = (int(d) & 255, x * 255 // (width - 1), y * 255 // (height - 1))
            else:  # "bands": horizontal bands three rows high
                chans = (y // 3 & 255, y // 3 & 255, 128)
            for c in chans:
                row += bytes((c,)) if depth == 8 else struct.pack(">H", c)
        rows.append(bytes(row))
    return rows


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rnd = random.Random(7)
    jobs = []
    for i, (w, h) in enumerate([(1280, 800), (1024, 768), (800, 600), (1366, 768), (640, 480), (1440, 900)]):
        jobs.append((f"screenshot_{i}.png", w, h, 2, 8, lambda w=w, h=h, i=i: screenshot(rnd, w, h, dark=i % 2 == 1),
                     i % 3))
    for i, (w, h) in enumerate([(800, 600), (640, 400)]):
        jobs.append((f"screenshot_alpha_{i}.png", w, h, 6, 8, lambda w=w, h=h: screenshot(rnd, w, h, alpha=True), 0))
    for i, (w, h) in enumerate([(800, 533), (640, 480), (1024, 683), (600, 800), (720, 480), (512, 512)]):
        jobs.append((f"photo_{i}.png", w, h, 2, 8, lambda w=w, h=h, i=i: photo(rnd, w, h, noise=3.0 + i), i % 3))
    jobs.append(("photo_grey.png", 640, 480, 0, 8, lambda: photo(rnd, 640, 480, grey=True), 2))
    jobs.append(("photo_16bit.png", 480, 320, 2, 16, lambda: photo(rnd, 480, 320, depth=16, noise=2.0), 1))
    jobs.append(("photo_grey_16bit.png", 400, 300, 0, 16, lambda: photo(rnd, 400, 300, depth=16, grey=True), 0))
    for kind, w, h, ct, depth, filt in [("h", 256, 256, 0, 8, 1), ("v", 256, 256, 0, 8, 0), ("diag", 256, 256, 0, 8, 2),
                                        ("rgb", 256, 256, 2, 8, 1), ("rgba", 256, 256, 6, 8, 0),
                                        ("radial", 512, 512, 2, 8, 1), ("rgb", 1024, 768, 2, 8, 1),
                                        ("bands", 1024, 768, 2, 8, 0), ("h", 512, 64, 0, 16, 1)]:
        jobs.append((f"gradient_{kind}_{w}x{h}_{depth}bit.png", w, h, ct, depth,
                     lambda kind=kind, w=w, h=h, depth=depth: gradient(kind, w, h, depth), filt))
    for name, w, h, ct, depth, make, filt in jobs:
        path = os.path.join(out, name)
        if not os.path.exists(path):
            write_png(path, w, h, ct, depth, make(), filter_type=filt)
    print(f"{len(jobs)} files in {out}")


if __name__ == "__main__":
    main()
