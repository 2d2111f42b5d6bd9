#!/usr/bin/env python3
"""imgpack sheet against its floor: cat of the archive, which reads every
pixel once as the sheet must.

  bench/sheet.py --build build/release [--rounds 5] [--no-huge] [--smoke]

For the 20,000-entry dataset (tiny32) and, unless --no-huge, one image of
65535 x 16384 (2 GiB of pixels): the median wall time of `imgpack sheet`
and of `cat image.dat >/dev/null` in alternating rounds (the archive is in
the page cache for both: the rounds after the first read it from memory),
their ratio, the sheet's peak RssAnon and the size of the page; for tiny32
(not with --smoke), the time headless chromium takes to its first screen.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run import peak_memory, write_huge  # noqa: E402


def timed(cmd, cwd):
    start = time.perf_counter()
    subprocess.run(cmd, cwd=cwd, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def first_screen(folder, rounds):
    """The median time headless chromium takes to load the page and take a
    screenshot of its first screen (1400 x 900), each round in a new
    profile; None where there is no chromium."""
    chromium = shutil.which("chromium")
    if chromium is None:
        return None
    times = []
    for k in range(rounds):
        profile = os.path.join(folder, "profile%d" % k)
        cmd = [chromium, "--headless", "--disable-gpu", "--hide-scrollbars", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--user-data-dir=" + profile, "--window-size=1400,900",
               "--screenshot=" + os.path.join(folder, "shot.png"),
               "file://" + os.path.join(folder, "page.html")]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            cmd.insert(2, "--no-sandbox")
        start = time.perf_counter()
        subprocess.run(cmd, cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=True)
        times.append(time.perf_counter() - start)
        shutil.rmtree(profile)
    return statistics.median(times)


def measure(build, folder, rounds, browser=False):
    sheet = [os.path.join(build, "imgpack"), "sheet", "-o", "page.html", "image.dat"]
    cat = ["sh", "-c", "cat image.dat >/dev/null"]
    walls = {"sheet": [], "cat": []}
    for _ in range(rounds):
        walls["sheet"].append(timed(sheet, folder))
        walls["cat"].append(timed(cat, folder))
    mem = peak_memory(sheet, folder)
    page = os.path.getsize(os.path.join(folder, "page.html"))
    s, c = statistics.median(walls["sheet"]), statistics.median(walls["cat"])
    return {"sheet s": s, "cat s": c, "ratio": s / c, "RssAnon MiB": mem["RssAnon"],
            "page MB": page / 1e6, "browser s": first_screen(folder, rounds) if browser else None}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--no-huge", action="store_true")
    parser.add_argument("--smoke", action="store_true", help="tiny data, one round, no 2 GiB image")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    rounds = 1 if args.smoke else args.rounds
    root = tempfile.mkdtemp(prefix="imgpack-sheet-bench-")
    try:
        rows = []
        folder = os.path.join(root, "tiny32")
        os.mkdir(folder)
        subprocess.run([os.path.join(build, "bench", "bench_gen"), "tiny32",
                        os.path.join(folder, "image.dat"), "100" if args.smoke else "1"], check=True)
        rows.append(("tiny32", measure(build, folder, rounds, browser=not args.smoke)))
        shutil.rmtree(folder)
        if not (args.smoke or args.no_huge):
            folder = os.path.join(root, "huge")
            os.mkdir(folder)
            write_huge(os.path.join(folder, "image.dat"))
            rows.append(("huge 65535x16384", measure(build, folder, min(rounds, 3))))
            shutil.rmtree(folder)
        print("| dataset | sheet s | cat s | sheet / cat | peak RssAnon MiB | page MB "
              "| chromium first screen s |")
        print("|---|---:|---:|---:|---:|---:|---:|")
        for name, r in rows:
            shown = "-" if r["browser s"] is None else f"{r['browser s']:.2f}"
            print(f"| {name} | {r['sheet s']:.3f} | {r['cat s']:.3f} | {r['ratio']:.1f} | "
                  f"{r['RssAnon MiB']:.1f} | {r['page MB']:.2f} | {shown} |")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
