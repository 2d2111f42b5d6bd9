#!/usr/bin/python3
"""Every example the docs show, run as shown, in order, on the sample
archive: a changed example that no longer runs fails here.

Where the examples are, and how each is marked:
- Markdown (README.md, CONTRIBUTING.md, doc/*.md): every line of a fenced
  block whose info string is `sh`. A block fenced as "```sh not-run: REASON"
  is not run; a block with no `sh` is output or a synopsis.
- The man pages (doc/*.1): the lines of the .nf blocks of EXAMPLES; a line
  after the comment `.\\" not-run: REASON` is not run.
- `imgunpack --help` and `imgpack --help`: the lines under "Examples:".
- The release READMEs (doc/README-*.txt, run by tools/test-dist.sh on a
  copy of the unpacked release): lines indented by four spaces with a prompt,
  "$ " (sh) or "> " (cmd, under wine); a line `#not-run: REASON` before one
  marks it not run (make-dist leaves those lines out of the release's copy).

Lines of sh that start with # are comments, as the shell reads them. A line
`cd DIR` moves the following lines into DIR, and a line `export NAME=VALUE`
(sh) or `set NAME=VALUE` (cmd) sets NAME for them, as the shell's own state
would; every other line runs as its own shell command. The docs' examples
run with the programs first on PATH, as installed; a release README's find
them only where its own lines put them. A line must end with status 0 and
say nothing on standard error, unless EXPECTED below says what it prints.

usage: examples_test.py docs SOURCE_DIR BIN_DIR MAKE_SAMPLE
       examples_test.py release README RELEASE_DIR [WINE_RUN PREFIX]
"""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

REPORT = ("Image.dat contains 4 bitmaps.\r\nprocessing #1/4\r\nprocessing #2/4\r\n"
          "processing #3/4\r\nprocessing #4/4\r\nDone.\r\n")
KEPT = ("imgpack: gradient.bmp: exists; kept as it is (--keep-old)\n"
        "imgpack: frames/checker.bmp: exists; kept as it is (--keep-old)\n")
# What a command prints where that is what its example is about:
# (standard output or None for any, standard error).
EXPECTED = {
    "imgunpack": (REPORT, ""),
    "imgpack sheet": ("image.dat.html\n", ""),
    "imgpack extract --keep-old -C edit": ("", KEPT),
    "imgpack create -C png from-png.dat gradient.png frames/checker.png": ("", "".join(
        f"imgpack: {name}: stored under this name, which imgunpack will write BMP bytes to "
        "(--like OLD takes OLD's names)\n" for name in ("gradient.png", "frames/checker.png"))),
}


class Example:
    def __init__(self, source, line, shell="sh", not_run=None):
        self.source, self.line, self.shell, self.not_run = source, line, shell, not_run


def markdown(path):
    examples, fence = [], None
    for line in open(path, encoding="utf-8").read().splitlines():
        if fence is None:
            if line.startswith("```"):
                fence = line[3:].strip()
            continue
        if line.startswith("```"):
            fence = None
        elif fence == "sh" or fence.startswith("sh "):
            reason = fence[len("sh "):].strip() if fence != "sh" else ""
            if reason and not reason.startswith("not-run:"):
                raise SystemExit(f"{path}: a block marked neither sh nor sh not-run: {fence}")
            examples.append(Example(path, line, not_run=reason[len("not-run:"):].strip() or None))
    return examples


def roff_text(line):
    line = re.sub(r"\\f[BIRP]", "", line)
    return line.replace("\\-", "-").replace("\\(aq", "'").replace("\\e", "\\")


def man(path):
    examples, inside, block, reason = [], False, False, None
    for line in open(path, encoding="utf-8").read().splitlines():
        if line.startswith(".SH"):
            inside = line.strip() == ".SH EXAMPLES"
        elif inside and line.startswith(".nf"):
            block = True
        elif inside and line.startswith(".fi"):
            block = False
        elif block and line.startswith('.\\" not-run:'):
            reason = line.split("not-run:", 1)[1].strip()
        elif block and not line.startswith("."):
            examples.append(Example(path, roff_text(line), not_run=reason))
            reason = None
    if not examples:
        raise SystemExit(f"{path}: no EXAMPLES")
    return examples


def help_text(program):
    text = subprocess.run([program, "--help"], capture_output=True, check=True).stdout.decode()
    lines = text.replace("\r\n", "\n").split("\n")
    start = lines.index("Examples:") + 1
    examples = []
    for line in lines[start:]:
        if not line.startswith("  "):
            break
        examples.append(Example(os.path.basename(program) + " --help", line.strip()))
    return examples


def release_readme(path):
    examples, reason = [], None
    for line in open(path, encoding="utf-8").read().splitlines():
        if line.startswith("#not-run:"):
            reason = line.split(":", 1)[1].strip()
        elif line.startswith("    $ ") or line.startswith("    > "):
            examples.append(Example(path, line[6:], "sh" if line[4] == "$" else "cmd", reason))
            reason = None
    return examples


