#!/usr/bin/env python3
"""imgpack's edits of one entry against a durable copy of the archive.

  bench/edit.py --build build/release [--rounds 5] [--datasets tiny32,bulk2048] [--settle 2]
                [--smoke]

An edit of one entry rewrites the whole archive, all or nothing: a new file
beside it, flushed to the disk, moved over it. Its floor is a copy of the
archive made as durable, `cp --reflink=auto A B && sync -d B`, with B
removed before the clock starts; and the same copy over the B of the round
before, which cp empties first: the work of freeing the blocks of an
archive as large, which a rewrite does for the archive it replaces. For each
dataset (bench_gen's tiny32, 20,000 entries of 2 KB, and bulk2048, 160 of
8 MiB: 1.3 GB) each edit of its middle entry is timed in alternating rounds
with the copy, a sync and a rest of --settle seconds before each run (in
which the order of the runs was seen to swing the times by half on a disk
mounted with `discard`), once as built and once with
IMGPACK_BENCH_NO_KERNEL_COPY=1 in its environment: the POSIX backend then
takes its read and write path, as on a kernel without copy_file_range (the
switch is for this bench alone). The ratio is the edit's median wall time
over the first copy's; the goal is 1.2 at most. The disk's I/O pressure
before and after is printed too: another program's writes on a shared
disk slow the flush of either side.

The edits: `replace`, and those of add, delete, rename and move that this
imgpack has (`imgpack --list-commands`). Each is timed with its inverse, so
the archive is the same at the start of every round: add of a new entry
and delete of it, rename of the entry and back, move to the front and back.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

NO_KERNEL_COPY = "IMGPACK_BENCH_NO_KERNEL_COPY"
DATASETS = ["tiny32", "bulk2048"]


def run(cmd, cwd, env=None):
    subprocess.run(cmd, cwd=cwd, env=env, stdout=subprocess.DEVNULL, check=True)


SETTLE = 2.0


def timed(cmd, cwd, env=None):
    # What an earlier run left for the disk to write goes now, not in this
    # one; and what the disk does after a sync (a file system mounted with
    # `discard` trims the blocks freed before it) is given time to end.
    os.sync()
    time.sleep(SETTLE)
    start = time.perf_counter()
    run(cmd, cwd, env)
    return time.perf_counter() - start


def io_pressure():
    """The share of the last minute in which some task waited on the disk
    (Linux's pressure stall information), for how busy the disk was."""
    try:
        with open("/proc/pressure/io") as f:
            return f.readline().split()[2].split("=")[1] + " %"
    except (OSError, IndexError):
        return "unknown"


def edits(imgpack, names):
    """Each edit of the middle entry with its inverse, for the commands there are."""
    listed = subprocess.run([imgpack, "--list-commands"], stdout=subprocess.PIPE, text=True,
                            check=True).stdout
    have = {line.split("\t")[0] for line in listed.splitlines()}
    middle = len(names) // 2
    name = names[middle]
    pairs = [("replace", ["replace", "image.dat", name], None)]
    if "add" in have and "delete" in have:
        pairs.append(("add", ["add", "image.dat", "bench-new.bmp"],
                      ("delete", ["delete", "image.dat", "bench-new.bmp"])))
    if "rename" in have:
        pairs.append(("rename", ["rename", "image.dat", name, "bench-renamed.bmp"],
                      ("rename back", ["rename", "image.dat", "bench-renamed.bmp", name])))
    if "move" in have:
        pairs.append(("move", ["move", "image.dat", name, "--to", "1"],
                      ("move back", ["move", "image.dat", name, "--to", str(middle + 1)])))
    return pairs


def main():
    global SETTLE
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--datasets", default=",".join(DATASETS))
    parser.add_argument("--smoke", action="store_true", help="tiny datasets, one round")
    parser.add_argument("--settle", type=float, default=SETTLE,
                        help="seconds of rest after the sync before each run")
    args = parser.parse_args()
    SETTLE = 0.0 if args.smoke else args.settle
    build = os.path.abspath(args.build)
    imgpack = os.path.join(build, "imgpack")
    rounds = 1 if args.smoke else args.rounds
    plain = dict(os.environ)
    plain.pop(NO_KERNEL_COPY, None)
    without = dict(plain, **{NO_KERNEL_COPY: "1"})
    rows = []
    pressure = io_pressure()
    with tempfile.TemporaryDirectory(prefix="imgpack-edit-bench-") as root:
        for dataset in args.datasets.split(","):
            folder = os.path.join(root, dataset)
            os.makedirs(folder)
            subprocess.run([os.path.join(build, "bench", "bench_gen"), dataset,
                            os.path.join(folder, "image.dat"), "100" if args.smoke else "1"],
                           check=True)
            listed = subprocess.run([imgpack, "list", "--names", "image.dat"], cwd=folder,
                                    stdout=subprocess.PIPE, text=True, check=True).stdout
            names = listed.splitlines()
            middle = names[len(names) // 2]
            # The entry's own BMP, for replace, and a copy of it for add.
            run([imgpack, "extract", "image.dat", middle], folder)
            shutil.copyfile(os.path.join(folder, middle), os.path.join(folder, "bench-new.bmp"))
            with open(os.path.join(folder, "image.dat"), "rb") as f:
                original = f.read()
            size = len(original)
            copy = ["sh", "-c", "cp --reflink=auto image.dat copy.dat && sync -d copy.dat"]
            for what, cmd, inverse in edits(imgpack, names):
                times = {"copy": [], "over": [], "kernel": [], "plain": []}
                for r in range(rounds):
                    order = list(times)
                    order = order[r % 4:] + order[:r % 4]
                    for who in order:
                        if who in ("copy", "over"):
                            there = os.path.exists(os.path.join(folder, "copy.dat"))
                            if who == "copy" and there:
                                os.unlink(os.path.join(folder, "copy.dat"))
                            elif who == "over" and not there:
                                run(copy, folder)
                            times[who].append(timed(copy, folder))
                            continue
                        env = plain if who == "kernel" else without
                        times[who].append(timed([imgpack] + cmd, folder, env))
                        if inverse is not None:
                            run([imgpack] + inverse[1], folder, env)
                with open(os.path.join(folder, "image.dat"), "rb") as f:
                    if f.read() != original:
                        raise SystemExit(f"{dataset}: {what} and its inverse changed the archive")
                for who, seconds in times.items():
                    print(f"{dataset} {what} {who}: " + " ".join(f"{t:.3f}" for t in seconds),
                          file=sys.stderr)
                c = statistics.median(times["copy"])
                o = statistics.median(times["over"])
                k = statistics.median(times["kernel"])
                p = statistics.median(times["plain"])
                rows.append(f"| {dataset} | {size / 1e6:.0f} MB | {what} | {c:.3f} | {o:.3f} "
                            f"| {k:.3f} | {k / c:.2f} | {k / o:.2f} | {p:.3f} | {p / c:.2f} |")
                print(rows[-1], file=sys.stderr)
            shutil.rmtree(folder)
    print(f"I/O pressure (some, avg60): {pressure} at the start, {io_pressure()} at the end")
    print("| dataset | archive | edit | cp + sync -d s | over a copy s | kernel copy s | ratio "
          "| ratio to over | read and write s | ratio |")
    print("|---|---:|---|---:|---:|---:|---:|---:|---:|---:|")
    print("\n".join(rows))


if __name__ == "__main__":
    main()
