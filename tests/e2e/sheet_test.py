#!/usr/bin/python3
"""imgpack sheet as a user sees it: the page in a real browser (Debian's
chromium, headless), its thumbnails read back by Pillow, and the page file
replaced whole.

Every expectation here is computed independently of imgpack: the archive is
written by this script, and a thumbnail's pixels are the 5-bit channels
widened by bit replication and averaged over the image's pixels that fall
in each thumbnail pixel, rounded to the nearest.

usage: sheet_test.py IMGPACK
"""
import base64
import io
import os
import random
import re
import shutil
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

from PIL import Image

IMGPACK = None
CHROMIUM = shutil.which("chromium")
HOSTILE = "<img src=x onerror=alert(1)>"


def entry(width, height, name, pixels):
    assert len(pixels) == width * height
    return (struct.pack("<HH", width, height) + name.encode() + b"\0" +
            struct.pack("<%dH" % len(pixels), *pixels))


def pixel(r, g, b):
    return r << 10 | g << 5 | b


def widen(v):
    return (v << 3) | (v >> 2)


def thumb_size(w, h):
    longest = max(w, h)
    if longest <= 160:
        return w, h
    return tuple(max(1, (side * 160 + longest // 2) // longest) for side in (w, h))


def expected_thumbnail(w, h, pixels):
    tw, th = thumb_size(w, h)
    sums = [[[0, 0, 0, 0] for _ in range(tw)] for _ in range(th)]
    for y in range(h):
        for x in range(w):
            p = pixels[y * w + x]
            cell = sums[y * th // h][x * tw // w]
            cell[0] += widen(p >> 10 & 31)
            cell[1] += widen(p >> 5 & 31)
            cell[2] += widen(p & 31)
            cell[3] += 1
    return [tuple((c[k] + c[3] // 2) // c[3] for k in range(3)) for row in sums for c in row]


def chromium(*args):
    # A profile of its own for each run, removed with it: one is tens of
    # megabytes.
    with tempfile.TemporaryDirectory(prefix="chromium-", ignore_cleanup_errors=True) as profile:
        run = subprocess.run(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
             "--force-device-scale-factor=1", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--disable-default-apps",
             "--user-data-dir=" + profile, *args],
            capture_output=True, text=True, timeout=120)
    # A failed run says what chromium said, for it rarely fails twice alike.
    if run.returncode != 0:
        raise AssertionError("chromium %s ended with %d:\n%s" % (
            " ".join(args), run.returncode, run.stderr[-4000:]))
    return run


def browsers_own(request):
    """Whether a request is one the browser makes of itself whatever page it
    shows (the time, its updates and accounts, at Google's hosts)."""
    host = re.match(r"(?:CONNECT |[A-Z]+ https?://)([^/:]+)", request)
    return host is not None and re.search(r"(^|\.)(google\.com|googleapis\.com|gvt1\.com)$",
                                          host.group(1)) is not None


class RequestCounter:
    """A proxy that answers nothing and writes down the first line of every
    request that reaches it. A connection that sends nothing (a browser's
    preconnect, closed when it exits, perhaps only after the next page has
    begun on a busy machine) asks for nothing and is not written down."""

    def __init__(self):
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(16)
        self.port = self.server.getsockname()[1]
        self.requests = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(5)
                try:
                    data = conn.recv(4096)
                except OSError:
                    data = b""
                if data:
                    self.requests.append(data.split(b"\r\n", 1)[0].decode(errors="replace"))
                try:
                    conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                except OSError:
                    pass

    def close(self):
        self.server.close()


class Sheet(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="sheet-test-")
        cls.addClassCleanup(shutil.rmtree, cls.dir)
        rng = random.Random(7)
        cls.images = {
            "red.bmp": (40, 30, [pixel(31, 0, 0)] * 1200),
            # red rising left to right under full blue: every thumbnail
            # pixel the average of a 2 x 2 block
            "gradient.bmp": (320, 20, [pixel(x * 31 // 319, 0, 31) for _ in range(20)
                                       for x in range(320)]),
            "odd.bmp": (7, 5, [pixel(16, 31, 0)] * 35),
            "empty.bmp": (0, 9, []),
            HOSTILE: (3, 3, [pixel(0, 31, 31)] * 9),
            # rows and columns of unequal groups, values whose averages
            # round up as often as down
            "noise.bmp": (201, 1003, [rng.randrange(0x8000) for _ in range(201 * 1003)]),
        }
        with open(os.path.join(cls.dir, "image.dat"), "wb") as f:
            for name, (w, h, pixels) in cls.images.items():
                f.write(entry(w, h, name, pixels))
        run = subprocess.run([IMGPACK, "sheet"], cwd=cls.dir, capture_output=True)
        assert run.returncode == 0, run.stderr
        # Where the page went, on a line of its own.
        assert run.stdout == b"image.dat.html\n", run.stdout
        cls.page_path = os.path.join(cls.dir, "image.dat.html")
        with open(cls.page_path, encoding="utf-8") as f:
            cls.page = f.read()

    def test_thumbnails_are_the_widened_averages(self):
        sources = re.findall(r'<img alt="" decoding="async" width="(\d+)" height="(\d+)" '
                             r'src="data:image/png;base64,([A-Za-z0-9+/=]+)">', self.page)
        shown = [(n, im) for n, im in self.images.items() if im[0] and im[1]]
        self.assertEqual(len(sources), len(shown))
        for (name, (w, h, pixels)), (tw, th, data) in zip(shown, sources):
            with self.subTest(name=name):
                png = Image.open(io.BytesIO(base64.b64decode(data)))
                self.assertEqual(png.mode, "RGB")
                self.assertEqual(png.size, thumb_size(w, h))
                # Shown a whole number of times its size, to fill its box.
                k = 160 // max(png.size)
                self.assertEqual((int(tw), int(th)), (png.size[0] * k, png.size[1] * k))
                self.assertEqual(list(png.getdata()), expected_thumbnail(w, h, pixels))
        self.assertEqual(thumb_size(201, 1003), (32, 160))

    def test_each_png_level_shows_the_same_thumbnails(self):
        def thumbnails(page):
            return [base64.b64decode(data) for data in
                    re.findall(r'src="data:image/png;base64,([A-Za-z0-9+/=]+)">', page)]
        pages = {}
        for level in ["fast", "balanced", "small"]:
            run = subprocess.run([IMGPACK, "sheet", "--png-level", level, "-o", level + ".html"],
                                 cwd=self.dir, capture_output=True)
            self.assertEqual((run.returncode, run.stderr), (0, b""))
            with open(os.path.join(self.dir, level + ".html"), encoding="utf-8") as f:
                pages[level] = f.read()
            os.remove(os.path.join(self.dir, level + ".html"))
        # fast unless told.
        self.assertEqual(pages["fast"], self.page)
        for level, page in pages.items():
            with self.subTest(level=level):
                self.assertEqual([list(Image.open(io.BytesIO(png)).getdata())
                                  for png in thumbnails(page)],
                                 [list(Image.open(io.BytesIO(png)).getdata())
                                  for png in thumbnails(self.page)])
        sizes = [sum(map(len, thumbnails(pages[level]))) for level in ["fast", "balanced", "small"]]
        self.assertGreater(sizes[0], sizes[2], sizes)

    def test_the_browser_shows_each_thumbnail_in_its_colours(self):
        if CHROMIUM is None:
            self.fail_or_skip("chromium")
        shot = os.path.join(self.dir, "shot.png")
        chromium("--window-size=1400,900", "--screenshot=" + shot, "file://" + self.page_path)
        image = Image.open(shot).convert("RGB")
        width, height = image.size
        data = image.load()

        def box_of(test):
            xs, ys, count = [], [], 0
            for y in range(height):
                for x in range(width):
                    if test(data[x, y]):
                        xs.append(x)
                        ys.append(y)
                        count += 1
            self.assertTrue(count, "no pixel of the colour on the page")
            return min(xs), min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1, count

        # A small image fills its box a whole number of times its size.
        for name, colour in (("red.bmp", (255, 0, 0)), ("odd.bmp", (132, 255, 0)),
                             (HOSTILE, (0, 255, 255))):
            with self.subTest(name=name):
                w, h, _ = self.images[name]
                k = 160 // max(w, h)
                _, _, bw, bh, count = box_of(lambda p, c=colour: p == c)
                self.assertEqual((bw, bh, count), (w * k, h * k, w * h * k * k))
        w, h, pixels = self.images["gradient.bmp"]
        x0, y0, bw, bh, _ = box_of(lambda p: p[1] == 0 and p[2] == 255)
        self.assertEqual((bw, bh), thumb_size(w, h))
        shown = [data[x0 + x, y0 + y] for y in range(bh) for x in range(bw)]
        self.assertEqual(shown, expected_thumbnail(w, h, pixels))

    def test_every_card_far_down_the_page_shows_its_thumbnail(self):
        # Cards are laid out only near the screen (content-visibility); in a
        # window tall enough to hold them all (headless chromium's screenshot
        # does not scroll to a #fragment), every one shows its thumbnail.
        if CHROMIUM is None:
            self.fail_or_skip("chromium")
        work = tempfile.mkdtemp(prefix="sheet-tall-")
        try:
            with open(os.path.join(work, "image.dat"), "wb") as f:
                for k in range(199):
                    f.write(entry(8, 8, "gray%d.bmp" % k, [pixel(16, 16, 16)] * 64))
                f.write(entry(8, 8, "last.bmp", [pixel(31, 31, 0)] * 64))
            run = subprocess.run([IMGPACK, "sheet"], cwd=work, capture_output=True)
            self.assertEqual(run.returncode, 0, run.stderr)
            shot = os.path.join(work, "shot.png")
            chromium("--window-size=1400,10500", "--screenshot=" + shot,
                     "file://" + os.path.join(work, "image.dat.html"))
            colours = list(Image.open(shot).convert("RGB").getdata())
            self.assertEqual(colours.count((255, 255, 0)), 160 * 160)
            self.assertGreaterEqual(colours.count((132, 132, 132)), 199 * 160 * 160)
        finally:
            shutil.rmtree(work)

    def test_any_number_of_workers_gives_the_same_page(self):
        # More cards than one block of them, of every kind, and an archive
        # cut in the last one's pixels.
        work = tempfile.mkdtemp(prefix="sheet-workers-")
        try:
            rng = random.Random(3)
            with open(os.path.join(work, "image.dat"), "wb") as f:
                for k in range(600):
                    w, h = (0, 3) if k % 97 == 5 else (1 + k % 37, 1 + k % 23)
                    f.write(entry(w, h, "e%d.bmp" % k,
                                  [rng.randrange(0x10000) for _ in range(w * h)]))
                f.write(entry(300, 200, "big.bmp", [pixel(1, 2, 3)] * 60000))
                f.write(entry(9, 9, "cut.bmp", [0] * 81)[:-10])
            runs = {}
            for jobs in ("1", "2", "8"):
                page = "page-%s.html" % jobs
                run = subprocess.run([IMGPACK, "sheet", "-j", jobs, "-o", page], cwd=work,
                                     capture_output=True)
                with open(os.path.join(work, page), "rb") as f:
                    runs[jobs] = (run.returncode, run.stdout.replace(page.encode(), b"PAGE"),
                                  run.stderr, f.read())
            self.assertEqual(runs["1"][0], 1)
            self.assertIn(b"pixels cut off", runs["1"][3])
            self.assertEqual(runs["2"], runs["1"])
            self.assertEqual(runs["8"], runs["1"])
        finally:
            shutil.rmtree(work)

    def test_a_hostile_name_shows_as_text(self):
        if CHROMIUM is None:
            self.fail_or_skip("chromium")
        dom = chromium("--dump-dom", "file://" + self.page_path).stdout
        self.assertIn("&lt;img src=x onerror=alert(1)&gt;", dom)
        self.assertNotIn(HOSTILE, dom)
        # one element per thumbnail, none made of the name
        self.assertEqual(dom.count("<img"), 5)
        self.assertNotIn("onerror=", self.page.replace("onerror=alert(1)&gt;", ""))
        self.assertIn("<span class=\"empty\">empty image</span>", dom)

    def test_no_request_leaves_the_page(self):
        if CHROMIUM is None:
            self.fail_or_skip("chromium")
        counter = RequestCounter()
        try:
            proxy = ["--proxy-server=http://127.0.0.1:%d" % counter.port,
                     "--proxy-bypass-list=<-loopback>", "--virtual-time-budget=3000"]
            # The counter sees a page that does ask for something...
            control = os.path.join(self.dir, "control.html")
            with open(control, "w") as f:
                f.write('<img src="http://example.test/x.png">')
            chromium(*proxy, "--dump-dom", "file://" + control)
            self.assertIn("GET http://example.test/x.png HTTP/1.1", counter.requests)
            # ...and nothing of the sheet, which holds the names of the test.
            counter.requests.clear()
            chromium(*proxy, "--dump-dom", "file://" + self.page_path)
            self.assertEqual([r for r in counter.requests if not browsers_own(r)], [])
        finally:
            counter.close()

    def test_the_page_is_replaced_whole_and_never_the_archive(self):
        page = os.path.join(self.dir, "mine.html")
        with open(page, "w") as f:
            f.write("old page")
        os.chmod(page, 0o640)
        run = subprocess.run([IMGPACK, "sheet", "-o", "mine.html", "image.dat"], cwd=self.dir,
                             capture_output=True, text=True)
        self.assertEqual((run.returncode, run.stderr, run.stdout), (0, "", "mine.html\n"))
        with open(page, encoding="utf-8") as f:
            self.assertEqual(f.read(), self.page)
        self.assertEqual(stat.S_IMODE(os.stat(page).st_mode), 0o640)
        self.assertEqual([n for n in os.listdir(self.dir) if n.startswith(".")], [])
        archive = os.path.join(self.dir, "image.dat")
        before = open(archive, "rb").read()
        run = subprocess.run([IMGPACK, "sheet", "-o", "image.dat"], cwd=self.dir,
                             capture_output=True, text=True)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr, "imgpack: image.dat: it is the archive itself; nothing changed\n")
        self.assertEqual(open(archive, "rb").read(), before)

    def test_where_the_page_goes(self):
        work = tempfile.mkdtemp(prefix="sheet-where-")
        try:
            # The page names the folder it was made in: the same name here.
            here = os.path.join(work, os.path.basename(self.dir))
            outside = os.path.join(work, "outside")
            os.mkdir(here)
            os.mkdir(outside)
            shutil.copy(os.path.join(self.dir, "image.dat"), here)
            target = os.path.join(outside, "target.html")
            with open(target, "w") as f:
                f.write("outside")

            def text(path):
                with open(path, "rb") as f:
                    return f.read().decode()

            def sheet(*args, **kwargs):
                return subprocess.run([IMGPACK, "sheet", *args], cwd=here, capture_output=True,
                                      **kwargs)

            # A link planted at the default name is not followed ...
            os.symlink("../outside/target.html", os.path.join(here, "image.dat.html"))
            run = sheet()
            self.assertEqual(run.returncode, 1)
            self.assertEqual(run.stderr.decode(),
                             "imgpack: image.dat.html: a symbolic link stands at this name; "
                             "nothing changed (-o image.dat.html writes through it)\n")
            self.assertEqual(text(target), "outside")
            # ... but a link named by -o is, as a shell's redirection does.
            run = sheet("-o", "image.dat.html")
            self.assertEqual((run.returncode, run.stderr), (0, b""))
            self.assertEqual(text(target), self.page)
            os.unlink(os.path.join(here, "image.dat.html"))

            # -o - is standard output; nothing is made.
            run = sheet("-o", "-")
            self.assertEqual((run.returncode, run.stderr), (0, b""))
            self.assertEqual(run.stdout.decode(), self.page)
            self.assertEqual(sorted(os.listdir(here)), ["image.dat"])
            # So is /dev/stdout on a pipe, through the kernel's own link to it.
            run = sheet("-o", "/dev/stdout")
            self.assertEqual((run.returncode, run.stderr), (0, b""))
            self.assertEqual(run.stdout.decode(), self.page + "/dev/stdout\n")
            self.assertEqual(sorted(os.listdir(here)), ["image.dat"])

            # A FIFO or a device is written as it is, never replaced.
            fifo = os.path.join(here, "page.fifo")
            os.mkfifo(fifo)
            got = []
            reader = threading.Thread(target=lambda: got.append(text(fifo)))
            reader.start()
            run = sheet("-o", "page.fifo")
            if reader.is_alive():  # never opened: the reader is let go
                os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
            reader.join()
            self.assertEqual((run.returncode, run.stderr), (0, b""))
            self.assertEqual(got, [self.page])
            self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
            os.unlink(fifo)
            run = sheet("-o", "/dev/full")
            self.assertEqual(run.returncode, 1)
            self.assertEqual(run.stderr.decode(),
                             "imgpack: /dev/full: No space left on device\n")
            self.assertEqual(sorted(os.listdir(here)), ["image.dat"])

            # Two sheets at once where no page was: both make it, whole.
            runs = [subprocess.Popen([IMGPACK, "sheet"], cwd=here, stderr=subprocess.PIPE)
                    for _ in range(4)]
            for r in runs:
                self.assertEqual((r.wait(), r.stderr.read()), (0, b""))
                r.stderr.close()
            self.assertEqual(text(os.path.join(here, "image.dat.html")), self.page)
            self.assertEqual(sorted(os.listdir(here)), ["image.dat", "image.dat.html"])
        finally:
            shutil.rmtree(work)

    def test_the_verdicts_name_the_folder_they_were_found_in(self):
        work = tempfile.mkdtemp(prefix="sheet-place-")
        try:
            place = os.path.join(work, "place")
            os.mkdir(place)
            with open(os.path.join(place, "image.dat"), "wb") as f:
                f.write(entry(1, 1, "missing/x.bmp", [0]))
            run = subprocess.run([IMGPACK, "sheet"], cwd=place, capture_output=True)
            self.assertEqual((run.returncode, run.stderr), (0, b""))
            with open(os.path.join(place, "image.dat.html"), encoding="utf-8") as f:
                page = f.read()
            self.assertIn("would do in the folder <b>place</b>, where this page was made", page)
            self.assertIn("imgunpack: refused: its folder is missing in place (", page)
            # Only the folder's name: where its maker keeps it is not told.
            self.assertNotIn(work, page)
            self.assertNotIn(" here", page)
        finally:
            shutil.rmtree(work)

    def fail_or_skip(self, tool):
        if os.environ.get("CI") == "true":
            self.fail(tool + " is missing (tools/install-test-deps.sh installs it)")
        self.skipTest(tool + " is missing")


if __name__ == "__main__":
    IMGPACK = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
