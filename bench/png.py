#!/usr/bin/env python3
"""imgpack's PNG files against its BMP files, against their floor and
against what a user would otherwise run.

  bench/png.py --build build/release [--rounds 3] [--scale N] [--smoke]
      [--datasets tiny32,icons16] [--level 7]

For the small, odd and mixed datasets of random pixels (bench_gen tiny32,
odd333, mix), PNG's worst case, and those drawn like game art (icons16,
sprites, screens), each a SCALE-th of its size, in alternating rounds (the
order of the programs turns round each time) into fresh folders with `sync`
before each run, the median wall time of:
  - `imgpack extract --png` at its default worker count, at -j 1 and at -j N
    (N: every processor, at most 16), and `imgpack extract` (BMP);
  - the PNG floor (bench/png_floor.cpp: the same conversion and files, the
    whole image deflated by libdeflate at --level), alone and on N threads;
  - imgunpack to BMP, then ImageMagick's `mogrify -format png` of every BMP
    it wrote: one process at its own thread count, one on one thread
    (`-limit thread 1`), and `xargs -P N` of one-thread mogrifys;
  - imgunpack to BMP, then a Pillow loop saving each BMP as PNG at Pillow's
    default level (bench/pillow_png.py), in one process and in N.
Then, in alternating rounds too, `imgpack create --like` from the PNG files
and from the BMP files (both must rebuild the archive byte for byte), the
create floor (`png_floor --create`: libpng's simplified reader, the archive
written and flushed) and a Pillow loop that only decodes the PNG files.
Peak RssAnon of imgpack's PNG runs, and the bytes of PNG each writes. A
drawn dataset must compress, its PNG files under half its BMP files' bytes;
with --smoke it must also come out byte for byte the same from two
generations, and the floor's files must rebuild the archive. The floor
lays images out as imgpack is seen to (RGB or RGBA, or png_floor -L: the
layouts imgpack's own code chooses by the pixels). A peer whose
tool is missing (mogrify, Pillow) is left out and said so, save with
CI=true, where that is a failure.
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

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from run import Busyness, peak_memory  # noqa: E402

RANDOM = ["tiny32", "odd333", "mix"]
DRAWN = ["icons16", "sprites", "screens"]
# libdeflate's level of the floor: that of imgpack's extract by default,
# --png-level balanced (kWholeLevels in imgpack/png_deflate.cpp).
LEVEL = 7


def timed(cmd, cwd, env=None):
    subprocess.run(["sync"], check=True)
    start = time.perf_counter()
    subprocess.run(cmd, cwd=cwd, stdout=subprocess.DEVNULL, check=True, env=env)
    return time.perf_counter() - start


def png_bytes(folder):
    return sum(os.path.getsize(p) for p in glob.glob(os.path.join(folder, "**", "*.png"),
                                                     recursive=True) if os.path.isfile(p))


def folder_bytes(folder):
    return sum(os.path.getsize(p) for p in glob.glob(os.path.join(folder, "**", "*"),
                                                     recursive=True) if os.path.isfile(p))


def keeps_alpha(path):
    """Whether a PNG file has an alpha channel or a tRNS chunk: where bit 15
    can be kept at all."""
    with open(path, "rb") as f:
        data = f.read(1 << 16)
    if len(data) < 26:
        return False
    if data[25] in (4, 6):
        return True
    at = 8
    while at + 8 <= len(data):
        length, kind = int.from_bytes(data[at:at + 4], "big"), data[at + 4:at + 8]
        if kind == b"tRNS":
            return True
        if kind == b"IDAT":
            return False
        at += 12 + length
    return False


def alpha_files(folder):
    return sum(keeps_alpha(os.path.join(folder, n)) for n in png_names(folder))


def png_names(folder):
    return sorted(n for n in os.listdir(folder) if n.endswith(".png"))


def fresh(folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.mkdir(folder)


def pillow_python():
    """An interpreter that has Pillow: this one, else the system's; or None."""
    for python in (sys.executable, "/usr/bin/python3"):
        if python and os.path.exists(python) and subprocess.run(
                [python, "-c", "import PIL"], stderr=subprocess.DEVNULL).returncode == 0:
            return python
    return None


