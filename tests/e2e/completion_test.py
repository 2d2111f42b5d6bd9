#!/usr/bin/python3
"""The shell completions as a user's shell runs them: bash's through the
function it registers, zsh's and fish's entry readers through their shells,
all on an archive whose names are hostile; and each shell on a terminal, a
line typed and completed with TAB as a user does, then run.

A name is anyone's text. What bash offers must read back, as the shell reads
a word, as exactly that name, and no name may run anything: each hostile one
would make a file named ran-N if it were evaluated, and none may appear.

usage: completion_test.py IMGPACK SOURCE_DIR
"""
import fcntl
import os
import pty
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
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


def bash_complete(cwd, *words, line=None, programs=None):
    """What bash's completion offers for the command line WORDS, the last
    one being the word completed, as bash splits LINE (the words with a
    space between each unless told), imgpack being the one in PROGRAMS (a
    folder; the built one's unless told)."""
    driver = ('source "$1"; COMP_LINE=$2; shift 2; complete -p imgpack; '
              'COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); '
              'COMP_POINT=${#COMP_LINE}; _imgpack; '
              '((${#COMPREPLY[@]} == 0)) || printf "%s\\0" "${COMPREPLY[@]}"')
    if line is None:
        line = " ".join(words)
    run = subprocess.run(
        ["bash", "--norc", "--noprofile", "-c", driver, "_",
         os.path.join(COMPLETIONS, "imgpack.bash"), line, *words],
        cwd=cwd, capture_output=True, env=environment(programs), timeout=PATIENCE)
    assert run.returncode == 0, run.stderr
    registered, _, offered = run.stdout.partition(b"\n")
    assert registered == b"complete -F _imgpack imgpack", registered
    return [w.decode() for w in offered.split(b"\0")[:-1]]


def without_leak_checks():
    """ASAN_OPTIONS for the programs a shell runs as it completes: no leak
    check at their exit. LeakSanitizer stops the process to look, and in a
    program a completing shell started that stop at times never comes, so
    that the program, and TAB, wait for ever; leaks are the unit and
    end-to-end tests' to find."""
    given = os.environ.get("ASAN_OPTIONS", "")
    return (given + ":" if given else "") + "detect_leaks=0"


def environment(programs=None):
    env = dict(os.environ)
    env["PATH"] = (programs or os.path.dirname(IMGPACK)) + os.pathsep + env["PATH"]
    env["IMGPACK"] = IMGPACK
    env["ASAN_OPTIONS"] = without_leak_checks()
    return env


def read_back(cwd, word):
    """The words bash reads from WORD as typed on a command line."""
    run = subprocess.run(["bash", "--norc", "--noprofile", "-c",
                          'eval "set -- $1"; printf "%s\\0" "$@"', "_", word],
                         cwd=cwd, capture_output=True)
    assert run.returncode == 0, run.stderr
    return [w.decode() for w in run.stdout.split(b"\0")[:-1]]


# The first _arguments reads the command, or with CURRENT past it leaves
# the command's words in words, as '*::argument:->argument' does.
ZSH_OFFERS = r'''
_arguments() {
  local s
  if [[ $1 == -C ]]; then
    if (( CURRENT > 2 )); then
      shift words; (( CURRENT-- )); state=argument; return 1
    fi
    [[ $words[CURRENT] == -* ]] || { state=command; return 1; }
  fi
  for s in "$@"; do
    s=${s#\(*\)}
    [[ $s == -*\[* ]] && print -r -- ${s%%[\[+=]*}
    [[ $s == 1:command:\(* ]] && print -rl -- ${=${${s#*\(}%\)}}
  done
  return 0
}
_describe() { print -rl -- ${${(P)4}%%:*}; }
source "$1" 2>/dev/null
words=(imgpack ${=2})
[[ -z $2 || $2 == *' ' ]] && words+=('')
CURRENT=$#words
_imgpack
'''


class ShellTest(unittest.TestCase):
    def fail_or_skip(self, tool):
        if os.environ.get("CI") == "true":
            self.fail(tool + " is missing (tools/install-test-deps.sh installs it)")
        self.skipTest(tool + " is missing")


