#!/usr/bin/env python3
"""imgpack's PNG files against its BMP files and against what a user would
otherwise run.

  bench/png.py --build build/release [--rounds 3] [--scale N] [--smoke]
      [--datasets tiny32,icons16]

For the small, odd and mixed datasets of random pixels (bench_gen tiny32,
odd333, mix), PNG's worst case, and those drawn like game art (icons16,
sprites, screens), each a SCALE-th of its size: the median wall time of `imgpack extract --png`,
of `imgpack extract` (BMP), and of imgunpack followed by ImageMagick's
`mogrify -format png` of every BMP it wrote, in alternating rounds into
fresh folders with `sync` before each; then `imgpack create --like` from
the PNG files against the same from the BMP files. Peak RssAnon of the
PNG runs, and the bytes each writes. A drawn dataset must compress, its PNG
files under half its BMP files' bytes; with --smoke it must also come out
byte for byte the same from two generations.
"""
import argparse
import glob
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run import peak_memory  # noqa: E402

RANDOM = ["tiny32", "odd333", "mix"]
DRAWN = ["icons16", "sprites", "screens"]


def timed(cmd, cwd):
    subprocess.run(["sync"], check=True)
    start = time.perf_counter()
    subprocess.run(cmd, cwd=cwd, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def folder_bytes(folder):
    return sum(os.path.getsize(p) for p in glob.glob(os.path.join(folder, "**", "*"),
                                                     recursive=True) if os.path.isfile(p))


def fresh(folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.mkdir(folder)


def measure(build, work, rounds):
    imgpack = os.path.join(build, "imgpack")
    imgunpack = os.path.join(build, "imgunpack")
    out = os.path.join(work, "out")
    runs = {
        "extract --png": [imgpack, "extract", "--png", "--mkdir", "-C", out, "image.dat"],
        "extract (BMP)": [imgpack, "extract", "--mkdir", "-C", out, "image.dat"],
        "imgunpack + mogrify": ["sh", "-c", f"cd {out} && ln -s ../image.dat image.dat && "
                                f"{imgunpack} >/dev/null && rm image.dat && "
                                "find . -name '*.bmp' -size +0 -print0 | "
                                "xargs -0r mogrify -format png"],
    }
    walls = {name: [] for name in runs}
    written = {}
    for _ in range(rounds):
        for name, cmd in runs.items():
            fresh(out)
            walls[name].append(timed(cmd, work))
            written[name] = folder_bytes(out)
    fresh(out)
    mem = peak_memory(runs["extract --png"], work)
    packs = {}
    for form, args in (("from PNG", ["--png"]), ("from BMP", [])):
        fresh(out)
        subprocess.run([imgpack, "extract", *args, "--mkdir", "-C", out, "image.dat"], cwd=work,
                       check=True)
        cmd = [imgpack, "create", "--like", "image.dat", "-C", out, "new.dat"]
        packs[form] = statistics.median(timed(cmd, work) for _ in range(rounds))
        if form == "from PNG":
            packs["RssAnon"] = peak_memory(cmd, work)["RssAnon"]
        if not subprocess.run(["cmp", "-s", "image.dat", "new.dat"], cwd=work).returncode == 0:
            raise SystemExit(f"create --like {form} is not the archive")
    shutil.rmtree(out)
    return {name: statistics.median(w) for name, w in walls.items()}, written, mem, packs


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--scale", type=int, default=1)
    parser.add_argument("--smoke", action="store_true", help="tiny data, one round")
    parser.add_argument("--datasets", default=",".join(RANDOM + DRAWN))
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    rounds = 1 if args.smoke else args.rounds
    scale = 200 if args.smoke else args.scale
    root = tempfile.mkdtemp(prefix="imgpack-png-bench-")
    try:
        print(f"rounds: {rounds}, medians; datasets at 1/{scale} of their size")
        print("| dataset | extract --png s | extract (BMP) s | png / bmp | imgunpack + mogrify s "
              "| mogrify / png | PNG MB | BMP MB | RssAnon MiB | create from PNG s "
              "| from BMP s | RssAnon MiB |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for dataset in args.datasets.split(","):
            work = os.path.join(root, dataset)
            os.mkdir(work)
            gen = [os.path.join(build, "bench", "bench_gen"), dataset]
            subprocess.run([*gen, os.path.join(work, "image.dat"), str(scale)], check=True)
            if args.smoke and dataset in DRAWN:
                subprocess.run([*gen, os.path.join(work, "again.dat"), str(scale)], check=True)
                if subprocess.run(["cmp", "image.dat", "again.dat"], cwd=work).returncode != 0:
                    raise SystemExit(f"{dataset}: two generations differ")
                os.remove(os.path.join(work, "again.dat"))
            t, written, mem, packs = measure(build, work, rounds)
            if dataset in DRAWN and written["extract --png"] * 2 > written["extract (BMP)"]:
                raise SystemExit(f"{dataset}: PNG {written['extract --png']} bytes, not under "
                                 f"half of BMP {written['extract (BMP)']}")
            png, bmp, mog = t["extract --png"], t["extract (BMP)"], t["imgunpack + mogrify"]
            print(f"| {dataset} | {png:.3f} | {bmp:.3f} | {png / bmp:.2f} | {mog:.3f} | "
                  f"{mog / png:.1f} | {written['extract --png'] / 1e6:.1f} | "
                  f"{written['extract (BMP)'] / 1e6:.1f} | {mem['RssAnon']:.1f} | "
                  f"{packs['from PNG']:.3f} | {packs['from BMP']:.3f} | {packs['RssAnon']:.1f} |",
                  flush=True)
            shutil.rmtree(work)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
