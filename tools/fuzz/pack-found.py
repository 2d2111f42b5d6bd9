#!/usr/bin/env python3
"""Writes a folder of fuzz inputs as a found-inputs file (see unpack-found.py).

  tools/fuzz/pack-found.py FOLDER FOUND_FILE

The file's comment lines and the inputs after each of them (the cases a
person named) are kept at its top; every other input is replaced by the
folder's, smallest first, so that a file made from the same folder is the
same file. Empty inputs are left out: libFuzzer always tries the empty one.
"""
import os
import sys


def main():
    folder, found = sys.argv[1], sys.argv[2]
    kept = []  # the named cases: a comment, then the input it names
    if os.path.exists(found):
        with open(found, encoding="ascii") as lines:
            lines = [line.rstrip("\n") for line in lines]
        for line in lines:
            if line.startswith("# The rest:"):
                break
            kept.append(line)
    named = {line for line in kept if line and not line.startswith("#")}
    inputs = []
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as f:
            data = f.read().hex()
        if data and data not in named:
            inputs.append(data)
    inputs = sorted(set(inputs), key=lambda data: (len(data), data))
    with open(found, "w", encoding="ascii") as out:
        for line in kept:
            out.write(line + "\n")
        out.write("# The rest: what a merge (-merge=1) of long runs' corpora kept, smallest first.\n")
        for data in inputs:
            out.write(data + "\n")


if __name__ == "__main__":
    main()