class Queries(unittest.TestCase):
    """What the completions ask imgpack: answered, and hidden from users."""

    def run_imgpack(self, *args):
        return subprocess.run([IMGPACK, *args], capture_output=True, text=True)

    def test_imgpack_answers_the_queries_and_hides_them(self):
        usage = self.run_imgpack("--help").stdout
        commands = [line.split("imgpack ")[1].split()[0]
                    for line in usage.split("\n\n")[0].splitlines()]
        commands = [c for c in commands if not c.startswith("-")]
        run = self.run_imgpack("--list-commands")
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        self.assertEqual([line.split("\t")[0] for line in run.stdout.splitlines()],
                         commands + ["help"])
        for command in commands:
            with self.subTest(command=command):
                run = self.run_imgpack(command, "--list-options")
                self.assertEqual((run.returncode, run.stderr), (0, ""))
                self.assertTrue(all(len(line.split("\t")) == 4
                                    for line in run.stdout.splitlines()), run.stdout)
                self.assertNotIn("--list", self.run_imgpack("help", command).stdout)
        self.assertNotIn("--list", usage)
        # Only as the one word after the command; never offered to a user.
        run = self.run_imgpack("extract", "--list-options", "image.dat")
        self.assertEqual(run.returncode, 2)
        run = self.run_imgpack("extract", "--list-option")
        self.assertEqual(run.returncode, 2)
        self.assertNotIn("--list", run.stderr.replace("'--list-option'", ""))


class Offers:
    """What each shell offers for a line typed after "imgpack ", imgpack
    being the one in the folder self.programs (None: the built one)."""

    programs = None

    def bash_offers(self, typed):
        words = typed.split(" ")
        return set(bash_complete(self.dir, "imgpack", *words, programs=self.programs))

    def zsh_offers(self, typed):
        # _imgpack as compsys runs it, with _arguments and _describe standing
        # in: what they are given to offer, each option's spellings and each
        # command's name, is what they would offer.
        run = subprocess.run(["zsh", "-f", "-c", ZSH_OFFERS, "_",
                              os.path.join(COMPLETIONS, "_imgpack"), typed],
                             cwd=self.dir, capture_output=True, env=environment(self.programs),
                             timeout=PATIENCE)
        self.assertEqual(run.returncode, 0, run.stderr)
        return set(run.stdout.decode().split())

    def fish_offers(self, typed):
        run = subprocess.run(["fish", "--no-config", "-c",
                              "source $argv[1]; complete -C \"imgpack $argv[2]\"",
                              os.path.join(COMPLETIONS, "imgpack.fish"), typed],
                             cwd=self.dir, capture_output=True, env=environment(self.programs),
                             timeout=PATIENCE)
        self.assertEqual(run.returncode, 0, run.stderr)
        offered = {line.split("\t")[0] for line in run.stdout.decode().splitlines()}
        # Files are offered as operands; only the words asked for are kept.
        return {w for w in offered if not os.path.exists(os.path.join(self.dir, w))}

