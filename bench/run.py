#!/usr/bin/env python3
"""Benchmarks imgunpack against the yardstick (the least work that writes the
same files), a plain Python extractor and the tools users would otherwise
use, GNU tar and bsdtar extracting a tar of exactly the files imgunpack
writes, side by side in one run.

  bench/run.py --build build/release [--rounds 5] [--datasets tiny32,px1:4] [--smoke] [--huge]

A dataset may be given as NAME:N, its counts divided by N (px1:4 is 50,000
entries of 1 x 1 in place of 200,000), where the full one takes too long
for every program at every worker count. By default the datasets of random
pixels; --datasets also takes those drawn like game art (icons16, sprites,
screens: bench/gen.cpp).

For each dataset, in alternating rounds (the order of the programs turns
round each time), every program unpacks the same archive into a folder of its
own, emptied before each run. Then imgunpack and GNU tar run again over the
folder their last run filled (a re-run: imgunpack replaces each file whole,
tar unlinks it and creates it anew). Printed as medians over the rounds: wall
time as a ratio to the yardstick's and to the tars', peak RSS (also as a multiple of the largest pixel
block; and imgunpack's peak anonymous and file-backed resident memory, sampled
from /proc/PID/status in a run of its own), system calls per entry (strace -c -f, less an empty archive's run) and
instructions per output byte (callgrind); these two on a scaled-down copy of
the dataset. Archives and outputs live in a temp folder, never in the repository.
The first line says how busy the machine was with other work meanwhile
(its processors' time less the bench's own, from /proc/stat): the figures
are those of an idle machine only where that is near 0 %.
With --huge, also the largest image of half the format's size: one 65535 x
16384 image, a 2 GiB pixel block, unpacked by imgunpack alone (time and memory).
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

DATASETS = ["tiny32", "big2048", "odd333", "px1", "mix"]
# Scale-downs for the counts of system calls and instructions, so strace and
# callgrind stay quick.
CALLGRIND_SCALE = {"tiny32": 10, "big2048": 8, "odd333": 10, "px1": 10, "mix": 20,
                   "icons16": 10, "sprites": 10, "screens": 20}
HERE = os.path.dirname(os.path.abspath(__file__))


def busy_jiffies():
    """Clock ticks every processor has spent running anything since boot
    (/proc/stat), or None where there is no such file."""
    try:
        with open("/proc/stat") as f:
            fields = [int(v) for v in f.readline().split()[1:]]
    except OSError:
        return None
    idle, iowait = fields[3], fields[4] if len(fields) > 4 else 0
    return sum(fields[:8]) - idle - iowait


class Busyness:
    """How busy the machine was with other work while the bench ran: the
    processors' time spent running anything, less this process's and its
    children's, as a share of all processors over the wall time."""

    def __init__(self):
        self.start = time.monotonic()
        self.jiffies = busy_jiffies()
        self.ours = self.own_seconds()
        self.load = os.getloadavg()[0]

    @staticmethod
    def own_seconds():
        t = os.times()
        return t.user + t.system + t.children_user + t.children_system

    def report(self):
        end = busy_jiffies()
        processors = os.cpu_count() or 1
        if self.jiffies is None or end is None:
            return f"machine: {processors} processors, load average {self.load:.2f} at the start"
        tick = os.sysconf("SC_CLK_TCK")
        wall = time.monotonic() - self.start
        others = (end - self.jiffies) / tick - (self.own_seconds() - self.ours)
        return (f"machine: {processors} processors, load average {self.load:.2f} at the start; "
                f"other work used {max(others, 0) / (wall * processors):.1%} of them during the run")


def clean(folder):
    for name in os.listdir(folder):
        if name != "image.dat":
            os.unlink(os.path.join(folder, name))


def timed(cmd, cwd):
    """Wall seconds and peak RSS (KiB) of one run."""
    rss_file = os.path.join(cwd, "..", os.path.basename(cwd) + ".rss")
    # What the previous program left for the disk to write is written now,
    # not during this program's run.
    os.sync()
    start = time.perf_counter()
    subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss_file] + cmd, cwd=cwd,
                   stdout=subprocess.DEVNULL, check=True)
    wall = time.perf_counter() - start
    with open(rss_file) as f:
        rss = int(f.read().split()[-1])
    return wall, rss


def peak_memory(cmd, cwd):
    """Peak RssAnon and RssFile (MiB) of one run, sampled every 2 ms."""
    best = {"RssAnon": 0, "RssFile": 0}
    p = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.DEVNULL)
    while p.poll() is None:
        try:
            with open(f"/proc/{p.pid}/status") as f:
                for line in f:
                    key = line.split(":")[0]
                    if key in best:
                        best[key] = max(best[key], int(line.split()[1]))
        except (FileNotFoundError, ProcessLookupError):
            pass
        time.sleep(0.002)
    if p.returncode != 0:
        raise SystemExit(f"{cmd[0]} failed")
    return {k: v / 1024 for k, v in best.items()}


