#!/usr/bin/env python3
"""The bytes of imgpack's PNG layouts against what a user would otherwise
get for the same pixels; sizes only, nothing timed.

  bench/png_layout.py --build build/release [--datasets icons16,sprites,screens]
      [--scale N]

For each dataset drawn like game art (bench_gen icons16, sprites, screens,
each a SCALE-th of its size; by default the scales bench/run.py counts
instructions at), bench_png_layout writes every image in the layout imgpack
chooses, deflated by zlib at level 6 with today's row filter, and gives the
totals of each other layout too, and of the chosen with the rows its
filterRows says not to filter (a palette's) left unfiltered (today's RGB or RGBA, grey, palette, the
smallest of them image by image). The same 8-bit pixels (channels widened,
RGBA with alpha 254 where bit 15 is used) are saved by Pillow
(Image.save(format="PNG"), its defaults) and by ImageMagick (one mogrify
over them all, Debian's own binary: `-format png`, as is and with -strip, which leaves out the
dates and colour chunks it adds).
"""
import argparse
import glob
import os
import shutil
import subprocess
import tempfile

from PIL import Image

SCALE = {"icons16": 10, "sprites": 10, "screens": 20}


def read_pam(path):
    with open(path, "rb") as f:
        data = f.read()
    head, _, pixels = data.partition(b"ENDHDR\n")
    fields = dict(line.split(b" ", 1) for line in head.split(b"\n")[1:] if b" " in line)
    size = (int(fields[b"WIDTH"]), int(fields[b"HEIGHT"]))
    return Image.frombytes("RGBA" if fields[b"DEPTH"] == b"4" else "RGB", size, pixels)


def total(pattern):
    return sum(os.path.getsize(p) for p in glob.glob(pattern))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--datasets", default=",".join(SCALE))
    parser.add_argument("--scale", type=int, default=0, help="0: each dataset's own")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    root = tempfile.mkdtemp(prefix="imgpack-png-layout-")
    try:
        print("| dataset | images | chosen | palette unfiltered | today (RGB/RGBA) | grey where it "
              "holds | palette where it holds | smallest each | Pillow | ImageMagick | "
              "ImageMagick -strip | chosen / Pillow | unfiltered / ImageMagick -strip | layouts |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
        for dataset in args.datasets.split(","):
            work = os.path.join(root, dataset)
            files = os.path.join(work, "files")
            os.makedirs(files)
            scale = args.scale or SCALE.get(dataset, 10)
            archive = os.path.join(work, "image.dat")
            subprocess.run([os.path.join(build, "bench", "bench_gen"), dataset, archive,
                            str(scale)], check=True)
            line = subprocess.run([os.path.join(build, "bench", "bench_png_layout"), archive,
                                   files], check=True, capture_output=True,
                                  text=True).stdout.split()
            figures = dict(zip(line[0:14:2], (int(v) for v in line[1:14:2])))
            picks = " ".join(line[15:])
            pams = sorted(glob.glob(os.path.join(files, "*.pam")))
            pillow = 0
            for pam in pams:
                out = pam[:-4] + ".pil"
                read_pam(pam).save(out, format="PNG")
                pillow += os.path.getsize(out)
            magick = {}
            for name, extra in (("as is", []), ("strip", ["-strip"])):
                folder = os.path.join(work, name)
                os.mkdir(folder)
                subprocess.run(["/usr/bin/mogrify", "-path", folder, *extra, "-format", "png",
                                *pams], check=True)
                magick[name] = total(os.path.join(folder, "*.png"))
            chosen = figures["chosen"]
            print(f"| {dataset} 1/{scale} | {len(pams)} | {chosen} | {figures['unfiltered']} | "
                  f"{figures['today']} | "
                  f"{figures['grey']} | {figures['palette']} | {figures['best']} | {pillow} | "
                  f"{magick['as is']} | {magick['strip']} | {chosen / pillow:.2f} | "
                  f"{figures['unfiltered'] / magick['strip']:.2f} | {picks} |", flush=True)
            shutil.rmtree(work)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
