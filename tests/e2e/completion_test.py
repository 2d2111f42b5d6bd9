#!/usr/bin/python3
"""The shell completions as a user's shell runs them: bash's through the
function it registers, zsh's and fish's entry readers through their shells,
all on an archive whose names are hostile.

A name is anyone's text. What bash offers must read back, as the shell reads
a word, as exactly that name, and no name may run anything: each hostile one
would make a file named ran-N if it were evaluated, and none may appear.

usage: completion_test.py IMGPACK SOURCE_DIR
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

IMGPACK = None
COMPLETIONS = None

HOSTILE = [
    "$(touch ran-1).bmp",
    "`touch ran-2`.bmp",
    "a b;touch ran-3.bmp",
    "x'$(touch ran-4)'.bmp",
    'q"$(touch ran-5)".bmp',
    "line\nbreak $(touch ran-6).bmp",
    "*.bmp",
    "~root.bmp",
    "${HOME}.bmp",
    "-rf.bmp",
    "tab\there.bmp",
    "\x01ctl.bmp",
    "frames/\u00e9t\u00e9.bmp",
    "c:ol:on.bmp",
]
PLAIN = ["gradient.bmp", "frames/checker.bmp"]


def archive(path, names):
    with open(path, "wb") as f:
        for name in names:
            f.write(struct.pack("<HH", 1, 1) + name.encode() + b"\0" + b"\0\0")


def bash_complete(cwd, *words):
    """What bash's completion offers for the command line WORDS, the last
    one being the word completed."""
    driver = ('source "$1"; shift; complete -p imgpack; '
              'COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); '
              'COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}; _imgpack; '
              '((${#COMPREPLY[@]} == 0)) || printf "%s\\0" "${COMPREPLY[@]}"')
    run = subprocess.run(
        ["bash", "--norc", "--noprofile", "-c", driver, "_",
         os.path.join(COMPLETIONS, "imgpack.bash"), *words],
        cwd=cwd, capture_output=True, env=environment())
    assert run.returncode == 0, run.stderr
    registered, _, offered = run.stdout.partition(b"\n")
    assert registered == b"complete -F _imgpack imgpack", registered
    return [w.decode() for w in offered.split(b"\0")[:-1]]


def environment():
    env = dict(os.environ)
    env["PATH"] = os.path.dirname(IMGPACK) + os.pathsep + env["PATH"]
    return env


def read_back(cwd, word):
    """The words bash reads from WORD as typed on a command line."""
    run = subprocess.run(["bash", "--norc", "--noprofile", "-c",
                          'eval "set -- $1"; printf "%s\\0" "$@"', "_", word],
                         cwd=cwd, capture_output=True)
    assert run.returncode == 0, run.stderr
    return [w.decode() for w in run.stdout.split(b"\0")[:-1]]


class Completion(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="completion-test-")
        archive(os.path.join(self.dir, "image.dat"), PLAIN + HOSTILE)

    def tearDown(self):
        ran = [n for n in os.listdir(self.dir) if n.startswith("ran-")]
        shutil.rmtree(self.dir)
        self.assertEqual(ran, [], "a name was evaluated")

    def test_bash_offers_each_entry_name_as_text(self):
        offered = bash_complete(self.dir, "imgpack", "extract", "image.dat", "")
        self.assertEqual(len(offered), len(PLAIN + HOSTILE))
        self.assertEqual([read_back(self.dir, w) for w in offered],
                         [[name] for name in PLAIN + HOSTILE])
        # What is typed so far narrows them, quoted as offered.
        self.assertEqual(bash_complete(self.dir, "imgpack", "replace", "-C", "out",
                                       "image.dat", "gradient.bmp", "\\$\\("),
                         ["\\$\\(touch\\ ran-1\\).bmp"])
        self.assertEqual(bash_complete(self.dir, "imgpack", "extract", "--mkdir", "--",
                                       "image.dat", "fr"),
                         ["frames/checker.bmp", "frames/\u00e9t\u00e9.bmp"])
        # bash splits a word at a colon: the name is matched whole, and
        # offered from after the last colon typed.
        self.assertEqual(bash_complete(self.dir, "imgpack", "extract", "image.dat",
                                       "c", ":", "ol", ":"),
                         ["on.bmp"])
        # None from an archive that is not there.
        self.assertEqual(bash_complete(self.dir, "imgpack", "extract", "missing.dat", "g"), [])

    def test_bash_reads_at_most_ten_thousand_names(self):
        archive(os.path.join(self.dir, "many.dat"), ["n%05d.bmp" % k for k in range(10005)])
        offered = bash_complete(self.dir, "imgpack", "extract", "many.dat", "")
        self.assertEqual(offered, ["n%05d.bmp" % k for k in range(10000)])

    def test_bash_offers_the_commands_and_each_commands_options(self):
        self.assertEqual(bash_complete(self.dir, "imgpack", "ex"), ["extract"])
        self.assertEqual(bash_complete(self.dir, "imgpack", "--v"), ["--version"])
        self.assertEqual(bash_complete(self.dir, "imgpack", "help", "s"), ["sheet"])
        for command in ["list", "extract", "sheet", "create", "replace"]:
            with self.subTest(command=command):
                # The options imgpack's own help gives the command.
                help = subprocess.run([IMGPACK, "help", command], capture_output=True,
                                      check=True).stdout.decode()
                expected = {"--help"}
                for line in help.splitlines():
                    if line.startswith("  -"):
                        for spelling in line.split("  ")[1].split(", "):
                            expected.add(spelling.split(" ")[0].split("=")[0])
                self.assertEqual(set(bash_complete(self.dir, "imgpack", command, "-")),
                                 expected)

    def test_zsh_reads_each_name_and_runs_none(self):
        if not shutil.which("zsh"):
            return self.fail_or_skip("zsh")
        script = os.path.join(COMPLETIONS, "_imgpack")
        self.assertEqual(subprocess.run(["zsh", "-n", script]).returncode, 0)
        # compadd quotes what it is given; given here is what it would get.
        driver = ('compadd() { [[ $1 == -a ]] && printf "%s\\0" "${(@P)2}"; }; '
                  'source "$1" 2>/dev/null; line=(image.dat); _imgpack_program=imgpack; '
                  '_imgpack_entries')
        run = subprocess.run(["zsh", "-f", "-c", driver, "_", script], cwd=self.dir,
                             capture_output=True, env=environment())
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout.decode().split("\0")[:-1], PLAIN + HOSTILE)

    def test_fish_reads_each_name_and_runs_none(self):
        if not shutil.which("fish"):
            return self.fail_or_skip("fish")
        script = os.path.join(COMPLETIONS, "imgpack.fish")
        self.assertEqual(subprocess.run(["fish", "--no-execute", script]).returncode, 0)
        # As the command line's completion offers them.
        run = subprocess.run(["fish", "--no-config", "-c",
                              "source $argv[1]; complete -C 'imgpack extract image.dat fr'",
                              script], cwd=self.dir, capture_output=True, env=environment())
        self.assertEqual(run.stdout.decode().split("\n")[:-1],
                         ["frames/checker.bmp", "frames/\u00e9t\u00e9.bmp"])
        # A folder for -C, and nothing else.
        os.mkdir(os.path.join(self.dir, "out"))
        run = subprocess.run(["fish", "--no-config", "-c",
                              "source $argv[1]; complete -C 'imgpack extract -C '", script],
                             cwd=self.dir, capture_output=True, env=environment())
        self.assertEqual(run.stdout.decode().split("\t")[0], "out/")
        self.assertEqual(run.stdout.decode().count("\n"), 1)
        run = subprocess.run(["fish", "--no-config", "-c",
                              "source $argv[1]; __imgpack_entries_of imgpack image.dat", script],
                             cwd=self.dir, capture_output=True, env=environment())
        self.assertEqual(run.returncode, 0, run.stderr)
        # fish takes completions a line each: a name with a line break is left out.
        self.assertEqual(run.stdout.decode().split("\n")[:-1],
                         [n for n in PLAIN + HOSTILE if "\n" not in n])

    def fail_or_skip(self, tool):
        if os.environ.get("CI") == "true":
            self.fail(tool + " is missing (tools/install-test-deps.sh installs it)")
        self.skipTest(tool + " is missing")


if __name__ == "__main__":
    IMGPACK = os.path.abspath(sys.argv.pop(1))
    COMPLETIONS = os.path.join(os.path.abspath(sys.argv.pop(1)), "completions")
    unittest.main(verbosity=2)
