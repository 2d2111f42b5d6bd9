#!/usr/bin/python3
"""The docs' pointers into the code are checked against the code: every
file a doc names in backquotes is there, and every name CONTRIBUTING.md's
table gives with a file (`ns::Name` (`dir/file.cpp`)) is defined in it, so
a map that has gone stale fails here rather than misleads.

usage: docs_test.py SOURCE_DIR
"""
import glob
import os
import re
import sys

TOP_FOLDERS = ("app", "archive", "bench", "bmp", "completions", "doc", "failure", "imgpack",
               "names", "platform", "tests", "tools")


def main(source):
    failures = []
    docs = ["README.md", "CONTRIBUTING.md", *sorted(os.path.relpath(p, source) for p in
                                                    glob.glob(os.path.join(source, "doc/*.md")))]
    for doc in docs:
        text = open(os.path.join(source, doc), encoding="utf-8").read()
        for path in re.findall(r"`([a-z_]+/[A-Za-z0-9_./*-]*)`", text):
            # Not a placeholder such as tools/fuzz/TARGET-found.hex.
            if not path.startswith(TOP_FOLDERS) or re.search("[A-Z]{3,}", path):
                continue
            if not glob.glob(os.path.join(source, path.rstrip("/"))):
                failures.append(f"{doc}: `{path}` names no file")
    table = open(os.path.join(source, "CONTRIBUTING.md"), encoding="utf-8").read()
    pairs = re.findall(r"`(?:[a-z]+::)+([A-Za-z_][A-Za-z0-9_]*)` \(`([^`]+)`\)", table)
    if len(pairs) < 5:
        failures.append(f"CONTRIBUTING.md: only {len(pairs)} names with their files")
    for name, path in pairs:
        code = open(os.path.join(source, path), encoding="utf-8").read()
        # A definition: the name at the start of a declaration, followed by
        # its parameters or its initialiser.
        if not re.search(r"^[^\n;]*[ :*&]" + name + r"(\[[0-9]*\])?\s*(\(|=)", code, re.M):
            failures.append(f"CONTRIBUTING.md: {path} defines no {name}")
    for f in failures:
        print(f, file=sys.stderr)
    print(f"checked {len(docs)} docs and {len(pairs)} names")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(os.path.abspath(sys.argv[1])))
