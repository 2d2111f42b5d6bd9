#!/usr/bin/python3
"""imgpack extract --png as another program reads it: Pillow opens every
file, and each pixel (in RGB or RGBA, whatever the file's layout) is checked
against the archive's 5-5-5 value worked out here, independently of imgpack
(channels widened by bit replication, bit 15 in alpha 254, none set: no
alpha at all).

usage: png_out_test.py IMGPACK
"""
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

from PIL import Image

IMGPACK = None
CHROMIUM = shutil.which("chromium")


def entry(width, height, name, pixels):
    assert len(pixels) == width * height
    return (struct.pack("<HH", width, height) + name.encode() + b"\0" +
            struct.pack("<%dH" % len(pixels), *pixels))


def widen(v):
    return (v << 3) | (v >> 2)


def expected(value, alpha):
    rgb = (widen(value >> 10 & 31), widen(value >> 5 & 31), widen(value & 31))
    return rgb + ((254 if value & 0x8000 else 255,) if alpha else ())


def chunks(data):
    """The PNG's chunks, their CRCs checked."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, found = 8, []
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        crc, = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        assert crc == zlib.crc32(kind + body), kind
        found.append((kind.decode(), body))
        at += 12 + length
    return found


class ExtractPng(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="png-out-test-")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def extract(self, entries, *args):
        with open(os.path.join(self.dir, "image.dat"), "wb") as f:
            for e in entries:
                f.write(entry(*e))
        return subprocess.run([IMGPACK, "extract", "--png", *args], cwd=self.dir,
                              capture_output=True)

    def test_every_pixel_value_reads_back_as_its_widened_channels(self):
        every = list(range(65536))  # bit 15 set in half of them
        no_bit15 = [(v * 7919) & 0x7FFF for v in range(333 * 201)]
        rng = random.Random(5)
        cases = [
            (256, 256, "every.bmp", every, True),
            (333, 201, "frames/odd.BMP", no_bit15, False),
            (1, 37, "column.bmp", [0x8000 | v for v in range(37)], True),
            (41, 1, "row", no_bit15[:41], False),
            # Over a block of rows read at once, and over what is compressed
            # whole (8 MiB of filtered rows): compressed in pieces, an IDAT
            # chunk each.
            (1500, 1500, "big.bmp", [rng.randrange(65536) for _ in range(1500 * 1500)], True),
        ]
        run = self.extract([c[:4] for c in cases] + [(0, 9, "empty.bmp", [])], "--mkdir", "-C", "out")
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        for width, height, name, pixels, alpha in cases:
            with self.subTest(name=name):
                png = {"every.bmp": "every.png", "frames/odd.BMP": "frames/odd.png",
                       "column.bmp": "column.png", "row": "row.png", "big.bmp": "big.png"}[name]
                path = os.path.join(self.dir, "out", png)
                with Image.open(path) as image:
                    self.assertEqual(image.size, (width, height))
                    self.assertEqual(list(image.convert("RGBA" if alpha else "RGB").getdata()),
                                     [expected(v, alpha) for v in pixels])
                    if not alpha:
                        self.assertNotIn(image.mode, ("RGBA", "LA"))
                        self.assertNotIn("transparency", image.info)
                with open(path, "rb") as f:
                    found = dict(chunks(f.read()))
                # 5 bits a colour channel, 8 of alpha, in the layout chosen.
                colour_type = found["IHDR"][9]
                self.assertEqual(found["sBIT"], bytes({0: [5], 2: [5, 5, 5], 3: [5, 5, 5],
                                                       4: [5, 8], 6: [5, 5, 5, 8]}[colour_type]))
                if name == "big.bmp":
                    self.assertGreater(sum(1 for kind, _ in chunks(open(path, "rb").read())
                                           if kind == "IDAT"), 1)
        # An empty image has no PNG form: no bytes, as imgunpack writes it.
        self.assertEqual(os.path.getsize(os.path.join(self.dir, "out", "empty.png")), 0)

    def test_each_png_level_writes_the_same_pixels(self):
        # Drawn (flat runs, ramps), with bit 15 in places; one image over
        # the 8 MiB compressed whole, so in pieces.
        drawn = [((x // 6) << 10 | (y // 4 & 31) << 5 | (x * y // 97 & 31) |
                  (0x8000 if (x + y) % 23 == 0 else 0)) for y in range(120) for x in range(200)]
        large = [(x // 40 << 10 | y // 40) & 0x7FFF for y in range(1800) for x in range(1600)]
        images = [(200, 120, "drawn.bmp", drawn, True), (1600, 1800, "large.bmp", large, False)]
        # Each image's pixels as Pillow gives them, worked out once.
        wanted = {name: bytes(c for v in pixels for c in expected(v, alpha))
                  for _, _, name, pixels, alpha in images}
        sizes = {}
        for level in [None, "fast", "balanced", "small"]:
            out = level or "default"
            args = ["--png-level", level] if level else []
            run = self.extract([i[:4] for i in images], *args, "--mkdir", "-C", out)
            self.assertEqual((run.returncode, run.stderr), (0, b""))
            for width, height, name, _, alpha in images:
                png = os.path.join(self.dir, out, name[:-4] + ".png")
                with self.subTest(level=level, name=name), Image.open(png) as image:
                    self.assertEqual(image.size, (width, height))
                    self.assertTrue(image.convert("RGBA" if alpha else "RGB").tobytes() ==
                                    wanted[name])
                with open(png, "rb") as f:
                    sizes[out, name] = f.read()
            # -O writes the same file.
            one = subprocess.run([IMGPACK, "extract", "--png", *args, "-O", "image.dat",
                                  "drawn.bmp"], cwd=self.dir, capture_output=True)
            self.assertEqual(one.stdout, sizes[out, "drawn.bmp"])
        for _, _, name, _, _ in images:
            with self.subTest(name=name):
                # balanced unless told; each level smaller than the one before.
                self.assertEqual(sizes["default", name], sizes["balanced", name])
                self.assertGreater(len(sizes["fast", name]), len(sizes["balanced", name]))
                self.assertGreater(len(sizes["balanced", name]), len(sizes["small", name]))

    def test_standard_output_gets_the_files_bytes(self):
        pixels = [0x7FFF, 0x8000, 0x1234, 0]
        run = self.extract([(2, 2, "a.bmp", pixels)], "-C", ".")
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(os.path.join(self.dir, "a.png"), "rb") as f:
            written = f.read()
        out = subprocess.run([IMGPACK, "extract", "--png", "-O", "image.dat", "a.bmp"],
                             cwd=self.dir, capture_output=True)
        self.assertEqual((out.returncode, out.stderr), (0, b""))
        self.assertEqual(out.stdout, written)

    def test_png_names_refusals_and_aliases(self):
        long_name = "n" * 252 + ".bm"  # 255 bytes: a BMP name that will do
        run = self.extract([(1, 1, "x.bmp", [1]), (1, 1, "x.BMP", [2]),
                            (1, 1, long_name, [3]), (1, 1, "../up.bmp", [4])], "-C", ".")
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr.decode(),
                         "imgpack: x.png: entries #1, #2 write this file; #2 is written, "
                         "as imgunpack leaves it\n"
                         f"imgpack: {long_name}.png: its PNG name is longer than 255 bytes (259)\n"
                         "imgpack: ../up.png: Names may not have a .. component\n")
        with Image.open(os.path.join(self.dir, "x.png")) as image:
            self.assertEqual(image.convert("RGB").getpixel((0, 0)), expected(2, False))
        self.assertEqual(sorted(os.listdir(self.dir)), ["image.dat", "x.png"])

    def test_the_browser_shows_the_colours(self):
        if CHROMIUM is None:
            if os.environ.get("CI") == "true":
                self.fail("chromium is missing (tools/install-test-deps.sh installs it)")
            self.skipTest("chromium is missing")
        red, teal = 31 << 10, 31 << 5 | 16
        run = self.extract([(40, 30, "two.bmp", [red if x < 20 else teal
                                                 for _ in range(30) for x in range(40)])], "-C", ".")
        self.assertEqual(run.returncode, 0, run.stderr)
        shot = os.path.join(self.dir, "shot.png")
        subprocess.run(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
             "--force-device-scale-factor=1", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--window-size=200,200",
             "--user-data-dir=" + os.path.join(self.dir, "chromium"), "--screenshot=" + shot,
             "file://" + os.path.join(self.dir, "two.png")],
            capture_output=True, timeout=120, check=True)
        with Image.open(shot) as image:
            colours = list(image.convert("RGB").getdata())
        self.assertEqual(colours.count((255, 0, 0)), 600)
        self.assertEqual(colours.count((0, 255, 132)), 600)


if __name__ == "__main__":
    IMGPACK = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
