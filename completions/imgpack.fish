# fish completion for imgpack: its commands and options, as the imgpack
# found on the PATH tells them when the completion is loaded, files where it
# takes files, and after the archive of extract, replace, delete, rename and
# move the names of that archive's entries.
#
# Entry names are anyone's text: they are read from `imgpack list --names
# --null` (its input not the terminal, which holds what the user types
# next) as bytes ended by a 0 byte, at most 10000 of them, and given to
# fish as completions, which it quotes for the command line; none is
# evaluated. fish takes completions a line each, and reads a TAB in one as
# the start of its description, so a name holding a line break or a TAB is
# not offered (the rest of the line could not be completed as that name).
#
# A name that begins with "-" would be read as an option (-C.. as the
# folder "..", --mkdir as the flag): it is offered only after a "--" on the
# line, and before one "--" is offered in its place. So is a file's name
# for an operand (the archive, the files of create and add); an option's value is a
# value, and offered as it is.

# The archive of the command line: the first operand after the command.
function __imgpack_archive
    set -l tokens (commandline -opc)
    set -e tokens[1..2]
    set -l options 1
    set -l skip 0
    for token in $tokens
        if test $skip = 1
            set skip 0
            continue
        end
        if test $options = 1
            switch $token
                case --
                    set options 0
                    continue
                case $__imgpack_valued
                    set skip 1
                    continue
                case '-*'
                    continue
            end
        end
        echo $token
        return 0
    end
    return 1
end

# Whether a "--" after the command, not an option's value, ends its options.
function __imgpack_options_ended
    set -l tokens (commandline -opc)
    set -e tokens[1..2]
    set -l skip 0
    for token in $tokens
        if test $skip = 1
            set skip 0
        else if test "$token" = --
            return 0
        else if contains -- $token $__imgpack_valued
            set skip 1
        end
    end
    return 1
end

# ENDED is 1 after a "--" that ends the options.
function __imgpack_entries_of --argument-names program archive ended
    test -f "$archive"; or return
    set -l names ($program list --names --null -- $archive </dev/null 2>/dev/null | string split0)
    # (string reads standard input when given no string: each list is
    # seen not to be empty first.)
    set -q names[1]; or return 0
    set names (string match -rv '[\t\n]' -- $names[1..10000])
    set -q names[1]; or return 0
    if test "$ended" != 1; and string match -q -- '-*' $names
        string match -v -- '-*' $names
        printf '%s\tthen the names that begin with -\n' --
    else
        printf '%s\n' $names
    end
    return 0
end

# Files for an operand, as fish completes a file. One whose name begins
# with "-" is, as an entry's name, offered only after a "--", and before
# one "--" is offered in its place. As with entry names, one holding a TAB
# or a line break is not offered: complete -C writes a completion a line
# each, a TAB before its description; --escape writes a line break in it
# as an escape, so that each line is one completion, read back here as it
# is and left out if it holds either.
function __imgpack_files
    set -l files
    for line in (complete --escape -C "__fish_command_without_completions "(commandline -ct))
        set -l name (string unescape -- $line)
        # One line back unless it holds a line break (or is not fish's own).
        test (count $name) = 1; or continue
        string match -qr '\t' -- $name; and continue
        set -a files $name
    end
    set -q files[1]; or return 0
    if not __imgpack_options_ended; and string match -q -- '-*' $files
        string match -v -- '-*' $files
        printf '%s\tthen the names that begin with -\n' --
    else
        printf '%s\n' $files
    end
    return 0
end

function __imgpack_entries
    set -l archive (__imgpack_archive); or return
    set -l ended 0
    __imgpack_options_ended; and set ended 1
    __imgpack_entries_of (commandline -opc)[1] $archive $ended
end

# What imgpack says of its commands and options (imgpack --list-commands,
# imgpack [COMMAND] --list-options): a line each, fields parted by a TAB.
# The answer is taken only whole: when the program ends with status 0 and
# every line is of the form asked for, words of letters and dashes (a
# value's words parted by "|": fast|balanced|small) and a
# text of no control character (an escape, a NUL). So a program that is
# missing or too old to answer, or answers something else, offers none, and
# nothing of what it says but such words reaches complete -a, which expands
# what it is given. At most 64 KiB of it is read.
function __imgpack_query
    command -q imgpack; or return 0
    set -l answer (imgpack $argv </dev/null 2>/dev/null | head -c 65536 | tr '\0' '\1'
        test $pipestatus[1] = 0); or return 0
    set -q answer[1]; or return 0
    set -l form '^[a-z]+\t[^[:cntrl:]]*$'
    test "$argv[-1]" = --list-commands
    or set form '^(?:-[A-Za-z](?: --[a-z-]+)?|--[a-z-]+)\t[a-z-]+(?:\|[a-z-]+)*\t(?:-|[A-Za-z -]+)\t[^[:cntrl:]]*$'
    string match -qrv -- $form $answer; and return 0
    printf '%s\n' $answer
end

# The spellings of the options that take a value, for any command.
set -g __imgpack_valued
set -l commands
for line in (__imgpack_query --list-commands)
    set -a commands (string split -f1 \t -- $line)
end
set -l described (__imgpack_query --list-commands)
complete -c imgpack -f
for line in (__imgpack_query --list-options)
    set -l fields (string split \t -- $line)
    complete -c imgpack -n "not __fish_seen_subcommand_from $commands" -l (string sub -s 3 -- $fields[1]) -d $fields[4]
end
for line in $described
    set -l fields (string split -m1 \t -- $line)
    complete -c imgpack -n "not __fish_seen_subcommand_from $commands" -a $fields[1] -d $fields[2]
end
set -l named (string match -v help -- $commands)
complete -c imgpack -n "__fish_seen_subcommand_from help" -a "$named"

for command in $named
    for line in (__imgpack_query $command --list-options)
        set -l fields (string split \t -- $line)
        set -l spelling
        for name in (string split ' ' -- $fields[1])
            if string match -q -- '--*' $name
                set -a spelling -l (string sub -s 3 -- $name)
            else
                set -a spelling -s (string sub -s 2 -- $name)
            end
        end
        set -l value
        switch $fields[2]
            case folder
                set value -x -a '(__fish_complete_directories)'
            case file
                set value -r -F
            case '*|*'
                set value -x -a (string replace -a '|' ' ' -- $fields[2])
            case -
            case '*'
                set value -x
        end
        test $fields[2] != -; and set -a __imgpack_valued (string split ' ' -- $fields[1])
        complete -c imgpack -n "__fish_seen_subcommand_from $command" $spelling $value -d $fields[4]
    end
end
set __imgpack_valued (printf '%s\n' $__imgpack_valued | sort -u)

# Operands: the archive, then entries (extract, replace, delete, rename,
# move) or BMP files (create, add).
# Not where the word is an option's value (-C DIR offers folders alone).
set -l value "__fish_prev_arg_in $__imgpack_valued"
complete -c imgpack -n "not $value; and begin; __fish_seen_subcommand_from list sheet create add; or begin; __fish_seen_subcommand_from extract replace delete rename move; and not __imgpack_archive >/dev/null; end; end" -a '(__imgpack_files)'
complete -c imgpack -n "not $value; and __fish_seen_subcommand_from extract replace delete rename move; and __imgpack_archive >/dev/null" -a '(__imgpack_entries)'