def peers(build, everyone):
    """The peers' commands, run in the output folder beside a link to the
    archive (../image.dat), by name; and what is missing."""
    imgunpack = os.path.join(build, "imgunpack")
    unpack = f"ln -s ../image.dat image.dat && {imgunpack} >/dev/null && rm image.dat"
    bmps = "find . -name '*.bmp' -size +0 -print0 | "
    found, missing = {}, []
    if shutil.which("mogrify"):
        found["mogrify"] = ["sh", "-c", f"{unpack} && {bmps} xargs -0r mogrify -format png"]
        found["mogrify 1 thread"] = ["sh", "-c", f"{unpack} && {bmps} MAGICK_THREAD_LIMIT=1 "
                                     "xargs -0r mogrify -limit thread 1 -format png"]
        found[f"xargs -P {everyone} mogrify"] = [
            "sh", "-c", f"{unpack} && n=$(find . -name '*.bmp' -size +0 | wc -l) && "
            f"{bmps} MAGICK_THREAD_LIMIT=1 xargs -0r -P {everyone} "
            f"-n $(( n / {everyone * 4} + 1 )) mogrify -limit thread 1 -format png"]
    else:
        missing.append("mogrify (imagemagick)")
    python = pillow_python()
    if python:
        script = os.path.join(HERE, "pillow_png.py")
        found["Pillow"] = ["sh", "-c", f"{unpack} && {python} {script} save"]
        found[f"Pillow {everyone} processes"] = ["sh", "-c",
                                                 f"{unpack} && {python} {script} save {everyone}"]
    else:
        missing.append("Pillow (python3-pil)")
    return found, missing, python


def imgpack_lays_out(build, root):
    """Whether imgpack's extract --png lays images out by their pixels
    (palette, grey), so that the floor is to do the same (png_floor -L): an
    icon of few colours, written as anything but RGB or RGBA."""
    folder = os.path.join(root, "layout")
    os.mkdir(folder)
    subprocess.run([os.path.join(build, "bench", "bench_gen"), "icons16",
                    os.path.join(folder, "image.dat"), "8000"], check=True)
    subprocess.run([os.path.join(build, "imgpack"), "extract", "--png", "-C", folder, "image.dat"],
                   cwd=folder, stdout=subprocess.DEVNULL, check=True)
    with open(os.path.join(folder, png_names(folder)[0]), "rb") as f:
        colour_type = f.read(26)[25]
    shutil.rmtree(folder)
    return colour_type not in (2, 6)


def check_floor(build, work, mode):
    """The floor's files (in `mode`: [] or ["-L"]) hold imgpack's pixels:
    imgpack reads them back (by sBIT's 5 bits), and so does libpng's reader
    rounding each 8-bit channel to the nearest 5-bit value, as from any
    editor's file."""
    floor = os.path.join(build, "bench", "png_floor")
    folder = os.path.join(work, "floor-check")
    fresh(folder)
    os.link(os.path.join(work, "image.dat"), os.path.join(folder, "image.dat"))
    subprocess.run([floor, *mode], cwd=folder, check=True)
    made = os.path.join(work, "floor.dat")
    for cmd, cwd in (([os.path.join(build, "imgpack"), "create", "--like", "image.dat", "-C",
                       folder, made], work), ([floor, "--create", made], folder)):
        subprocess.run(cmd, cwd=cwd, stdout=subprocess.DEVNULL, check=True)
        if subprocess.run(["cmp", "-s", "image.dat", made], cwd=work).returncode:
            raise SystemExit(f"the PNG floor's files ({' '.join(['png_floor', *mode])}) do not "
                             f"rebuild the archive through {os.path.basename(cmd[0])}")
        os.unlink(made)
    shutil.rmtree(folder)


def alternate(runs, rounds, before_each, after_each=None):
    """Median wall time of each of `runs` (name: (cmd, cwd, env)) over
    `rounds` alternating rounds; `before_each(name)` readies its folder
    (untimed), `after_each(name)` looks at what it wrote."""
    walls = {name: [] for name in runs}
    order = list(runs)
    for _ in range(rounds):
        for name in order:
            before_each(name)
            cmd, cwd, env = runs[name]
            walls[name].append(timed(cmd, cwd, env))
            if after_each:
                after_each(name)
        order.reverse()
    return {name: statistics.median(w) for name, w in walls.items()}


