"""Small pictures in the five chat formats, each with many mutants, and the
size the workers' decoder (Pillow, formats as the workers name them) reports
for every one: for comparing the core's picture check with that decoder.

Usage: mutate_pictures.py OUT_DIR

Writes each picture to OUT_DIR and prints one JSON line per picture:
  {"file": name, "format": seed format, "expect": "exact" | "refused" | null,
   "size": [width, height] | null}
"size" is the largest size Pillow reports while it opens the picture, loads
it and steps through its frames; null when Pillow cannot open it. "expect" is
set on the unmutated pictures: "exact" where the check must state Pillow's
size, "refused" where its headers disagree. The mutants are the same on
every run.
"""

import io
import json
import os
import random
import struct
import sys
import warnings
import zlib

from PIL import Image

FORMATS = ("PNG", "JPEG", "WEBP", "GIF", "BMP")
MUTANTS_PER_PICTURE = 250
# Pictures larger than this are measured from their headers only, never decoded.
LOAD_LIMIT = 1 << 20


def painted(mode, size):
    im = Image.new(mode, size)
    w, h = size
    im.putdata([((x * 37 + y * 11) % 256, (x * 5) % 256, (y * 23) % 256) if mode == "RGB" else (x + y) % 4
                for y in range(h) for x in range(w)])
    return im


def saved(im, fmt, **options):
    out = io.BytesIO()
    im.save(out, fmt, **options)
    return out.getvalue()


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def seeds():
    rgb = painted("RGB", (9, 6))
    frames = [painted("RGB", (8, 6)), Image.new("RGB", (8, 6), (200, 10, 10))]
    frames[1].paste(painted("RGB", (3, 2)), (4, 3))
    still_gif = saved(painted("P", (5, 3)), "GIF")
    jpeg = saved(rgb, "JPEG", quality=90)
    png = saved(rgb, "PNG")
    out = [
        ("png", "exact", png),
        ("apng", "exact", saved(frames[0], "PNG", save_all=True, append_images=frames[1:], duration=50)),
        ("jpeg", "exact", jpeg),
        ("jpeg-progressive", "exact", saved(rgb, "JPEG", progressive=True)),
        ("gif", "exact", still_gif),
        ("gif-animated", "exact", saved(frames[0], "GIF", save_all=True, append_images=frames[1:], duration=50)),
        ("webp-lossy", "exact", saved(rgb, "WEBP", quality=80)),
        ("webp-lossless", "exact", saved(rgb, "WEBP", lossless=True)),
        ("webp-animated", "exact", saved(frames[0], "WEBP", save_all=True, append_images=frames[1:], duration=50)),
        ("bmp", "exact", saved(rgb, "BMP")),
        ("bmp-palette", "exact", saved(painted("P", (5, 3)), "BMP")),
    ]
    # A GIF whose logical screen (1x1) is smaller than its frame.
    out.append(("gif-small-screen", "exact", still_gif[:6] + struct.pack("<HH", 1, 1) + still_gif[10:]))
    # A BMP stored top to bottom (a negative height).
    bmp = saved(rgb, "BMP")
    out.append(("bmp-top-down", "exact", bmp[:22] + struct.pack("<i", -6) + bmp[26:]))
    # A JPEG with a 1x1 frame header before its real one.
    sof = jpeg.index(b"\xff\xc0")
    length = struct.unpack(">H", jpeg[sof + 2:sof + 4])[0]
    header = bytearray(jpeg[sof:sof + 2 + length])
    header[5:9] = struct.pack(">HH", 1, 1)
    out.append(("jpeg-two-frame-headers", "refused", jpeg[:sof] + bytes(header) + jpeg[sof:]))
    # A PNG with a 1x1 header before its real one.
    small = png_chunk(b"IHDR", struct.pack(">II", 1, 1) + png[24:29])
    out.append(("png-two-headers", "refused", png[:8] + small + png[8:]))
    return out


BIG_VALUES = (0xFFFF, 0xFFFE, 0x8000, 0x4000, 0x1000, 0x0100, 0x00FF, 0x0001, 0)


def mutate(data, rng):
    data = bytearray(data)
    for _ in range(rng.randint(1, 2)):
        op = rng.randrange(4)
        if op == 0:  # a few bytes set at random
            for _ in range(rng.randint(1, 3)):
                data[rng.randrange(len(data))] = rng.randrange(256)
        elif op == 1:  # a 16-bit field set to a telling value
            at = rng.randrange(max(1, len(data) - 1))
            data[at:at + 2] = struct.pack(rng.choice(("<H", ">H")), rng.choice(BIG_VALUES))
        elif op == 2:  # a slice repeated elsewhere (a header, a chunk, a block twice)
            start = rng.randrange(len(data))
            piece = data[start:start + rng.randint(1, 48)]
            at = rng.randrange(len(data) + 1)
            data[at:at] = piece
        else:  # cut short
            del data[rng.randint(1, len(data)):]
        if not data:
            data = bytearray(b"\0")
    return bytes(data)


def decoder_size(data):
    """The largest size Pillow states for the picture, or None."""
    try:
        im = Image.open(io.BytesIO(data), formats=FORMATS)
    except Exception:  # noqa: BLE001 - any failure means Pillow refuses the bytes
        return None
    width, height = im.size
    try:
        if width * height <= LOAD_LIMIT:
            im.load()
            width, height = max(width, im.size[0]), max(height, im.size[1])
            for frame in range(1, min(getattr(im, "n_frames", 1), 8)):
                im.seek(frame)
                width, height = max(width, im.size[0]), max(height, im.size[1])
                if width * height > LOAD_LIMIT:
                    break
                im.load()
    except Exception:  # noqa: BLE001 - the sizes stated before a failure still count
        width, height = max(width, im.size[0]), max(height, im.size[1])
    return [width, height]


def main():
    out_dir = sys.argv[1]
    Image.MAX_IMAGE_PIXELS = None  # report every size; nothing large is decoded here
    warnings.simplefilter("ignore")
    n = 0
    for name, expect, data in seeds():
        pictures = [(expect, data)]
        rng = random.Random(name)
        pictures += [(None, mutate(data, rng)) for _ in range(MUTANTS_PER_PICTURE)]
        for kind, picture in pictures:
            file = f"{n:05d}-{name}"
            n += 1
            with open(os.path.join(out_dir, file), "wb") as f:
                f.write(picture)
            print(json.dumps({"file": file, "format": name, "expect": kind, "size": decoder_size(picture)}))


if __name__ == "__main__":
    main()
