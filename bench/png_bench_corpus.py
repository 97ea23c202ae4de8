#!/usr/bin/env python3
"""Writes the PNG sets of the optimiser benchmark into OUT_DIR, one folder each:

screenshots/  the window screenshots (1280x800) that the window tests leave in
              build/e2e-shots/ (run a suite first, for instance
              tests/e2e/run.sh "$PWD/build/merrowvane-test" settings.test.mjs),
              or those of SHOTS_DIR;
photos/       real photos saved as PNG: ImageMagick's `convert` of the JPEG
              photos of Debian's mate-backgrounds (PHOTOS of them, default 6,
              at full size) and of librsvg's test images;
icons/        about 200 PNG icons from /usr/share/icons, every n-th by path;
suite/        small files after the manner of the PNG test suite: every colour
              type and bit depth plain and interlaced, sizes 1 to 40, palettes,
              transparency, gamma and text chunks, each filter type and zlib
              levels 0 to 9 (made here with zlib), and the valid test fixtures
              (animated ones left out, since optipng does not keep animations);
gradients/    smooth synthetic ramps, where the row heuristics tie.

A set whose sources are missing is left empty, with a note on standard error.
Files already present are kept, so a second run costs nothing.

Usage: python3 bench/png_bench_corpus.py OUT_DIR
"""
import glob
import os
import random
import shutil
import struct
import subprocess
import sys
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}
DEPTHS = {0: (1, 2, 4, 8, 16), 2: (8, 16), 3: (1, 2, 4, 8), 4: (8, 16), 6: (8, 16)}
ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def note(text):
    print(text, file=sys.stderr)


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def pack_row(samples, depth):
    if depth == 16:
        return b"".join(struct.pack(">H", s) for s in samples)
    if depth == 8:
        return bytes(samples)
    out, acc, nbits = bytearray(), 0, 0
    for s in samples:
        acc, nbits = (acc << depth) | s, nbits + depth
        if nbits == 8:
            out.append(acc)
            acc, nbits = 0, 0
    if nbits:
        out.append(acc << (8 - nbits))
    return bytes(out)


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    return a if pa <= pb and pa <= pc else b if pb <= pc else c