def measure(build, work, rounds, level, layout, everyone, peer_runs, python, smoke):
    imgpack = os.path.join(build, "imgpack")
    floor = os.path.join(build, "bench", "png_floor")
    out = os.path.join(work, "out")
    archive = os.path.join(work, "image.dat")
    extract = [imgpack, "extract", "--png", "--mkdir", "-C", out, "image.dat"]
    runs = {
        "extract --png": (extract, work, None),
        "extract --png -j 1": (extract[:2] + ["-j", "1"] + extract[2:], work, None),
        f"extract --png -j {everyone}": (extract[:2] + ["-j", str(everyone)] + extract[2:], work,
                                         None),
        "extract (BMP)": ([imgpack, "extract", "--mkdir", "-C", out, "image.dat"], work, None),
        "floor": ([floor, "-l", str(level), *layout], out, None),
        f"floor T={everyone}": ([floor, "-l", str(level), *layout, str(everyone)], out, None),
    }
    for name, cmd in peer_runs.items():
        runs[name] = (cmd, out, None)
    written, names, alphas = {}, {}, {}

    def ready(name):
        fresh(out)
        if name.startswith("floor"):  # it reads image.dat where it writes
            os.link(archive, os.path.join(out, "image.dat"))

    def look(name):
        if name.startswith("floor"):
            os.unlink(os.path.join(out, "image.dat"))
        written[name] = folder_bytes(out) if name == "extract (BMP)" else png_bytes(out)
        names[name] = png_names(out) if name != "extract (BMP)" else None
        if names[name] is not None and name not in alphas:
            alphas[name] = alpha_files(out)

    if smoke:
        for mode in ([], ["-L"]):
            check_floor(build, work, mode)
    t = alternate(runs, rounds, ready, look)
    for name, listed in names.items():
        if listed is not None and listed != names["extract --png"]:
            raise SystemExit(f"{name} wrote other PNG files than imgpack extract --png")
    fresh(out)
    mem = peak_memory(runs["extract --png"][0], work)

    # Creating: from imgpack's PNG files and from its BMP files, beside the
    # floor and a Pillow loop that only decodes the PNG files.
    pngs, bmps = os.path.join(work, "png"), os.path.join(work, "bmp")
    for folder, args in ((pngs, ["--png"]), (bmps, [])):
        fresh(folder)
        subprocess.run([imgpack, "extract", *args, "--mkdir", "-C", folder, "image.dat"],
                       cwd=work, stdout=subprocess.DEVNULL, check=True)
    files = len(png_names(pngs))
    os.link(archive, os.path.join(pngs, "image.dat"))
    like = [imgpack, "create", "--like", "image.dat"]
    creates = {
        "from PNG": (like + ["-C", pngs, "new.dat"], work, None),
        "from BMP": (like + ["-C", bmps, "new.dat"], work, None),
        "create floor": ([floor, "--create", "floor.dat"], pngs, None),
    }
    if python:
        creates["Pillow decode"] = ([python, os.path.join(HERE, "pillow_png.py"), "load"], pngs,
                                    None)

    def ready_create(name):
        for old in (os.path.join(work, "new.dat"), os.path.join(pngs, "floor.dat")):
            if os.path.exists(old):
                os.unlink(old)

    def check_create(name):
        made = {"create floor": os.path.join(pngs, "floor.dat")}.get(
            name, os.path.join(work, "new.dat"))
        if name != "Pillow decode" and subprocess.run(["cmp", "-s", archive, made]).returncode:
            raise SystemExit(f"create {name} is not the archive")

    packs = alternate(creates, rounds, ready_create, check_create)
    ready_create(None)
    packs["files"] = files
    packs["RssAnon"] = peak_memory(creates["from PNG"][0], work)["RssAnon"]
    for folder in (out, pngs, bmps):
        shutil.rmtree(folder)
    return t, written, mem, packs, alphas


def ratio(a, b):
    return f"{a / b:.2f}" if a is not None and b else "-"


def seconds(v):
    return f"{v:.3f}" if v is not None else "-"


