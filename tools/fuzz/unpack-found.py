#!/usr/bin/env python3
"""Writes the inputs of a found-inputs file into a folder, one file each.

  tools/fuzz/unpack-found.py FOUND_FILE FOLDER

A found-inputs file keeps what long fuzz runs found worth keeping, one input
a line in hex; a line that starts with '#' says what the next one shows.
Each input is written as found-NNNN, in the file's order.
"""
import os
import sys


def main():
    found, folder = sys.argv[1], sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    count = 0
    with open(found, encoding="ascii") as lines:
        for line in lines:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            with open(os.path.join(folder, "found-%04d" % count), "wb") as out:
                out.write(bytes.fromhex(line))
            count += 1


if __name__ == "__main__":
    main()
