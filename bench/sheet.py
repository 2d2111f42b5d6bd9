#!/usr/bin/env python3
"""imgpack sheet against its floor: cat of the archive, which reads every
pixel once as the sheet must.

  bench/sheet.py --build build/release [--rounds 5] [--no-huge] [--smoke]

For the 20,000-entry dataset (tiny32) and, unless --no-huge, one image of
65535 x 16384 (2 GiB of pixels): the median wall time of `imgpack sheet`
and of `cat image.dat >/dev/null` in alternating rounds (the archive is in
the page cache for both: the rounds after the first read it from memory),
their ratio, the sheet at -j 1 beside its default (every processor), the
sheet's peak RssAnon and the size of the page; for tiny32 (not with
--smoke), headless chromium's first screen (its first paint with an image,
from its trace), its load of the whole page, and its whole run.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run import Busyness, peak_memory, write_huge  # noqa: E402


def timed(cmd, cwd):
    start = time.perf_counter()
    subprocess.run(cmd, cwd=cwd, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def first_screen(folder, rounds):
    """Headless chromium (1400 x 900, a new profile each round) on the page:
    the medians of the time from the navigation's start to its first paint
    with an image in it (the first screen, drawn while the rest of the page
    is still being read), and to the page's load event (all of it read and
    laid out; the screenshot is taken after it), both from chromium's own
    trace; and of the whole run's wall time. None where there is no
    chromium."""
    chromium = shutil.which("chromium")
    if chromium is None:
        return None
    url = "file://" + os.path.join(folder, "page.html")
    firsts, loads, walls = [], [], []
    for k in range(rounds):
        profile = os.path.join(folder, "profile%d" % k)
        trace = os.path.join(folder, "trace.json")
        cmd = [chromium, "--headless", "--disable-gpu", "--hide-scrollbars", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--user-data-dir=" + profile, "--window-size=1400,900",
               "--trace-startup=loading,blink.user_timing", "--trace-startup-format=json",
               "--trace-startup-file=" + trace, "--trace-startup-duration=120",
               "--screenshot=" + os.path.join(folder, "shot.png"), url]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            cmd.insert(2, "--no-sandbox")
        start = time.perf_counter()
        subprocess.run(cmd, cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=True)
        walls.append(time.perf_counter() - start)
        first, load = paint_and_load(trace, url)
        firsts.append(first)
        loads.append(load)
        shutil.rmtree(profile)
        os.remove(trace)
    return {"first": statistics.median(firsts), "load": statistics.median(loads),
            "wall": statistics.median(walls)}


def paint_and_load(trace, url):
    """Seconds from the navigation to `url` to its first image paint and to
    its frame's load event, in a chromium trace."""
    with open(trace) as f:
        events = json.load(f)
    events = events["traceEvents"] if isinstance(events, dict) else events
    start = next(e for e in events if e.get("name") == "navigationStart"
                 and e.get("args", {}).get("data", {}).get("documentLoaderURL") == url)
    navigation = start["args"]["data"]["navigationId"]
    frame = start["args"].get("frame")
    paint = min(e["ts"] for e in events if e.get("name") == "firstImagePaint"
                and e.get("args", {}).get("data", {}).get("navigationId") == navigation)
    load = max(e["ts"] for e in events if e.get("name") == "loadEventStart"
               and e.get("args", {}).get("frame") == frame)
    return (paint - start["ts"]) / 1e6, (load - start["ts"]) / 1e6


def measure(build, folder, rounds, browser=False):
    sheet = [os.path.join(build, "imgpack"), "sheet", "-o", "page.html", "image.dat"]
    one = sheet[:2] + ["-j", "1"] + sheet[2:]
    cat = ["sh", "-c", "cat image.dat >/dev/null"]
    walls = {"sheet": [], "one": [], "cat": []}
    for _ in range(rounds):
        walls["sheet"].append(timed(sheet, folder))
        walls["one"].append(timed(one, folder))
        walls["cat"].append(timed(cat, folder))
    mem = peak_memory(sheet, folder)
    page = os.path.getsize(os.path.join(folder, "page.html"))
    s, c = statistics.median(walls["sheet"]), statistics.median(walls["cat"])
    return {"sheet s": s, "sheet -j 1 s": statistics.median(walls["one"]), "cat s": c,
            "ratio": s / c, "RssAnon MiB": mem["RssAnon"],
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
    busy = Busyness()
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
        print(busy.report() + "\n")
        print("| dataset | sheet s | sheet -j 1 s | -j all / -j 1 | cat s | sheet / cat "
              "| peak RssAnon MiB | page MB | chromium first screen s | page loaded s "
              "| chromium run s |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for name, r in rows:
            b = r["browser s"]
            shown = ("- | - | -" if b is None
                     else f"{b['first']:.2f} | {b['load']:.2f} | {b['wall']:.2f}")
            print(f"| {name} | {r['sheet s']:.3f} | {r['sheet -j 1 s']:.3f} "
                  f"| {r['sheet s'] / r['sheet -j 1 s']:.2f} | {r['cat s']:.3f} "
                  f"| {r['ratio']:.1f} | {r['RssAnon MiB']:.1f} | {r['page MB']:.2f} | {shown} |")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