class Completion(Offers, ShellTest):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="completion-test-")
        archive(os.path.join(self.dir, "image.dat"), PLAIN + HOSTILE)

    def tearDown(self):
        ran = [n for n in os.listdir(self.dir) if n.startswith("ran-")]
        shutil.rmtree(self.dir)
        self.assertEqual(ran, [], "a name was evaluated")

    def test_bash_offers_each_entry_name_as_text(self):
        offered = bash_complete(self.dir, "imgpack", "extract", "image.dat", "--", "")
        self.assertEqual(len(offered), len(PLAIN + HOSTILE))
        self.assertEqual([read_back(self.dir, w) for w in offered],
                         [[name] for name in PLAIN + HOSTILE])
        # Before a "--", a name that begins with "-" would be an option:
        # "--" is offered in its place.
        offered = bash_complete(self.dir, "imgpack", "extract", "image.dat", "")
        self.assertEqual([read_back(self.dir, w) for w in offered],
                         [[name] for name in PLAIN + HOSTILE if name[0] != "-"] + [["--"]])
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
                                       "c", ":", "ol", ":",
                                       line="imgpack extract image.dat c:ol:"),
                         ["on.bmp"])
        # None from an archive that is not there.
        self.assertEqual(bash_complete(self.dir, "imgpack", "extract", "missing.dat", "g"), [])

    def test_bash_reads_an_options_value_after_an_equals_sign(self):
        # bash splits --jobs=4 into "--jobs", "=", "4": one option and its
        # value, as imgpack reads it, whatever bash splits it into.
        self.assertEqual(bash_complete(self.dir, "imgpack", "extract", "--jobs", "=", "4",
                                       "image.dat", "gr",
                                       line="imgpack extract --jobs=4 image.dat gr"),
                         ["gradient.bmp"])
        # A "--" that is --files-from's value ends no options.
        line = "imgpack extract --files-from=-- image.dat "
        words = ["imgpack", "extract", "--files-from", "=", "--", "image.dat"]
        self.assertEqual(bash_complete(self.dir, *words, "--m", line=line + "--m"),
                         ["--mkdir"])
        self.assertNotIn("-rf.bmp", bash_complete(self.dir, *words, "", line=line))
        # The value being typed is the option's: --like=OLD is a file.
        self.assertEqual(bash_complete(self.dir, "imgpack", "create", "--like", "=", "im",
                                       line="imgpack create --like=im"),
                         ["image.dat"])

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

    def test_each_shell_offers_the_commands_and_options_imgpack_has(self):
        # What imgpack's own usage and help give: the commands, and each
        # command's options with every spelling.
        usage = subprocess.run([IMGPACK, "--help"], capture_output=True, check=True).stdout
        commands = [line.split("imgpack ")[1].split()[0]
                    for line in usage.decode().split("\n\n")[0].splitlines()]
        commands = [c for c in commands if not c.startswith("-")]
        expected = {}
        for command in commands:
            help = subprocess.run([IMGPACK, "help", command], capture_output=True,
                                  check=True).stdout.decode()
            expected[command] = {"--help"}
            for line in help.splitlines():
                if line.startswith("  -"):
                    for spelling in line.split("  ")[1].split(", "):
                        expected[command].add(spelling.split(" ")[0].split("=")[0])
        offers = {"bash": self.bash_offers, "zsh": self.zsh_offers, "fish": self.fish_offers}
        for shell, offered in offers.items():
            with self.subTest(shell=shell):
                if not shutil.which(shell):
                    self.fail_or_skip(shell)
                    continue
                self.assertEqual(offered(""), set(commands + ["help"]))
                self.assertEqual(offered("help "), set(commands))
                self.assertEqual(offered("-"), {"--help", "--version"})
                for command in commands:
                    self.assertEqual(offered(command + " -"), expected[command], command)

    def test_zsh_reads_each_name_and_runs_none(self):
        if not shutil.which("zsh"):
            return self.fail_or_skip("zsh")
        script = os.path.join(COMPLETIONS, "_imgpack")
        self.assertEqual(subprocess.run(["zsh", "-n", script]).returncode, 0)
        # compadd quotes what it is given; given here is what it would get.
        driver = ('compadd() { [[ $1 == -a ]] && printf "%s\\0" "${(@P)2}"; }; '
                  'source "$1" 2>/dev/null; line=(image.dat); _imgpack_program=imgpack; '
                  "words=(extract image.dat -- ''); CURRENT=4; "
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
                              "source $argv[1]; __imgpack_entries_of imgpack image.dat 1", script],
                             cwd=self.dir, capture_output=True, env=environment())
        self.assertEqual(run.returncode, 0, run.stderr)
        # fish takes completions a line each, a TAB starting a description: a
        # name with a line break or a TAB is left out.
        self.assertEqual(run.stdout.decode().split("\n")[:-1],
                         [n for n in PLAIN + HOSTILE if "\n" not in n and "\t" not in n])


# What an imgpack that is not this one may answer the completions' queries
# (an old one, a script, a program of the same name): shell code for a
# stand-in, "$IMGPACK" the built imgpack. None of it is of the form asked
# for, so no shell offers any command or option from it, and none runs it.
ANSWERS = [
    ("an escape in what a command does",
     '"$IMGPACK" "$@" | sed "1s/\\$/$(printf \'\\033\')[2J/"'),
    ("a NUL in a name", '"$IMGPACK" "$@"; printf \'ab\\0cd\\t-\\t-\\tx\\n\''),
    ("a line of the other query's form",
     '"$IMGPACK" "$@"; "$IMGPACK" list --list-options; "$IMGPACK" --list-commands'),
    ("the answer, then status 2", '"$IMGPACK" "$@"; exit 2'),
    ("shell code in the choices an option excludes",
     '"$IMGPACK" "$@"; printf -- \'-w\\t-\\tq)-w[d]:m:{touch ran-8}:(\\thelp\\n\''),
    ("an answer without end", 'yes "$("$IMGPACK" "$@" | head -n 1)"'),
    ("shell code in the words an option takes",
     '"$IMGPACK" "$@"; printf -- \'--w\\tfast|$(touch ran-9)|{touch ran-9}\\t-\\th\\n\''),
]