def megabytes(v):
    return f"{v / 1e6:.2f}" if v is not None else "-"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--scale", type=int, default=1)
    parser.add_argument("--smoke", action="store_true", help="tiny data, one round")
    parser.add_argument("--datasets", default=",".join(RANDOM + DRAWN))
    parser.add_argument("--level", type=int, default=LEVEL,
                        help="libdeflate's level of the floor (imgpack's extract default)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    rounds = 1 if args.smoke else args.rounds
    scale = 200 if args.smoke else args.scale
    everyone = min(os.cpu_count() or 1, len(os.sched_getaffinity(0)), 16)
    peer_runs, missing, python = peers(build, everyone)
    if missing:
        if os.environ.get("CI") == "true":
            raise SystemExit(f"missing peers: {', '.join(missing)} (tools/install-test-deps.sh)")
        print(f"left out, not installed: {', '.join(missing)}", file=sys.stderr)
    busy = Busyness()
    root = tempfile.mkdtemp(prefix="imgpack-png-bench-")
    rows = []
    try:
        layout = ["-L"] if imgpack_lays_out(build, root) else []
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
            t, written, mem, packs, alphas = measure(build, work, rounds, args.level, layout, everyone,
                                                     peer_runs, python, args.smoke)
            if dataset in DRAWN and written["extract --png"] * 2 > written["extract (BMP)"]:
                raise SystemExit(f"{dataset}: PNG {written['extract --png']} bytes, not under "
                                 f"half of BMP {written['extract (BMP)']}")
            rows.append((dataset, t, written, mem, packs, alphas))
            print(f"{dataset}: done", file=sys.stderr, flush=True)
            shutil.rmtree(work)
    finally:
        shutil.rmtree(root, ignore_errors=True)

    n = everyone
    print(busy.report())
    print(f"rounds: {rounds}, medians; datasets at 1/{scale} of their size; N = {n}; "
          f"the floor at libdeflate level {args.level}, "
          f"{'in the layouts imgpack chooses (-L)' if layout else 'RGB or RGBA'}, "
          "as imgpack's extract --png writes them\n")
    print("| dataset | extract --png s | extract (BMP) s | png / bmp | imgunpack + mogrify s "
          "| mogrify / png | PNG MB | BMP MB | RssAnon MiB | create from PNG s "
          "| from BMP s | RssAnon MiB |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for dataset, t, written, mem, packs, _ in rows:
        png, bmp, mog = t["extract --png"], t["extract (BMP)"], t.get("mogrify")
        print(f"| {dataset} | {png:.3f} | {bmp:.3f} | {png / bmp:.2f} | {seconds(mog)} | "
              f"{f'{mog / png:.1f}' if mog else '-'} | {written['extract --png'] / 1e6:.1f} | "
              f"{written['extract (BMP)'] / 1e6:.1f} | {mem['RssAnon']:.1f} | "
              f"{packs['from PNG']:.3f} | {packs['from BMP']:.3f} | {packs['RssAnon']:.1f} |")

    print("\nOne processor: imgunpack then each peer (seconds, and over imgpack's "
          "`extract --png -j 1`)\n")
    print("| dataset | imgpack -j 1 s | floor s | imgpack / floor | mogrify 1 thread s "
          "| / imgpack | Pillow s | / imgpack |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for dataset, t, *_ in rows:
        one, floor = t["extract --png -j 1"], t["floor"]
        mog, pil = t.get("mogrify 1 thread"), t.get("Pillow")
        print(f"| {dataset} | {one:.3f} | {floor:.3f} | {one / floor:.2f} | {seconds(mog)} "
              f"| {ratio(mog, one)} | {seconds(pil)} | {ratio(pil, one)} |")

    print(f"\nEvery processor (N = {n}): seconds, and over imgpack's `extract --png -j {n}`\n")
    print(f"| dataset | imgpack -j {n} s | floor T={n} s | imgpack / floor "
          f"| xargs -P {n} mogrify s | / imgpack | Pillow {n} processes s | / imgpack |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for dataset, t, *_ in rows:
        all_, floor = t[f"extract --png -j {n}"], t[f"floor T={n}"]
        mog, pil = t.get(f"xargs -P {n} mogrify"), t.get(f"Pillow {n} processes")
        print(f"| {dataset} | {all_:.3f} | {floor:.3f} | {all_ / floor:.2f} | {seconds(mog)} "
              f"| {ratio(mog, all_)} | {seconds(pil)} | {ratio(pil, all_)} |")

    print("\nPNG bytes (MB) of each, and imgpack's over the peers'; then how many of the "
          "files have alpha (or tRNS), where bit 15 can be kept at all\n")
    print("| dataset | imgpack | floor | mogrify | Pillow | imgpack / mogrify | imgpack / Pillow "
          "| files | with alpha: imgpack | mogrify | Pillow |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for dataset, t, written, mem, packs, alphas in rows:
        ours, mog, pil = written["extract --png"], written.get("mogrify"), written.get("Pillow")
        print(f"| {dataset} | {megabytes(ours)} | {megabytes(written['floor'])} "
              f"| {megabytes(mog)} | {megabytes(pil)} | {ratio(ours, mog)} | {ratio(ours, pil)} "
              f"| {packs['files']} | {alphas['extract --png']} | {alphas.get('mogrify', '-')} "
              f"| {alphas.get('Pillow', '-')} |")

    print("\nCreating from the PNG files: seconds, and over imgpack's `create --like`\n")
    print("| dataset | create from PNG s | create floor s | imgpack / floor | Pillow decode s "
          "| / imgpack |")
    print("|---|---:|---:|---:|---:|---:|")
    for dataset, t, written, mem, packs, _ in rows:
        ours, floor, pil = packs["from PNG"], packs["create floor"], packs.get("Pillow decode")
        print(f"| {dataset} | {ours:.3f} | {floor:.3f} | {ours / floor:.2f} | {seconds(pil)} "
              f"| {ratio(pil, ours)} |")


if __name__ == "__main__":
    main()
