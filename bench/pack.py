#!/usr/bin/env python3
"""imgpack create against its floor: cat of the same BMP files into one file.

  bench/pack.py --build build/release [--rounds 7] [--huge] [--smoke]

For each dataset, the archive is made (bench_gen), unpacked with imgunpack,
and then, in alternating rounds with a sync before each run, rebuilt with
`imgpack create new.dat --like image.dat -C out` and the same BMP files, in
archive order, concatenated by cat into one file: cat reads every byte once
and writes it once, which no packer can beat. The ratio is imgpack's median
wall time over cat's. --huge adds a 65535 x 16384 image (a BMP of 2 GiB):
imgpack's peak RssAnon while it packs it. --names times `imgpack replace` of
the last 80,000 names of the 200,000-entry archive (given with -T), and
`imgpack list` of an archive whose one name is 500 MB with no end: time and
peak memory, for the bounds imgpack keeps on any input.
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
from run import peak_memory, write_huge  # noqa: E402

DATASETS = {"tiny32": 1, "big2048": 1}


def timed(cmd, cwd, stdout=subprocess.DEVNULL):
    # Neither program pays for freeing what a previous round wrote: the
    # outputs are gone, and on the disk, before the clock starts.
    for old in ("new.dat", "cat.out"):
        if os.path.exists(os.path.join(cwd, old)):
            os.unlink(os.path.join(cwd, old))
    os.sync()
    start = time.perf_counter()
    subprocess.run(cmd, cwd=cwd, stdout=stdout, check=True)
    return time.perf_counter() - start


def prepare(build, root, name, scale):
    folder = os.path.join(root, name)
    os.makedirs(os.path.join(folder, "out"))
    archive = os.path.join(folder, "out", "image.dat")
    subprocess.run([os.path.join(build, "bench", "bench_gen"), name, archive, str(scale)], check=True)
    subprocess.run([os.path.join(build, "imgunpack")], cwd=os.path.join(folder, "out"),
                   stdout=subprocess.DEVNULL, check=True)
    listed = subprocess.run([os.path.join(build, "imgpack"), "list", "--json", archive],
                            stdout=subprocess.PIPE, check=True).stdout
    names = [e["name"] for e in json.loads(listed)["entries"]]
    return folder, names


def names_bench(build, root, scale):
    """replace of the last 40 % of names, and list of a name with no end."""
    imgpack = os.path.join(build, "imgpack")
    folder, names = prepare(build, root, "px1", scale)
    chosen = names[len(names) * 3 // 5:]
    with open(os.path.join(folder, "names"), "wb") as f:
        f.write(b"".join(os.fsencode(n) + b"\0" for n in chosen))
    cmd = [imgpack, "replace", "--null", "-T", "../names", "-C", ".", "image.dat"]
    start = time.perf_counter()
    mem = peak_memory(cmd, os.path.join(folder, "out"))
    wall = time.perf_counter() - start
    print(f"\nreplace of {len(chosen)} names in a {len(names)}-entry archive: {wall:.2f} s, "
          f"RssAnon {mem['RssAnon']:.1f} MiB")
    shutil.rmtree(folder)
    size = 500_000_000 // scale
    path = os.path.join(root, "long.dat")
    with open(path, "wb") as f:
        f.write(b"\x01\x00\x01\x00")
        block = b"n" * (1 << 20)
        for _ in range(size // len(block)):
            f.write(block)
        f.write(b"\x00\x01\x02")
    start = time.perf_counter()
    mem = peak_memory([imgpack, "list", path], root)
    wall = time.perf_counter() - start
    print(f"list of a {size / 1e6:.0f} MB name: {wall:.2f} s, RssAnon {mem['RssAnon']:.1f} MiB")
    os.unlink(path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--huge", action="store_true")
    parser.add_argument("--smoke", action="store_true", help="tiny datasets, one round")
    parser.add_argument("--names", action="store_true",
                        help="also replace of 80,000 names and list of a 500 MB name")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    imgpack = os.path.join(build, "imgpack")
    rows = []
    with tempfile.TemporaryDirectory(prefix="imgpack-bench-") as root:
        for name, scale in DATASETS.items():
            folder, names = prepare(build, root, name, 100 if args.smoke else scale)
            pack = [imgpack, "create", "new.dat", "--like", "out/image.dat", "-C", "out"]
            files = [os.path.join("out", n) for n in names]
            # cat alone is the floor; cat with its output flushed to the disk
            # as imgpack flushes its own is the same work as imgpack's.
            cat = ["sh", "-c", 'cat "$@" >cat.out', "sh"] + files
            cat_sync = ["sh", "-c", 'cat "$@" >cat.out && sync cat.out', "sh"] + files
            times = {"imgpack": [], "cat": [], "cat+sync": []}
            programs = {"imgpack": pack, "cat": cat, "cat+sync": cat_sync}
            for r in range(1 if args.smoke else args.rounds):
                order = list(programs)
                order = order[r % 3:] + order[:r % 3]
                for who in order:
                    times[who].append(timed(programs[who], folder))
            subprocess.run(pack, cwd=folder, check=True)  # the last round may have been cat's
            with open(os.path.join(folder, "new.dat"), "rb") as a, \
                    open(os.path.join(folder, "out", "image.dat"), "rb") as b:
                if a.read() != b.read():
                    raise SystemExit(f"{name}: imgpack did not rebuild the archive")
            p, c = statistics.median(times["imgpack"]), statistics.median(times["cat"])
            cs = statistics.median(times["cat+sync"])
            rows.append(f"| {name} | {len(names)} | {p:.3f} | {c:.3f} | {p / c:.2f} | {cs:.3f} "
                        f"| {p / cs:.2f} |")
            shutil.rmtree(folder)
        print("| dataset | entries | imgpack create s | cat s | ratio | cat + sync s | ratio |")
        print("|---|---:|---:|---:|---:|---:|---:|")
        print("\n".join(rows))
        if args.names or args.smoke:
            names_bench(build, root, 100 if args.smoke else 1)
        if args.huge:
            folder = os.path.join(root, "huge")
            os.makedirs(os.path.join(folder, "out"))
            write_huge(os.path.join(folder, "out", "image.dat"))
            subprocess.run([os.path.join(build, "imgunpack")], cwd=os.path.join(folder, "out"),
                           stdout=subprocess.DEVNULL, check=True)
            os.unlink(os.path.join(folder, "out", "image.dat"))
            start = time.perf_counter()
            mem = peak_memory([imgpack, "create", "new.dat", "-C", "out", "huge.bmp"], folder)
            wall = time.perf_counter() - start
            print(f"\n2 GiB BMP (65535 x 16384) packed in {wall:.1f} s: "
                  f"RssAnon {mem['RssAnon']:.1f} MiB, RssFile {mem['RssFile']:.1f} MiB")


if __name__ == "__main__":
    main()