HUGE_W, HUGE_H = 65535, 16384


def write_huge(path):
    """An archive of one image of half the format's size: 2 GiB of pixels."""
    with open(path, "wb") as f:
        f.write(HUGE_W.to_bytes(2, "little") + HUGE_H.to_bytes(2, "little") + b"huge.bmp\0")
        row = (bytes(range(256)) * (HUGE_W * 2 // 256 + 1))[:HUGE_W * 2]
        for _ in range(HUGE_H):
            f.write(row)


def huge(build, root):
    """The 2 GiB image: wall time and peak memory of imgunpack, median of 3."""
    folder = os.path.join(root, "huge")
    os.mkdir(folder)
    w, h = HUGE_W, HUGE_H
    write_huge(os.path.join(folder, "image.dat"))
    cmd = [os.path.join(build, "imgunpack")]
    walls, mems = [], []
    for _ in range(3):
        clean(folder)
        walls.append(timed(cmd, folder)[0])
        clean(folder)
        mems.append(peak_memory(cmd, folder))
    shutil.rmtree(folder)
    return ("\n| image | pixel block GiB | imgunpack s | RssAnon MiB | RssFile MiB |\n"
            "|---|---:|---:|---:|---:|\n"
            f"| 65535 x 16384 | {w * h * 2 / 2**30:.2f} | {statistics.median(walls):.3f} "
            f"| {max(m['RssAnon'] for m in mems):.1f} | {max(m['RssFile'] for m in mems):.1f} |")


def syscalls(cmd, cwd):
    out = os.path.join(cwd, "..", "strace.txt")
    subprocess.run(["strace", "-c", "-f", "-o", out] + cmd, cwd=cwd,
                   stdout=subprocess.DEVNULL, check=True)
    with open(out) as f:
        for line in f:
            if line.strip().endswith("total"):
                return int(line.split()[3])  # % time, seconds, usecs/call, calls
    raise RuntimeError("no total in strace output")


def instructions(cmd, cwd):
    result = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + cmd,
                            cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                            check=True)
    m = re.search(r"Collected : (\d+)", result.stderr)
    return int(m.group(1))


def archive_facts(path):
    """Entry count, largest pixel block and total output bytes."""
    with open(path, "rb") as f:
        data = f.read()
    at = count = largest = output = 0
    while at < len(data):
        w = data[at] | data[at + 1] << 8
        h = data[at + 2] | data[at + 3] << 8
        end = data.index(b"\0", at + 4)
        block = w * h * 2
        at = end + 1 + block
        count += 1
        largest = max(largest, block)
        output += 54 + ((w * 2 + 3) & ~3) * h if w and h else 0
    return count, largest, output


def same_files(a, b):
    names = sorted(os.listdir(a))
    if names != sorted(os.listdir(b)):
        return False
    for n in names:
        with open(os.path.join(a, n), "rb") as fa, open(os.path.join(b, n), "rb") as fb:
            if fa.read() != fb.read():
                return False
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--datasets", default=",".join(DATASETS))
    parser.add_argument("--huge", action="store_true", help="also the 2 GiB image (memory)")
    parser.add_argument("--before", help="another imgunpack binary (an earlier build) to time "
                        "alongside; with an imgpack beside it, its extract -j 1 too")
    parser.add_argument("--smoke", action="store_true",
                        help="tiny datasets, one round: checks that the script and outputs work")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    gen = os.path.join(build, "bench", "bench_gen")
    # "{tar}" stands for the dataset's tar of imgunpack's files.
    programs = {
        "imgunpack": [os.path.join(build, "imgunpack")],
        "yardstick": [os.path.join(build, "bench", "yardstick")],
        "python": [sys.executable, os.path.join(HERE, "extract.py")],
        "gnutar": ["tar", "-xf", "{tar}"],
        "bsdtar": ["bsdtar", "-xf", "{tar}"],
    }
    # imgpack extract at several worker counts, beside the parallel floor
    # (the yardstick's work per file shared by as many threads, each taking
    # the next entry) at the same counts; "all" is imgpack's default.
    everyone = min(os.cpu_count() or 1, len(os.sched_getaffinity(0)), 16)
    workers = sorted({1, 4, 8, everyone})
    for t in workers:
        programs[f"imgpack-j{t}"] = [os.path.join(build, "imgpack"), "extract", "-j", str(t)]
        if t > 1:
            programs[f"floor-T{t}"] = [os.path.join(build, "bench", "yardstick"), str(t)]
    before_imgpack = None
    if args.before:
        programs["before"] = [os.path.abspath(args.before)]
        beside = os.path.join(os.path.dirname(os.path.abspath(args.before)), "imgpack")
        if os.path.exists(beside):
            before_imgpack = beside
            programs["before-j1"] = [beside, "extract", "-j", "1"]
    counted_programs = ["imgunpack", "yardstick"] + (["before"] if args.before else [])
    scale = 100 if args.smoke else 1
    rounds = 1 if args.smoke else args.rounds
    busy = Busyness()
    root = tempfile.mkdtemp(prefix="imgunpack-bench-")
    rows = []
    huge_table = ""
    try:
        empty = os.path.join(root, "empty")
        os.mkdir(empty)
        open(os.path.join(empty, "image.dat"), "wb").close()
        base_calls = {p: syscalls(programs[p], empty) for p in counted_programs}
        for name in args.datasets.split(","):  # as the tables show it
            dataset, _, divided = name.partition(":")
            dataset_scale = scale * int(divided or 1)
            folder = os.path.join(root, dataset)
            os.mkdir(folder)
            archive = os.path.join(folder, "image.dat")
            subprocess.run([gen, dataset, archive, str(dataset_scale)], check=True)
            count, largest, output = archive_facts(archive)
            dirs = {}
            for p in programs:
                dirs[p] = os.path.join(folder, p)
                os.mkdir(dirs[p])
                os.link(archive, os.path.join(dirs[p], "image.dat"))
            # The tar of exactly the files imgunpack writes, outside every
            # program's folder.
            tar = os.path.join(folder, "files.tar")
            subprocess.run(programs["imgunpack"], cwd=dirs["imgunpack"], stdout=subprocess.DEVNULL,
                           check=True)
            written = sorted(n for n in os.listdir(dirs["imgunpack"]) if n != "image.dat")
            names = os.path.join(folder, "files.txt")
            with open(names, "wb") as f:
                f.write(b"".join(os.fsencode(n) + b"\0" for n in written))
            subprocess.run(["tar", "-cf", tar, "-C", dirs["imgunpack"], "--null", "-T", names],
                           check=True)
            commands = {p: [tar if a == "{tar}" else a for a in programs[p]] for p in programs}
            walls = {p: [] for p in programs}
            rss = {p: [] for p in programs}
            order = list(programs)
            for r in range(rounds + 1):  # round 0 warms the caches and checks the files
                for p in order:
                    clean(dirs[p])
                    wall, kib = timed(commands[p], dirs[p])
                    if r > 0:
                        walls[p].append(wall)
                        rss[p].append(kib)
                if r == 0:
                    for p in programs:
                        if not same_files(dirs["imgunpack"], dirs[p]):
                            raise SystemExit(f"{name}: {p} wrote other files than imgunpack")
                order.reverse()
            # Re-runs over the folder each one's last run filled.
            rerun = {p: [] for p in ("imgunpack", "gnutar")}
            rerun_order = list(rerun)
            for r in range(rounds):
                for p in rerun_order:
                    rerun[p].append(timed(commands[p], dirs[p])[0])
                rerun_order.reverse()
            if not same_files(dirs["imgunpack"], dirs["gnutar"]):
                raise SystemExit(f"{name}: a re-run wrote other files")
            clean(dirs["imgunpack"])
            memory = peak_memory(programs["imgunpack"], dirs["imgunpack"])
            # System calls and instructions per entry do not depend on how
            # many entries there are: they are counted on a scaled-down copy,
            # since strace and callgrind slow each call down a lot.
            small = os.path.join(folder, "counted")
            os.mkdir(small)
            subprocess.run([gen, dataset, os.path.join(small, "image.dat"),
                            str(dataset_scale * CALLGRIND_SCALE[dataset])], check=True)
            small_count, _, small_output = archive_facts(os.path.join(small, "image.dat"))
            calls, ipb = {}, {}
            for p in counted_programs:
                clean(small)
                calls[p] = (syscalls(programs[p], small) - base_calls[p]) / small_count
                if not args.smoke:
                    clean(small)
                    ipb[p] = instructions(programs[p], small) / small_output
            med = {p: statistics.median(walls[p]) for p in programs}
            spread = {p: (max(walls[p]) - min(walls[p])) / med[p] for p in programs}
            rows.append({
                "dataset": name, "entries": count, "output": output,
                "wall": med, "spread": spread,
                "rss": {p: statistics.median(rss[p]) for p in programs},
                "largest": largest, "calls": calls, "ipb": ipb, "memory": memory,
                "rerun": {p: statistics.median(rerun[p]) for p in rerun},
            })
            shutil.rmtree(folder)
            r = rows[-1]
            print(f"{name}: done, imgunpack / yardstick {r['wall']['imgunpack'] / r['wall']['yardstick']:.2f}"
                  f", / GNU tar {r['wall']['imgunpack'] / r['wall']['gnutar']:.2f}"
                  f", / bsdtar {r['wall']['imgunpack'] / r['wall']['bsdtar']:.2f}"
                  f", re-run / GNU tar's {r['rerun']['imgunpack'] / r['rerun']['gnutar']:.2f}",
                  file=sys.stderr, flush=True)
        if args.huge:
            huge_table = huge(build, root)
    finally:
        shutil.rmtree(root, ignore_errors=True)

    print(busy.report())
    print(f"rounds: {rounds}, medians; wall-time spread between rounds in brackets\n")
    print("| dataset | entries | output MB | imgunpack s | yardstick s | ratio | python / imgunpack "
          "| python / yardstick | imgunpack / GNU tar | imgunpack / bsdtar "
          "| re-run s | re-run / GNU tar re-run "
          "| imgunpack RSS MiB | RssAnon MiB | RssFile MiB | syscalls/entry imgunpack | yardstick "
          "| instr/byte imgunpack | yardstick |"
          + (" before / yardstick | syscalls/entry before |" if args.before else "")
          + (" imgpack -j1 / yardstick | before -j1 / yardstick |" if before_imgpack else ""))
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
          + ("---:|---:|" if args.before else "") + ("---:|---:|" if before_imgpack else ""))
    for row in rows:
        w = row["wall"]
        rss_mib = row["rss"]["imgunpack"] / 1024
        ipb = row["ipb"]
        print(f"| {row['dataset']} | {row['entries']} | {row['output'] / 1e6:.1f} "
              f"| {w['imgunpack']:.3f} [{row['spread']['imgunpack']:.0%}] "
              f"| {w['yardstick']:.3f} [{row['spread']['yardstick']:.0%}] "
              f"| {w['imgunpack'] / w['yardstick']:.2f} | {w['python'] / w['imgunpack']:.1f} "
              f"| {w['python'] / w['yardstick']:.1f} "
              f"| {w['imgunpack'] / w['gnutar']:.2f} | {w['imgunpack'] / w['bsdtar']:.2f} "
              f"| {row['rerun']['imgunpack']:.3f} "
              f"| {row['rerun']['imgunpack'] / row['rerun']['gnutar']:.2f} "
              f"| {rss_mib:.1f} | {row['memory']['RssAnon']:.1f} | {row['memory']['RssFile']:.1f} "
              f"| {row['calls']['imgunpack']:.2f} | {row['calls']['yardstick']:.2f} "
              f"| {ipb.get('imgunpack', float('nan')):.2f} | {ipb.get('yardstick', float('nan')):.2f} |"
              + (f" {w['before'] / w['yardstick']:.2f} | {row['calls']['before']:.2f} |"
                 if args.before else "")
              + (f" {w['imgpack-j1'] / w['yardstick']:.2f} | {w['before-j1'] / w['yardstick']:.2f} |"
                 if before_imgpack else ""))


    print("\nParallel: wall time as a ratio to the sequential floor (the yardstick), "
          f"T = {', '.join(map(str, workers))} ({everyone}: every processor imgpack uses)\n")
    print("| dataset | " + " | ".join(f"imgpack -j{t}" for t in workers) + " | "
          + " | ".join(f"floor T={t}" for t in workers if t > 1) + " | "
          + " | ".join(f"-j{t} / floor T={t}" for t in workers if t > 1) + " | GNU tar | bsdtar "
          f"| imgpack -j{everyone} peak RSS MiB |")
    print("|---|" + "---:|" * (3 * len(workers) - 2 + 3))
    for row in rows:
        w = row["wall"]
        seq = w["yardstick"]
        print(f"| {row['dataset']} | "
              + " | ".join(f"{w[f'imgpack-j{t}'] / seq:.2f}" for t in workers) + " | "
              + " | ".join(f"{w[f'floor-T{t}'] / seq:.2f}" for t in workers if t > 1) + " | "
              + " | ".join(f"{w[f'imgpack-j{t}'] / w[f'floor-T{t}']:.2f}" for t in workers if t > 1)
              + f" | {w['gnutar'] / seq:.2f} | {w['bsdtar'] / seq:.2f} "
              + f"| {row['rss'][f'imgpack-j{everyone}'] / 1024:.1f} |")

    if huge_table:
        print(huge_table)


if __name__ == "__main__":
    main()
