#!/usr/bin/python3
"""Writes a large binary PPM mirror-tiled from a bundled colour photograph, a row at a time.

    bench/mirror_photo.py PHOTO.ppm WIDTH HEIGHT OUT.ppm

Each band of the photograph's height is the photograph and its mirror image side by side,
repeated across, shifted sideways by a different amount from band to band and mirrored up and
down every other band, so that no edge of the tiling falls on the same column twice in a row.
Only the photograph and one row of the output are held in memory, whatever the size.
"""
import sys


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields = []
    at = 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at) + 1
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    if fields[0] != b"P6" or int(fields[3]) != 255:
        raise SystemExit("mirror_photo: %s is not an 8-bit binary PPM" % path)
    width, height = int(fields[1]), int(fields[2])
    pixels = data[at + 1:at + 1 + width * height * 3]
    rows = [pixels[r * width * 3:(r + 1) * width * 3] for r in range(height)]
    return width, height, rows


def main():
    if len(sys.argv) != 5:
        raise SystemExit(__doc__)
    width, height, rows = read_ppm(sys.argv[1])
    out_width, out_height = int(sys.argv[2]), int(sys.argv[3])
    # A row and its mirror image: one period of the tiling across.
    periods = []
    for row in rows:
        mirrored = b"".join(row[c * 3:c * 3 + 3] for c in range(width - 1, -1, -1))
        periods.append(row + mirrored)
    period = 2 * width
    repeats = out_width // period + 2
    with open(sys.argv[4], "wb") as out:
        out.write(b"P6\n%d %d\n255\n" % (out_width, out_height))
        for r in range(out_height):
            band, within = divmod(r, height)
            source = within if band % 2 == 0 else height - 1 - within
            shift = (band * 331) % period
            line = periods[source] * repeats
            out.write(line[shift * 3:(shift + out_width) * 3])


if __name__ == "__main__":
    main()
