#!/usr/bin/env python3
"""A plain script-language extractor of the same format, for comparison:
reads image.dat in the working directory and writes the same BMP files."""
import struct

def main():
    with open("image.dat", "rb") as f:
        data = f.read()
    at = 0
    while at < len(data):
        w, h = struct.unpack_from("<HH", data, at)
        end = data.index(b"\0", at + 4)
        name = data[at + 4:end].decode("latin-1")
        at = end + 1
        size = w * h * 2
        pixels = data[at:at + size]
        at += size
        with open(name, "wb") as out:
            if w == 0 or h == 0:
                continue
            stride = (w * 2 + 3) & ~3
            pad = b"\0" * (stride - w * 2)
            rows = [pixels[r * w * 2:(r + 1) * w * 2] + pad for r in range(h - 1, -1, -1)]
            s = stride * h
            out.write(struct.pack("<2sIHHI", b"BM", 54 + s, 0, 0, 54))
            out.write(struct.pack("<IiiHHIIiiII", 40, w, h, 1, 16, 0, s, 0, 0, 0, 0))
            out.write(b"".join(rows))

main()