class Answers(Offers, ShellTest):
    """The completions given answers that are not imgpack's."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="completion-answers-test-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.programs = os.path.join(self.dir, "bin")
        os.mkdir(self.programs)

    def stand_in(self, answer):
        with open(os.path.join(self.programs, "imgpack"), "w") as f:
            f.write('#!/bin/sh\ncase "$*" in *--list-*) %s ;; esac\n' % answer)
        os.chmod(os.path.join(self.programs, "imgpack"), 0o755)

    def test_what_is_not_an_answer_offers_nothing(self):
        offers = {"bash": self.bash_offers, "zsh": self.zsh_offers, "fish": self.fish_offers}
        # The stand-in passing the built imgpack's answer on is believed.
        self.stand_in('exec "$IMGPACK" "$@"')
        for shell, offered in offers.items():
            with self.subTest(shell=shell):
                if not shutil.which(shell):
                    self.fail_or_skip(shell)
                    continue
                self.assertIn("extract", offered(""))
                self.assertIn("--jobs", offered("extract -"))
        for what, answer in ANSWERS:
            self.stand_in(answer)
            for shell, offered in offers.items():
                with self.subTest(shell=shell, answer=what):
                    if not shutil.which(shell):
                        continue
                    self.assertEqual(offered(""), set())
                    self.assertEqual(offered("list -") - {"--"}, set())
                    self.assertEqual([n for n in os.listdir(self.dir) if n.startswith("ran-")],
                                     [], "what imgpack said was run")


PROMPT = b"READY> "
# A bound on each wait, so that a shell that never answers fails the test;
# what the test sees never depends on it.
PATIENCE = 60

# What the shell is started as, and the line typed at its first prompt that
# loads the completion alone (fish loads it on starting) and takes away the
# bell and the pager.
SHELLS = {
    "bash": (["bash", "--norc", "--noprofile", "-i"],
             "source {completions}/imgpack.bash; bind 'set bell-style none'; "
             "bind 'set show-all-if-ambiguous on'; bind 'set page-completions off'"),
    "zsh": (["zsh", "-f", "-i"],
            "fpath=({completions} $fpath); autoload -Uz compinit; compinit -u -D; "
            "unsetopt beep; LISTMAX=0"),
    "fish": (["fish", "--no-config", "--private", "-C",
              "source {completions}/imgpack.fish; set -g fish_greeting; "
              "function fish_prompt; printf 'READY> '; end"], None),
}

# An archive's names, the line typed before TAB, what imgpack is then given
# when Enter runs the line; and the shells of the case. A name that begins
# with "-" is offered only once a "--" ends the options, and before that "--"
# is offered in its place; a name is offered as exactly itself, or not at all.
TYPED = [
    (["-C..", "-C..bmp"], "extract image.dat ", ["extract", "image.dat", "--"], SHELLS),
    (["--mkdir"], "replace -v image.dat ", ["replace", "-v", "image.dat", "--"], SHELLS),
    (["-C..", "-C..bmp"], "extract image.dat -- ", ["extract", "image.dat", "--", "-C.."],
     SHELLS),
    (["-C..", "-C..bmp"], "extract -- image.dat -C..b",
     ["extract", "--", "image.dat", "-C..bmp"], SHELLS),
    (["--mkdir"], "extract image.dat -- ", ["extract", "image.dat", "--", "--mkdir"], SHELLS),
    # A "--" that is -C's value (a folder of that name) ends nothing; zsh's
    # _arguments reads it as the end of the options, and offers files.
    (["-C..", "-C..bmp"], "extract -C -- image.dat ",
     ["extract", "-C", "--", "image.dat", "--"], ["bash", "fish"]),
    (["-C..", "plain.bmp"], "extract image.dat p", ["extract", "image.dat", "plain.bmp"],
     SHELLS),
    (["-C.."], "sheet -- im", ["sheet", "--", "image.dat"], SHELLS),
    # The edits of entries offer the archive's names as replace does.
    (["-C..", "plain.bmp"], "delete image.dat p", ["delete", "image.dat", "plain.bmp"], SHELLS),
    (["-C..", "plain.bmp"], "rename image.dat p", ["rename", "image.dat", "plain.bmp"], SHELLS),
    (["-C..", "plain.bmp"], "move --to 1 image.dat p",
     ["move", "--to", "1", "image.dat", "plain.bmp"], SHELLS),
    (["x'$(touch ran-4)'.bmp"], "extract image.dat ",
     ["extract", "image.dat", "x'$(touch ran-4)'.bmp"], SHELLS),
    (['q"$(touch ran-5)".bmp'], "extract image.dat ",
     ["extract", "image.dat", 'q"$(touch ran-5)".bmp'], SHELLS),
    (["tab\there $(touch ran-7).bmp"], "extract image.dat ",
     ["extract", "image.dat", "tab\there $(touch ran-7).bmp"], ["bash", "zsh"]),
    (["line\nbreak $(touch ran-6).bmp"], "extract image.dat ",
     ["extract", "image.dat", "line\nbreak $(touch ran-6).bmp"], ["bash", "zsh"]),
    # fish can offer neither: the line is left as it was.
    (["tab\there $(touch ran-7).bmp"], "extract image.dat ", ["extract", "image.dat"], ["fish"]),
    (["line\nbreak $(touch ran-6).bmp"], "extract image.dat ", ["extract", "image.dat"],
     ["fish"]),
    # bash splits a word at a colon; a word after a space is a word of its
    # own, not the rest of the one before.
    (["a:-C.."], "extract image.dat a: ", ["extract", "image.dat", "a:", "a:-C.."], SHELLS),
    (["b:--mkdir"], "replace image.dat b: ", ["replace", "image.dat", "b:", "b:--mkdir"],
     SHELLS),
    # What bash offers after a colon begins with "-" here: it waits for a "--".
    (["a:-C.."], "extract image.dat a:", ["extract", "image.dat", "a:"], ["bash"]),
    (["a:-C.."], "extract image.dat a:", ["extract", "image.dat", "a:-C.."], ["zsh", "fish"]),
    (["a:-C.."], "extract image.dat -- a:", ["extract", "image.dat", "--", "a:-C.."], SHELLS),
    # --jobs=4 is one option with its value, and so is --files-from=--: that
    # "--" ends no options.
    (["plain.bmp"], "extract --jobs=4 image.dat p",
     ["extract", "--jobs=4", "image.dat", "plain.bmp"], SHELLS),
    (["-C.."], "extract --files-from=-- image.dat ",
     ["extract", "--files-from=--", "image.dat", "--"], SHELLS),
    # A value that is one of some words: the word begun, whole.
    (["plain.bmp"], "sheet --png-level sm", ["sheet", "--png-level", "small"], SHELLS),
    (["plain.bmp"], "extract --png --png-level=b",
     ["extract", "--png", "--png-level=balanced"], SHELLS),
]

# Files in a folder with no archive, the line typed before TAB, and what
# imgpack is given. An operand's file name that begins with "-" is offered as
# an entry's is: only after a "--", and "--" in its place before; an option's
# value is a value, and is offered as it is.
IN_FOLDER = [
    (["-C.."], "extract ", ["extract", "--"], SHELLS),
    (["-C.."], "create new.dat ", ["create", "new.dat", "--"], SHELLS),
    (["-x.bmp"], "create new.dat -x", ["create", "new.dat", "-x"], SHELLS),
    (["-C.."], "sheet -- ", ["sheet", "--", "-C.."], SHELLS),
    (["-C.."], "create -- new.dat ", ["create", "--", "new.dat", "-C.."], SHELLS),
    (["-C.."], "create --like ", ["create", "--like", "-C.."], SHELLS),
    (["-C.."], "sheet -o ", ["sheet", "-o", "-C.."], SHELLS),
    # fish reads a TAB in a completion as the start of its description and
    # a line break as the end of it: a file so named is not offered, neither
    # cut at the TAB nor as the pieces between its line breaks.
    (["a\tb.bmp"], "create new.dat ", ["create", "new.dat"], ["fish"]),
    (["l\nm.bmp"], "create new.dat m", ["create", "new.dat", "m"], ["fish"]),
    (["a\tb.bmp", "l\nm.bmp", "plain.bmp"], "sheet ", ["sheet", "plain.bmp"], ["fish"]),
]


class Terminal(ShellTest):
    """Each shell on a terminal of its own, as a user has it: the line typed,
    TAB, Enter. imgpack there is a stand-in that runs the built one for the
    completion's list and queries and records the words it is given for any other
    command, so the test reads what the completed line said."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="completion-terminal-test-")
        self.addCleanup(shutil.rmtree, self.dir)
        os.mkdir(os.path.join(self.dir, "bin"))
        stand_in = os.path.join(self.dir, "bin", "imgpack")
        with open(stand_in, "w") as f:
            # What the completion runs is given no terminal to read: it
            # would read what the user types next.
            f.write('#!/bin/sh\n'
                    'case "$1 $2" in list\\ * | --list-* | *\\ --list-options) '
                    '[ -t 0 ] && : >given-the-terminal; exec "$IMGPACK" "$@" ;; esac\n'
                    'printf "%s\\0" "$@" >given.part && mv given.part given\n')
        os.chmod(stand_in, 0o755)

    def typed(self, shell, names, line, files=()):
        """What imgpack is given when SHELL completes LINE with TAB on an
        archive of NAMES (none if None) beside FILES, and Enter runs it."""
        work = tempfile.mkdtemp(dir=self.dir)
        if names is not None:
            archive(os.path.join(work, "image.dat"), names)
        for name in files:
            open(os.path.join(work, name), "wb").close()
        command, setup = SHELLS[shell]
        # fish makes its folders there: away from the files completed.
        config = tempfile.mkdtemp(dir=self.dir)
        env = {"PATH": os.path.join(self.dir, "bin") + os.pathsep + os.environ["PATH"],
               "IMGPACK": IMGPACK, "HOME": work, "XDG_CONFIG_HOME": config,
               "XDG_DATA_HOME": config, "TERM": "xterm", "LC_ALL": "C.UTF-8",
               "PS1": PROMPT.decode(), "ASAN_OPTIONS": without_leak_checks()}
        pid, terminal = pty.fork()
        if pid == 0:
            try:
                # The size is the terminal's before the shell starts, so
                # that it is never told of a change.
                fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 200, 0, 0))
                os.chdir(work)
                os.execvpe(command[0], [w.format(completions=COMPLETIONS) for w in command], env)
            finally:
                os._exit(127)
        shown = bytearray()

        def wait_for(done, what):
            deadline = time.monotonic() + PATIENCE
            while not done():
                left = deadline - time.monotonic()
                self.assertGreater(left, 0, "%s: no %s; the terminal shows %r"
                                   % (shell, what, bytes(shown[-400:])))
                if select.select([terminal], [], [], left)[0]:
                    try:
                        shown.extend(os.read(terminal, 65536))
                    except OSError:
                        self.fail("%s ended; the terminal shows %r" % (shell, bytes(shown[-400:])))

        try:
            prompts = 1
            wait_for(lambda: shown.count(PROMPT) >= prompts, "prompt")
            if setup is not None:
                os.write(terminal, setup.format(completions=COMPLETIONS).encode() + b"\r")
                prompts += 1
                wait_for(lambda: shown.count(PROMPT) >= prompts, "prompt after the set-up")
            os.write(terminal, b"imgpack " + line.encode() + b"\t\r")
            given = os.path.join(work, "given")
            wait_for(lambda: os.path.exists(given), "command run")
            with open(given, "rb") as f:
                words = [w.decode() for w in f.read().split(b"\0")[:-1]]
        finally:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            os.close(terminal)
        self.assertEqual([n for n in os.listdir(work) if n.startswith("ran-")], [],
                         "a name was evaluated")
        self.assertFalse(os.path.exists(os.path.join(work, "given-the-terminal")),
                         "%s: imgpack was run at TAB with the terminal as its input" % shell)
        return words

    def test_tab_completes_a_line_that_does_what_it_says(self):
        for names, line, given, shells in TYPED:
            for shell in shells:
                with self.subTest(shell=shell, names=names, line=line):
                    if not shutil.which(shell):
                        self.fail_or_skip(shell)
                    self.assertEqual(self.typed(shell, names, line), given)
        for files, line, given, shells in IN_FOLDER:
            for shell in shells:
                with self.subTest(shell=shell, files=files, line=line):
                    if not shutil.which(shell):
                        self.fail_or_skip(shell)
                    self.assertEqual(self.typed(shell, None, line, files), given)


if __name__ == "__main__":
    IMGPACK = os.path.abspath(sys.argv.pop(1))
    COMPLETIONS = os.path.join(os.path.abspath(sys.argv.pop(1)), "completions")
    unittest.main(verbosity=2)
