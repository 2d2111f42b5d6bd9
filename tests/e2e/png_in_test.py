#!/usr/bin/python3
"""imgpack create and replace from PNG files, checked against another
reader: every PngSuite image (each colour type and depth, interlaced,
transparent) packs to the pixels other readers read from it (netpbm's
colours, ImageMagick's alpha), rounded to 5
bits; Pillow reads the sizes;
and what extract --png wrote packs back byte for byte.

usage: png_in_test.py IMGPACK PNGSUITE_DIR
"""
import glob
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
SUITE = None


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def entries(path):
    """The archive's entries: (width, height, name, pixels)."""
    with open(path, "rb") as f:
        data = f.read()
    at, found = 0, []
    while at < len(data):
        width, height = struct.unpack_from("<HH", data, at)
        end = data.index(b"\0", at + 4)
        name = data[at + 4:end].decode()
        count = width * height
        pixels = struct.unpack_from("<%dH" % count, data, end + 1)
        found.append((width, height, name, list(pixels)))
        at = end + 1 + 2 * count
    return found


def five(value, top):
    """A channel of 0 to `top` rounded to 5 bits."""
    return (value * 31 + top // 2) // top


def reference_pixels(path):
    """The image as two other readers read it, as 5-5-5 values: the colours
    as netpbm's pngtopam gives them (at the file's own depth, no gamma
    applied, as imgpack applies none), bit 15 where ImageMagick's alpha (16
    bits, every transparency applied) is not opaque. Each is right where
    the other is not: pngtopam leaves an RGB image's tRNS colour opaque,
    ImageMagick converts 16-bit gray as if it were linear; and Pillow
    leaves 1- to 4-bit gray's tRNS unapplied and cuts 16-bit colour to 8."""
    pam = subprocess.run(["pngtopam", "-alphapam", path], capture_output=True,
                         check=True).stdout
    head, raster = pam.split(b"ENDHDR\n", 1)
    fields = dict(line.split(b" ", 1) for line in head.split(b"\n")[1:] if b" " in line)
    depth, top = int(fields[b"DEPTH"]), int(fields[b"MAXVAL"])
    wide = top > 255
    values = struct.unpack((">%dH" if wide else "%dB") % (len(raster) // (2 if wide else 1)),
                           raster)
    rgba = subprocess.run(["convert", path, "-depth", "16", "rgba:-"], capture_output=True,
                          check=True).stdout
    alphas = struct.unpack(">%dH" % (len(rgba) // 2), rgba)[3::4]
    pixels = []
    for n, k in enumerate(range(0, len(values), depth)):
        r, g, b = values[k:k + 3] if depth >= 3 else (values[k],) * 3
        bit15 = alphas[n] != 65535
        pixels.append((0x8000 if bit15 else 0) | five(r, top) << 10 | five(g, top) << 5 |
                      five(b, top))
    return pixels


class PngIn(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="png-in-test-")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_every_pngsuite_image_packs_to_the_pixels_another_reader_reads(self):
        names = sorted(os.path.basename(p) for p in glob.glob(os.path.join(SUITE, "*.png")))
        self.assertGreater(len(names), 50)
        for name in names:
            shutil.copy(os.path.join(SUITE, name), self.dir)
        run = subprocess.run([IMGPACK, "create", "suite.dat", *names], cwd=self.dir,
                             capture_output=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        # Stored as given, which is said once a name.
        self.assertEqual(run.stderr.decode().splitlines()[0],
                         f"imgpack: {names[0]}: stored under this name, which imgunpack will "
                         "write BMP bytes to (--like OLD takes OLD's names)")
        self.assertEqual(len(run.stderr.splitlines()), len(names))
        packed = entries(os.path.join(self.dir, "suite.dat"))
        self.assertEqual([e[2] for e in packed], names)
        for width, height, name, pixels in packed:
            with self.subTest(name=name):
                with Image.open(os.path.join(self.dir, name)) as image:
                    self.assertEqual((width, height), image.size)
                # Compared as a whole, not element by element: a difference
                # shows the first pixel that differs.
                expected = reference_pixels(os.path.join(self.dir, name))
                differ = [k for k, (a, b) in enumerate(zip(pixels, expected)) if a != b]
                self.assertEqual(differ[:1] and [(differ[0], hex(pixels[differ[0]]),
                                                  hex(expected[differ[0]]))], [])
                self.assertEqual(len(pixels), len(expected))

    def test_a_png_is_known_by_its_signature_and_a_broken_one_refused(self):
        shutil.copy(os.path.join(SUITE, "basn2c08.png"), os.path.join(self.dir, "named.bmp"))
        with open(os.path.join(SUITE, "basn6a08.png"), "rb") as f:
            whole = f.read()
        with open(os.path.join(self.dir, "cut.png"), "wb") as f:
            f.write(whole[:len(whole) // 2])
        with open(os.path.join(self.dir, "crc.png"), "wb") as f:
            f.write(whole[:40] + bytes([whole[40] ^ 1]) + whole[41:])
        run = subprocess.run([IMGPACK, "create", "a.dat", "named.bmp"], cwd=self.dir,
                             capture_output=True)
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        self.assertEqual(entries(os.path.join(self.dir, "a.dat"))[0][:2], (32, 32))
        # The other way about: a BMP (24 bits, 2 x 1: blue, red) under a PNG
        # name is read as a BMP, and a file that is neither is refused in
        # the BMP reader's words, as under a BMP name.
        with open(os.path.join(self.dir, "named.png"), "wb") as f:
            f.write(b"BM" + struct.pack("<IHHI", 14 + 40 + 8, 0, 0, 14 + 40) +
                    struct.pack("<IiiHHIIiiII", 40, 2, 1, 1, 24, 0, 8, 0, 0, 0, 0) +
                    bytes([255, 0, 0, 0, 0, 255, 0, 0]))
        with open(os.path.join(self.dir, "junk.png"), "wb") as f:
            f.write(b"neither an image nor short of bytes, " * 8)
        run = subprocess.run([IMGPACK, "create", "c.dat", "named.png"], cwd=self.dir,
                             capture_output=True)
        self.assertEqual(run.returncode, 0, run.stderr)  # said of the name, not of the form
        self.assertEqual(entries(os.path.join(self.dir, "c.dat"))[0][:2], (2, 1))
        self.assertEqual(entries(os.path.join(self.dir, "c.dat"))[0][3], [31, 31 << 10])
        run = subprocess.run([IMGPACK, "create", "d.dat", "junk.png"], cwd=self.dir,
                             capture_output=True)
        self.assertEqual((run.returncode, run.stderr.splitlines()[-1]),
                         (1, b"imgpack: junk.png: not a BMP file"))
        for name, words in (("cut.png", b"cut.png: the file ends before its image does\n"),
                            ("crc.png", b"crc.png: ")):
            with self.subTest(name=name):
                run = subprocess.run([IMGPACK, "create", "b.dat", name], cwd=self.dir,
                                     capture_output=True)
                self.assertEqual(run.returncode, 1)
                last = run.stderr.splitlines(keepends=True)[-1]
                self.assertTrue(last.startswith(b"imgpack: " + words), run.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.dir, "b.dat")))

    def test_extract_png_then_pack_the_pngs_is_the_archive_byte_for_byte(self):
        every = list(range(65536))
        names = ["every.png", "odd.png", "column.png", "row.png"]
        images = [(256, 256, every), (333, 7, [(v * 40503) & 0xFFFF for v in range(333 * 7)]),
                  (1, 9, [0x8000 | v for v in range(9)]), (5, 1, [1, 2, 3, 4, 0x7FFF])]
        with open(os.path.join(self.dir, "image.dat"), "wb") as f:
            for name, (w, h, pixels) in zip(names, images):
                f.write(struct.pack("<HH", w, h) + name.encode() + b"\0" +
                        struct.pack("<%dH" % len(pixels), *pixels))
        run = subprocess.run([IMGPACK, "extract", "--png", "--mkdir", "-C", "out"], cwd=self.dir,
                             capture_output=True)
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        # Stored names ending in .png are their own PNG names plus .png.
        run = subprocess.run([IMGPACK, "create", "-C", "out", "back.dat",
                              *[n + ".png" for n in names]], cwd=self.dir, capture_output=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        back = entries(os.path.join(self.dir, "back.dat"))
        self.assertEqual([e[3] for e in back], [p for _, _, p in images])

    def test_png_names_map_to_their_entries(self):
        with open(os.path.join(self.dir, "image.dat"), "wb") as f:
            for name, value in (("frames/a.bmp", 1), ("b.BMP", 2), ("c", 3)):
                f.write(struct.pack("<HH", 1, 1) + name.encode() + b"\0" +
                        struct.pack("<H", value))
            # An empty image's PNG file has no bytes and keeps its size.
            f.write(struct.pack("<HH", 0, 6) + b"empty.bmp\0")
        run = subprocess.run([IMGPACK, "extract", "--png", "--mkdir", "-C", "out"], cwd=self.dir,
                             capture_output=True)
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        original = read(os.path.join(self.dir, "image.dat"))
        # create --like takes each entry's PNG file where that is what is there.
        run = subprocess.run([IMGPACK, "create", "--like", "image.dat", "-C", "out", "copy.dat"],
                             cwd=self.dir, capture_output=True)
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        self.assertEqual(read(os.path.join(self.dir, "copy.dat")), original)
        # NAMEs given with --like that are entries' PNG names are their files,
        # in their places (not entries added).
        run = subprocess.run([IMGPACK, "create", "../given.dat", "--like", "../image.dat",
                              "c.png", "frames/a.png", "empty.png", "b.png"],
                             cwd=os.path.join(self.dir, "out"), capture_output=True)
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        self.assertEqual(read(os.path.join(self.dir, "given.dat")), original)
        # replace takes a PNG name for the entry whose PNG file it is, and says so.
        subprocess.run(["convert", "-size", "1x1", "xc:#0000ff",
                        os.path.join(self.dir, "out", "frames", "a.png")], check=True)
        run = subprocess.run([IMGPACK, "replace", "-C", "out", "image.dat", "frames/a.png"],
                             cwd=self.dir, capture_output=True)
        self.assertEqual((run.returncode, run.stderr),
                         (0, b"imgpack: frames/a.png replaces frames/a.bmp\n"))
        self.assertEqual(entries(os.path.join(self.dir, "image.dat"))[0][2:],
                         ("frames/a.bmp", [31]))
        # Both forms of one entry's file: which was meant is not guessed.
        run = subprocess.run([IMGPACK, "create", "../both.dat", "--like", "../image.dat",
                              "b.png", "b.BMP"], cwd=os.path.join(self.dir, "out"),
                             capture_output=True)
        self.assertEqual((run.returncode, run.stderr.decode()),
                         (1, "imgpack: b.png and b.BMP are both given for one entry; "
                             "nothing changed\n"))
        shutil.copy(os.path.join(SUITE, "basn2c08.png"), os.path.join(self.dir, "out", "b.BMP"))
        run = subprocess.run([IMGPACK, "create", "--like", "image.dat", "-C", "out", "two.dat"],
                             cwd=self.dir, capture_output=True)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr.decode(), "imgpack: out/b.BMP and out/b.png are both there "
                         "for one entry; nothing changed (move one away)\n")
        self.assertFalse(os.path.exists(os.path.join(self.dir, "two.dat")))

    def test_a_png_name_entries_share_is_the_last_ones_as_extract_writes_it(self):
        # #1 and #3 differ in the .bmp ending's case, #2 and #4 are one name
        # twice: the PNG files x.png and y.png hold #3 and #4.
        stored = (("x.bmp", 1), ("y.bmp", 2), ("x.BMP", 3), ("y.bmp", 4), ("z.bmp", 5))
        with open(os.path.join(self.dir, "image.dat"), "wb") as f:
            for name, value in stored:
                f.write(struct.pack("<HH", 1, 1) + name.encode() + b"\0" +
                        struct.pack("<H", value))
        out = os.path.join(self.dir, "out")
        run = subprocess.run([IMGPACK, "extract", "--png", "--mkdir", "-C", "out"], cwd=self.dir,
                             capture_output=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn(b"x.png: entries #1, #3 write this file; #3 is written", run.stderr)
        original = read(os.path.join(self.dir, "image.dat"))
        values = lambda path: [e[3][0] for e in entries(path)]

        # create --like: the earlier entries of a shared PNG name never take
        # it; without a file of their own nothing is written. So too where
        # the PNG names are given.
        missing = lambda at: (f"{at}x.bmp: No such file or directory (its PNG file {at}x.png "
                              "is #3's, x.BMP: extract --png writes it from the last entry of "
                              "that PNG name)")
        for cwd, at, args in ((self.dir, "out/", ["--like", "image.dat", "-C", "out", "new.dat"]),
                              (out, "", ["--like", "../image.dat", "../new.dat", "x.png", "y.png",
                                         "z.png"])):
            with self.subTest(args=args):
                run = subprocess.run([IMGPACK, "create", *args], cwd=cwd, capture_output=True)
                self.assertEqual((run.returncode, run.stderr.decode()),
                                 (1, f"imgpack: {missing(at)}\n"))
                self.assertFalse(os.path.exists(os.path.join(self.dir, "new.dat")))
        create = [IMGPACK, "create", "--like", "image.dat", "-C", "out", "new.dat"]
        shutil.copy(os.path.join(out, "z.png"), os.path.join(out, "x.bmp"))
        run = subprocess.run(create, cwd=self.dir, capture_output=True)
        self.assertEqual((run.returncode, run.stderr.decode()),
                         (1, "imgpack: out/y.bmp: No such file or directory (its PNG file "
                             "out/y.png is #4's, y.bmp: extract --png writes it from the last "
                             "entry of that PNG name)\n"))
        # y.bmp is #2's and #4's own name: #4 then has both files, which is
        # refused as ever.
        shutil.copy(os.path.join(out, "z.png"), os.path.join(out, "y.bmp"))
        run = subprocess.run(create, cwd=self.dir, capture_output=True)
        self.assertEqual((run.returncode, run.stderr.decode()),
                         (1, "imgpack: out/y.bmp and out/y.png are both there for one entry; "
                             "nothing changed (move one away)\n"))
        os.remove(os.path.join(out, "y.png"))
        run = subprocess.run(create, cwd=self.dir, capture_output=True)
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        self.assertEqual(values(os.path.join(self.dir, "new.dat")), [5, 5, 3, 5, 5])
        # A shared PNG name given with --like is the last entry's file only.
        run = subprocess.run([IMGPACK, "create", "--like", "../image.dat", "../given.dat",
                              "x.png", "z.png"], cwd=out, capture_output=True)
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        self.assertEqual(values(os.path.join(self.dir, "given.dat")), [5, 5, 3, 5, 5])

        # replace: the edit goes to the entry the PNG file was written from,
        # and the others of its PNG name are named, kept.
        shutil.copy(os.path.join(out, "z.png"), os.path.join(out, "x.png"))
        run = subprocess.run([IMGPACK, "replace", "-C", "out", "image.dat", "x.png"],
                             cwd=self.dir, capture_output=True)
        self.assertEqual((run.returncode, run.stderr.decode()),
                         (0, "imgpack: x.png replaces x.BMP\n"
                             "imgpack: x.png: #1 (x.bmp) has this PNG name too and is kept as it "
                             "is (extract --png writes the file from the last of them, #3)\n"))
        self.assertEqual(values(os.path.join(self.dir, "image.dat")), [1, 2, 5, 4, 5])
        # One name twice: the PNG file is the last one's, not each one's.
        with open(os.path.join(self.dir, "image.dat"), "wb") as f:
            f.write(original)
        shutil.copy(os.path.join(out, "z.png"), os.path.join(out, "y.png"))
        run = subprocess.run([IMGPACK, "replace", "-C", "out", "image.dat", "y.png", "x.bmp"],
                             cwd=self.dir, capture_output=True)
        self.assertEqual((run.returncode, run.stderr.decode()),
                         (0, "imgpack: y.png replaces y.bmp\n"
                             "imgpack: y.png: #2 (y.bmp) has this PNG name too and is kept as it "
                             "is (extract --png writes the file from the last of them, #4)\n"))
        self.assertEqual(values(os.path.join(self.dir, "image.dat")), [5, 2, 3, 5, 5])
        # Another NAME that replaces the earlier entry leaves none kept.
        with open(os.path.join(self.dir, "image.dat"), "wb") as f:
            f.write(original)
        run = subprocess.run([IMGPACK, "replace", "-C", "out", "image.dat", "x.png", "x.bmp"],
                             cwd=self.dir, capture_output=True)
        self.assertEqual((run.returncode, run.stderr), (0, b"imgpack: x.png replaces x.BMP\n"))
        self.assertEqual(values(os.path.join(self.dir, "image.dat")), [5, 2, 5, 4, 5])

    def test_a_shared_png_file_is_found_from_dir_however_dir_is_given(self):
        # alias -> sub inside out/: sub/x.png is written from #2 alone, and
        # that holds whether -C names out as it is, by its absolute path,
        # through '..' or through a link that gives its absolute path.
        with open(os.path.join(self.dir, "image.dat"), "wb") as f:
            for name, value in (("sub/x.bmp", 1), ("alias/x.bmp", 2), ("z.bmp", 5)):
                f.write(struct.pack("<HH", 1, 1) + name.encode() + b"\0" +
                        struct.pack("<H", value))
        out = os.path.join(self.dir, "out")
        os.makedirs(os.path.join(out, "sub"))
        os.symlink("sub", os.path.join(out, "alias"))
        os.symlink(out, os.path.join(self.dir, "link"))
        os.mkdir(os.path.join(self.dir, "elsewhere"))
        run = subprocess.run([IMGPACK, "extract", "--png", "-C", "out"], cwd=self.dir,
                             capture_output=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        original = read(os.path.join(self.dir, "image.dat"))
        for cwd, directory in ((self.dir, "out"), (self.dir, out),
                               (os.path.join(self.dir, "elsewhere"), "../out"),
                               (self.dir, "link")):
            with self.subTest(directory=directory):
                run = subprocess.run([IMGPACK, "create", "--like",
                                      os.path.join(self.dir, "image.dat"), "-C", directory,
                                      os.path.join(self.dir, "new.dat")],
                                     cwd=cwd, capture_output=True)
                self.assertEqual((run.returncode, run.stderr.decode()),
                                 (1, f"imgpack: {directory}/sub/x.bmp: No such file or directory "
                                     f"(its PNG file {directory}/sub/x.png is #2's, alias/x.bmp: "
                                     "extract --png writes it from the last entry of that PNG "
                                     "name)\n"))
                self.assertFalse(os.path.exists(os.path.join(self.dir, "new.dat")))
                # replace puts the edit given as sub/x.png into #2, keeping #1.
                shutil.copy(os.path.join(out, "z.png"), os.path.join(out, "sub", "x.png"))
                run = subprocess.run([IMGPACK, "replace", "-C", directory,
                                      os.path.join(self.dir, "image.dat"), "sub/x.png"],
                                     cwd=cwd, capture_output=True)
                self.assertEqual((run.returncode, run.stderr.decode()),
                                 (0, "imgpack: sub/x.png replaces alias/x.bmp\n"
                                     "imgpack: sub/x.png: #1 (sub/x.bmp) has this PNG name too "
                                     "and is kept as it is (extract --png writes the file from "
                                     "the last of them, #2)\n"))
                self.assertEqual([e[3][0] for e in entries(os.path.join(self.dir, "image.dat"))],
                                 [1, 5, 5])
                with open(os.path.join(self.dir, "image.dat"), "wb") as f:
                    f.write(original)

    def test_a_name_ending_in_png_is_said_only_of_an_entry_written(self):
        with open(os.path.join(SUITE, "basn6a08.png"), "rb") as f:
            whole = f.read()
        with open(os.path.join(self.dir, "cut.png"), "wb") as f:
            f.write(whole[:len(whole) // 2])
        shutil.copy(os.path.join(SUITE, "basn2c08.png"), os.path.join(self.dir, "good.png"))
        note = ": stored under this name, which imgunpack will write BMP bytes to (--like OLD " \
               "takes OLD's names)\n"
        for names, status, said in (
                (["cut.png"], 1, "imgpack: cut.png: the file ends before its image does\n"),
                (["good.png", "cut.png"], 1,
                 "imgpack: cut.png: the file ends before its image does\n"),
                (["good.png", "missing.png"], 1,
                 "imgpack: missing.png: No such file or directory\n"),
                (["good.png", "good.png"], 0, f"imgpack: good.png{note}" * 2)):
            with self.subTest(names=names):
                run = subprocess.run([IMGPACK, "create", "a.dat", *names], cwd=self.dir,
                                     capture_output=True)
                self.assertEqual((run.returncode, run.stderr.decode()), (status, said))
                self.assertEqual(os.path.exists(os.path.join(self.dir, "a.dat")), status == 0)

    def test_a_png_that_claims_far_more_than_it_holds_is_refused_in_little_memory(self):
        # One row of data: for a tall image less than deflate could make the
        # rest of; for a short one enough that only libpng finds it short.
        for width, height, interlace, words in (
                (65535, 16384, 0, "the file is too small for the image it claims (65535 x 16384)"),
                (65535, 16384, 1, "the file is too small for the image it claims (65535 x 16384)"),
                (64, 8, 0, "Not enough image data"),
                (65535, 40000, 0, "a size of 65535 x 40000 is too large for the BMP file imgunpack "
                                  "would write of it")):
            with self.subTest(height=height, interlace=interlace):
                rows = zlib.compress(b"\0" + b"\x80" * (width * 4))  # one row of RGBA
                png = (b"\x89PNG\r\n\x1a\n" +
                       chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, interlace)) +
                       chunk(b"IDAT", rows) + chunk(b"IEND", b""))
                with open(os.path.join(self.dir, "liar.png"), "wb") as f:
                    f.write(png)
                run = subprocess.run(["/usr/bin/time", "-f", "%M", IMGPACK, "create", "x.dat",
                                      "liar.png"], cwd=self.dir, capture_output=True)
                self.assertEqual(run.returncode, 1)
                lines = run.stderr.decode().splitlines()
                self.assertEqual(lines[-3], "imgpack: liar.png: " + words)
                self.assertLess(int(lines[-1]), 64 * 1024)  # peak RSS, KiB
                self.assertFalse(os.path.exists(os.path.join(self.dir, "x.dat")))

    def test_pngs_as_editors_save_them(self):
        # 5-5-5 values, a third of them with bit 15, widened to 8 bits as an
        # editor shows them; each saved in the forms Pillow and ImageMagick
        # write.
        rng = random.Random(3)
        width, height = 13, 7
        values = [rng.randrange(0x8000) | (0x8000 if rng.random() < 0.3 else 0)
                  for _ in range(width * height)]
        widen = lambda v: (v << 3) | (v >> 2)
        rgba = Image.new("RGBA", (width, height))
        rgba.putdata([(widen(v >> 10 & 31), widen(v >> 5 & 31), widen(v & 31),
                       254 if v & 0x8000 else 255) for v in values])
        rgba.save(os.path.join(self.dir, "pillow-rgba.png"))
        rgba.convert("RGB").save(os.path.join(self.dir, "pillow-rgb.png"))
        grays = [widen(v & 31) for v in values]
        gray = Image.new("L", (width, height))
        gray.putdata(grays)
        gray.save(os.path.join(self.dir, "pillow-gray.png"))
        few = [values[k % 5] & 0x7FFF for k in range(width * height)]
        palette = Image.new("P", (width, height))
        palette.putpalette([c for v in few[:5] for c in (widen(v >> 10 & 31), widen(v >> 5 & 31),
                                                          widen(v & 31))])
        palette.putdata([k % 5 for k in range(width * height)])
        palette.save(os.path.join(self.dir, "pillow-palette.png"))
        for out, form in (("magick-rgba16.png", "PNG64:"), ("magick-rgb.png", "PNG24:")):
            subprocess.run(["convert", "pillow-rgba.png", "-depth", "16" if "16" in out else "8",
                            form + out], cwd=self.dir, check=True)
        expected = {
            "pillow-rgba.png": values,
            "pillow-rgb.png": [v & 0x7FFF for v in values],
            "pillow-gray.png": [(v & 31) * 0x421 for v in values],
            "pillow-palette.png": few,
            "magick-rgba16.png": values,
            "magick-rgb.png": [v & 0x7FFF for v in values],
        }
        run = subprocess.run([IMGPACK, "create", "forms.dat", *expected], cwd=self.dir,
                             capture_output=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        for width_, height_, name, pixels in entries(os.path.join(self.dir, "forms.dat")):
            with self.subTest(name=name):
                self.assertEqual((width_, height_), (width, height))
                self.assertEqual(pixels, expected[name])

    def test_sbit_of_five_bits_reads_the_top_bits(self):
        # 248 is 31 by its top 5 bits, 30 rounded to the nearest.
        rows = zlib.compress(b"\0" + bytes([248, 7, 132]))
        for sbit, expected in ((b"\5\5\5", 31 << 10 | 0 << 5 | 16),
                               (b"\6\6\6", 30 << 10 | 1 << 5 | 16),
                               (None, 30 << 10 | 1 << 5 | 16)):
            with self.subTest(sbit=sbit):
                png = (b"\x89PNG\r\n\x1a\n" +
                       chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0)) +
                       (chunk(b"sBIT", sbit) if sbit else b"") + chunk(b"IDAT", rows) +
                       chunk(b"IEND", b""))
                with open(os.path.join(self.dir, "one.png"), "wb") as f:
                    f.write(png)
                run = subprocess.run([IMGPACK, "create", "one.dat", "one.png"], cwd=self.dir,
                                     capture_output=True)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(entries(os.path.join(self.dir, "one.dat"))[0][3], [expected])


if __name__ == "__main__":
    IMGPACK = os.path.abspath(sys.argv.pop(1))
    SUITE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