def filter_rows(rows, bpp, filter_type):
    """filter_type 0-4 for every row, or None to cycle through them."""
    out, prev = bytearray(), None
    for y, row in enumerate(rows):
        kind = (y % 5) if filter_type is None else filter_type
        out.append(kind)
        for i, x in enumerate(row):
            a = row[i - bpp] if i >= bpp else 0
            b = prev[i] if prev is not None else 0
            c = prev[i - bpp] if prev is not None and i >= bpp else 0
            out.append((x - [0, a, b, (a + b) // 2, paeth(a, b, c)][kind]) & 0xFF)
        prev = row
    return bytes(out)


def write_png(path, pixels, ct, depth, interlace=0, palette=None, trns=None, extra=b"", filter_type=None, level=6):
    """pixels: rows of tuples of samples (palette indices for colour type 3)."""
    h, w = len(pixels), len(pixels[0])
    bpp = max(1, CHANNELS[ct] * depth // 8)
    passes = ADAM7 if interlace else [(0, 0, 1, 1)]
    raw = bytearray()
    for x0, y0, dx, dy in passes:
        sub = [[px for px in row[x0::dx]] for row in pixels[y0::dy]]
        sub = [r for r in sub if r]
        if sub:
            raw += filter_rows([pack_row([s for px in r for s in px], depth) for r in sub], bpp, filter_type)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, ct, 0, 0, interlace)) + extra
    if palette is not None:
        data += chunk(b"PLTE", b"".join(bytes(c) for c in palette))
    if trns is not None:
        data += chunk(b"tRNS", trns)
    data += chunk(b"IDAT", zlib.compress(bytes(raw), level)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


def pattern(w, h, ct, depth, seed=0):
    """Gradients and a checker, with a little noise, in the samples of one layout."""
    rnd = random.Random(seed)
    top = (1 << depth) - 1
    rows = []
    for y in range(h):
        row = []
        for x in range(w):
            g = (x * top) // max(1, w - 1)
            v = (y * top) // max(1, h - 1)
            c = top if (x // 4 + y // 4) % 2 else top // 3
            n = min(top, g + (rnd.randrange(2) if depth >= 8 else 0))
            row.append({0: (n,), 2: (g, v, c), 3: ((x // 4 + y) % (1 << depth),), 4: (n, v), 6: (g, v, c, top - v)}[ct])
        rows.append(row)
    return rows


def write_suite(out):
    if glob.glob(os.path.join(out, "*.png")):
        return
    n = 0

    def put(name, *args, **kw):
        nonlocal n
        write_png(os.path.join(out, name + ".png"), *args, **kw)
        n += 1

    def palette_of(depth):
        return [((i * 85) % 256, (i * 40) % 256, 255 - (i * 16) % 256) for i in range(1 << depth)]

    for ct, depths in DEPTHS.items():  # every layout, plain and interlaced
        for depth in depths:
            img = pattern(32, 32, ct, depth, seed=ct * 100 + depth)
            pal = palette_of(depth) if ct == 3 else None
            for il in (0, 1):
                put(f"bas{'i' if il else 'n'}{ct}c{depth:02d}", img, ct, depth, il, palette=pal)
    for size in list(range(1, 10)) + list(range(32, 41)):  # odd sizes
        img = pattern(size, size, 3, 4, seed=size)
        for il in (0, 1):
            put(f"s{size:02d}{'i' if il else 'n'}3p04", img, 3, 4, il, palette=palette_of(4))
    for ct, depth in ((0, 4), (0, 8), (0, 16), (2, 8), (2, 16), (3, 8)):  # transparency
        img = pattern(32, 32, ct, depth, seed=7)
        if ct == 3:
            put("tbbn3p08", img, 3, 8, palette=palette_of(8), trns=bytes(range(0, 256, 8)))
            put("tp0n3p08", img, 3, 8, palette=palette_of(8))
        else:
            key = img[5][5]
            put(f"tbbn{ct}c{depth:02d}", img, ct, depth,
                trns=b"".join(struct.pack(">H", s) for s in key),
                extra=chunk(b"bKGD", b"".join(struct.pack(">H", s) for s in key)))
    for gamma in (35000, 45000, 45455, 55000, 70000, 100000):  # gamma chunks
        for ct, depth in ((0, 8), (2, 8), (3, 4)):
            img = pattern(32, 32, ct, depth, seed=gamma)
            put(f"g{gamma // 1000:03d}n{ct}c{depth:02d}", img, ct, depth, palette=palette_of(depth) if ct == 3 else None,
                extra=chunk(b"gAMA", struct.pack(">I", gamma)))
    for ct, depth in ((0, 8), (2, 8), (3, 8), (4, 8), (6, 8)):  # each filter type
        img = pattern(32, 32, ct, depth, seed=3)
        for f in (0, 1, 2, 3, 4):
            put(f"f{f:02d}n{ct}c08", img, ct, depth, filter_type=f, palette=palette_of(8) if ct == 3 else None)
    for level in range(10):  # zlib levels
        put(f"z{level:02d}n2c08", pattern(32, 32, 2, 8, seed=9), 2, 8, filter_type=0, level=level)
    texts = [(b"tEXt", b"Title\x00PngSuite-like"), (b"tEXt", b"Author\x00Merrowvane bench"),
             (b"zTXt", b"Comment\x00\x00" + zlib.compress(b"A longer comment " * 20)),
             (b"iTXt", b"Description\x00\x00\x00en\x00\x00" + "Beschreibung über".encode())]
    for i in range(1, len(texts) + 1):  # text chunks
        for ct in (0, 2, 6):
            extra = b"".join(chunk(k, v) for k, v in texts[:i])
            put(f"ct{i}n{ct}c08", pattern(32, 32, ct, 8, seed=i), ct, 8, extra=extra)
    for ct in (2, 6):  # physical size, time, suggested palette, significant bits
        img = pattern(32, 32, ct, 8, seed=ct)
        put(f"cdun{ct}c08", img, ct, 8, extra=chunk(b"pHYs", struct.pack(">IIB", 2835, 2835, 1)))
        put(f"cm0n{ct}c08", img, ct, 8, extra=chunk(b"tIME", struct.pack(">HBBBBB", 2000, 1, 1, 12, 34, 56)))
        put(f"ps1n{ct}c08", img, ct, 8, extra=chunk(b"sPLT", b"six-cube\x00\x08" + bytes(6 * 16)))
        put(f"cs8n{ct}c08", img, ct, 8, extra=chunk(b"sBIT", bytes([8] * CHANNELS[ct])))
    note(f"suite: {n} generated files")


def copy_fixtures(out):
    for f in sorted(glob.glob(os.path.join(ROOT, "tests", "fixtures", "png", "valid", "*.png"))):
        with open(f, "rb") as src:
            if b"acTL" in src.read():
                continue
        dst = os.path.join(out, "fixture_" + os.path.basename(f))
        if not os.path.exists(dst):
            shutil.copyfile(f, dst)


def write_screenshots(out):
    src = os.environ.get("SHOTS_DIR") or os.path.join(ROOT, "build", "e2e-shots")
    shots = sorted(glob.glob(os.path.join(src, "*.png")))
    if not shots:
        note(f"screenshots: none in {src}; run a window test suite first (see the head of this script)")
    for f in shots:
        dst = os.path.join(out, os.path.basename(f))
        if not os.path.exists(dst):
            shutil.copyfile(f, dst)


def write_photos(out):
    jpegs = sorted(glob.glob("/usr/share/backgrounds/mate/nature/*.jpg"))
    if not jpegs:
        note("photos: no JPEG photos in /usr/share/backgrounds/mate/nature (apt-get install mate-backgrounds)")
    count = int(os.environ.get("PHOTOS", "6"))
    jpegs = jpegs[::max(1, len(jpegs) // max(1, count))][:count]
    jpegs += sorted(glob.glob("/usr/libexec/installed-tests/RSVG/fixtures/reftests/svg1.1/*/*.jpg"))
    if not shutil.which("convert"):
        note("photos: ImageMagick's convert is missing (apt-get install imagemagick)")
        return
    for f in jpegs:
        dst = os.path.join(out, os.path.splitext(os.path.basename(f))[0] + ".png")
        if not os.path.exists(dst):
            subprocess.run(["convert", f, dst], check=True)


def write_icons(out, wanted=200):
    icons = sorted(glob.glob("/usr/share/icons/**/*.png", recursive=True))
    if not icons:
        note("icons: no PNG icons in /usr/share/icons")
    for f in icons[::max(1, len(icons) // wanted)][:wanted]:
        dst = os.path.join(out, os.path.relpath(f, "/usr/share/icons").replace(os.sep, "_"))
        if not os.path.exists(dst):
            shutil.copyfile(f, dst)


def gradient(kind, width, height, depth=8):
    top = (1 << depth) - 1
    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            if kind == "h":
                row.append((x * top // (width - 1),))
            elif kind == "v":
                row.append((y * top // (height - 1),))
            elif kind == "diag":
                row.append(((x + y) * top // (width + height - 2),))
            elif kind == "rgb":
                row.append((x * 255 // (width - 1), y * 255 // (height - 1), (x + y) * 255 // (width + height - 2)))
            elif kind == "rgba":
                row.append((x * 255 // (width - 1), y * 255 // (height - 1), 128, 255 - x * 255 // (width - 1)))
            else:  # "bands": horizontal bands three rows high
                row.append((y // 3 & 255, y // 3 & 255, 128))
        rows.append(row)
    return rows


def write_gradients(out):
    for kind, w, h, ct, depth, filt in [("h", 256, 256, 0, 8, 1), ("v", 256, 256, 0, 8, 0), ("diag", 256, 256, 0, 8, 2),
                                        ("rgb", 256, 256, 2, 8, 1), ("rgba", 256, 256, 6, 8, 0),
                                        ("rgb", 1024, 768, 2, 8, 1), ("bands", 1024, 768, 2, 8, 0),
                                        ("h", 512, 64, 0, 16, 1)]:
        path = os.path.join(out, f"gradient_{kind}_{w}x{h}_{depth}bit.png")
        if not os.path.exists(path):
            write_png(path, gradient(kind, w, h, depth), ct, depth, filter_type=filt)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    makers = {"screenshots": write_screenshots, "photos": write_photos, "icons": write_icons,
              "suite": lambda d: (write_suite(d), copy_fixtures(d)), "gradients": write_gradients}
    for name, make in makers.items():
        folder = os.path.join(out, name)
        os.makedirs(folder, exist_ok=True)
        make(folder)
        print(f"{name}: {len(glob.glob(os.path.join(folder, '*.png')))} files in {folder}")


if __name__ == "__main__":
    main()
