#!/usr/bin/env python3
"""What a user would otherwise write with Pillow, over the files in the
working directory:

  pillow_png.py save [N]   every BMP of some bytes to a PNG of the same name,
                           Image.open(p).save(q) at Pillow's default level;
                           with N, over N processes (multiprocessing)
  pillow_png.py load       every PNG decoded, Image.open(p).load()
"""
import multiprocessing
import os
import sys

from PIL import Image


def save(name):
    Image.open(name).save(name[:-4] + ".png")


def load(name):
    with Image.open(name) as image:
        image.load()


def main():
    what = sys.argv[1]
    ending = ".bmp" if what == "save" else ".png"
    names = sorted(n for n in os.listdir(".") if n.lower().endswith(ending)
                   and os.path.getsize(n) > 0)
    work = save if what == "save" else load
    processes = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    if processes > 1:
        with multiprocessing.Pool(processes) as pool:
            pool.map(work, names, chunksize=max(1, len(names) // (processes * 4)))
    else:
        for name in names:
            work(name)


if __name__ == "__main__":
    main()