def setting(ex, line, cwd, env, wine):
    """What an `export NAME=VALUE` or `set NAME=VALUE` line sets, worked out
    by the shell itself: (the variable to carry, its value) or None."""
    if ex.shell == "sh" and line.startswith("export "):
        name = line[len("export "):].split("=", 1)[0]
        probe = ["bash", "-c", f'{line} && printf %s "${name}"']
    elif ex.shell == "cmd" and line.lower().startswith("set "):
        name = line[len("set "):].split("=", 1)[0]
        probe = [*wine, "cmd", "/v:on", "/c", f"{line}&& echo !{name}!"]
    else:
        return None
    done = subprocess.run(probe, cwd=cwd, env=env, capture_output=True, check=True)
    value = done.stdout.decode().rstrip("\r\n")
    # Wine puts WINEPATH before the Windows PATH it makes of its own.
    return ("WINEPATH" if ex.shell == "cmd" and name.upper() == "PATH" else name), value


def run(examples, folder, path=None, wine=None):
    """Runs the examples in order in FOLDER, with PATH first on the path if
    given; returns the lines run and not run."""
    cwd, ran, skipped, failures = folder, [], [], []
    env = dict(os.environ)
    if path:
        env["PATH"] = path + os.pathsep + os.environ["PATH"]
    for ex in examples:
        line = ex.line.strip()
        if not line or (ex.shell == "sh" and line.startswith("#")):
            continue
        if ex.not_run:
            skipped.append(f"{ex.source}: {line}  [not run: {ex.not_run}]")
            continue
        if line.startswith("cd "):
            cwd = os.path.join(cwd, line[3:].strip().replace("\\", "/"))
            ran.append(f"{ex.source}: {line}")
            continue
        if (carried := setting(ex, line, cwd, env, wine)) is not None:
            env[carried[0]] = carried[1]
            ran.append(f"{ex.source}: {line}")
            continue
        command = ["bash", "-c", line] if ex.shell == "sh" else [*wine, "cmd", "/c", line]
        done = subprocess.run(command, cwd=cwd, env=env, capture_output=True)
        out, err = done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")
        expected_out, expected_err = EXPECTED.get(line.split("  #")[0].strip(), (None, ""))
        if ex.shell == "cmd":
            out, err = out.replace("\r\n", "\n"), err.replace("\r\n", "\n")
            expected_out = expected_out and expected_out.replace("\r\n", "\n")
        if (done.returncode != 0 or err != expected_err or
                (expected_out is not None and out != expected_out)):
            failures.append(f"{ex.source}: {line}\n  status {done.returncode}\n"
                            f"  stdout: {out!r}\n  stderr: {err!r}")
            break  # the ones after it build on it
        ran.append(f"{ex.source}: {line}")
    return ran, skipped, failures


def main():
    mode = sys.argv[1]
    work = tempfile.mkdtemp(prefix="examples-test-")
    try:
        if mode == "docs":
            source, bin_dir, make_sample = (os.path.abspath(a) for a in sys.argv[2:5])
            groups = [markdown(p) for p in [os.path.join(source, "README.md"),
                                            os.path.join(source, "CONTRIBUTING.md"),
                                            *sorted(glob.glob(os.path.join(source, "doc/*.md")))]]
            groups += [man(p) for p in sorted(glob.glob(os.path.join(source, "doc/*.1")))]
            groups += [help_text(os.path.join(bin_dir, p)) for p in ["imgunpack", "imgpack"]]
            wine = None
        else:
            readme, release = (os.path.abspath(a) for a in sys.argv[2:4])
            groups = [release_readme(readme)]
            wine = [os.path.abspath(a) for a in sys.argv[4:6]] or None
        ran, skipped, failures = [], [], []
        for k, group in enumerate(groups):
            folder = os.path.join(work, str(k))
            # The sample archive, where each group's examples begin; a
            # release README begins in the folder it was unpacked to.
            if mode == "docs":
                os.mkdir(folder)
                subprocess.run([make_sample, os.path.join(folder, "image.dat")], check=True)
                r, s, f = run(group, folder, bin_dir)
            else:
                shutil.copytree(release, folder, symlinks=True)
                r, s, f = run(group, folder, None, wine)
            ran += r
            skipped += s
            failures += f
        print("ran, in order:")
        print("\n".join("  " + r for r in ran))
        print("not run:")
        print("\n".join("  " + s for s in skipped), flush=True)
        if failures:
            print("FAILED:\n" + "\n".join(failures), file=sys.stderr)
            return 1
        if not ran:
            print("FAILED: no example found", file=sys.stderr)
            return 1
        return 0
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main())
