# bash completion for imgpack: its commands and options, as the program on
# the command line tells them, files where it takes files, and after the
# archive of extract, replace, delete, rename and move the names of that
# archive's entries.
#
# Entry names are anyone's text: they are read from `imgpack list --names
# --null` (its input not the terminal, which holds what the user types
# next) as bytes ended by a 0 byte, at most 10000 of them, each quoted
# with printf %q for the command line, and never evaluated.
#
# A name that begins with "-" would be read as an option (-C.. as the
# folder "..", --mkdir as the flag): it is offered only after a "--" on the
# line, and before one "--" is offered in its place. So is a file's name
# for an operand (the archive, the files of create and add); an option's value is a
# value, and offered as it is.

# What imgpack says of its commands and options (imgpack --list-commands,
# imgpack [COMMAND] --list-options): a line each, fields parted by a TAB.
# The answer is taken only whole: when the program ends with status 0 and
# every line is of the form asked for, words of letters and dashes (a
# value's words parted by "|": fast|balanced|small) and a
# text of no control character (an escape, a NUL). So a program that is
# missing or too old to answer, or answers something else, offers none, and
# nothing of what it says but such words reaches compgen -W, which expands
# what it is given. At most 64 KiB of it is read.
_imgpack_query() { # PROGRAM, ARGUMENTS...
  local program=$1 answer line
  shift
  answer=$("$program" "$@" </dev/null 2>/dev/null | head -c 65536 | tr '\0' '\1'
    exit "${PIPESTATUS[0]}") || return 0
  while IFS= read -r line; do
    if [[ ${*: -1} == --list-commands ]]; then
      [[ $line == +([a-z])$'\t'*([![:cntrl:]]) ]] || return 0
    else
      [[ $line == @(-[A-Za-z]?( --+([a-z-]))|--+([a-z-]))$'\t'+([a-z-])*([|]+([a-z-]))$'\t'@(-|+([A-Za-z -]))$'\t'*([![:cntrl:]]) ]] ||
        return 0
    fi
  done <<<"$answer"
  [[ -z $answer ]] || printf '%s\n' "$answer"
}

# The commands: words, the first field of each line.
_imgpack_commands() { # PROGRAM
  local line
  while IFS= read -r line; do
    printf '%s\n' "${line%%$'\t'*}"
  done < <(_imgpack_query "$1" --list-commands)
}

# The spellings of the options of COMMAND (those before one if empty); with
# KIND, only those whose value is of it ("any" for those with one).
_imgpack_options() { # PROGRAM, COMMAND, [KIND]
  local line spellings kind rest
  while IFS= read -r line; do
    spellings=${line%%$'\t'*} rest=${line#*$'\t'}
    kind=${rest%%$'\t'*}
    case ${3:-all} in
      all) ;;
      any) [[ $kind != - ]] || continue ;;
      *) [[ $kind == "$3" ]] || continue ;;
    esac
    printf '%s\n' $spellings
  done < <(_imgpack_query "$1" ${2:+"$2"} --list-options)
}

# The words the option OPTION of COMMAND takes as its value, parted by
# spaces; nothing for an option whose value is not one of some words.
_imgpack_value_words() { # PROGRAM, COMMAND, OPTION
  local line spellings kind rest
  while IFS= read -r line; do
    spellings=${line%%$'\t'*} rest=${line#*$'\t'}
    kind=${rest%%$'\t'*}
    [[ $kind == *'|'* && " $spellings " == *" $3 "* ]] && printf '%s\n' "${kind//|/ }"
  done < <(_imgpack_query "$1" "$2" --list-options)
}

# A word as typed, its quotes and backslashes taken off and a leading ~/
# made the home folder; nothing in it is expanded or run.
_imgpack_unquoted() { # WORD
  local word=$1
  word=${word//\\/}
  word=${word//\'/}
  word=${word//\"/}
  [[ $word == "~/"* ]] && word=$HOME/${word#"~/"}
  printf '%s' "$word"
}

# Files that complete WORD, each offered from after TYPED (what of WORD
# bash leaves as typed). An operand (OPERAND 1) that begins with "-" would
# be read as an option: before a "--" (OPTIONS 1) it is left out, and "--"
# offered in its place.
_imgpack_files() { # -f or -d, WORD, TYPED, OPERAND, OPTIONS
  local file dashed=0
  compopt -o filenames 2>/dev/null
  COMPREPLY=()
  while IFS= read -r file; do
    if (($4 && $5)) && [[ $file == -* ]]; then
      dashed=1
      continue
    fi
    COMPREPLY+=("${file#"$3"}")
  done < <(compgen "$1" -- "$2")
  ((dashed)) && [[ -- == "$2"* ]] && COMPREPLY+=(--)
  return 0
}

# The words of the line as the shell reads them, in words, the last
# (number cword) the one completed, up to the cursor; before is what of it
# bash leaves as typed, completing what follows. bash splits a word at a
# colon or an "=" (COMP_WORDBREAKS): --jobs=4 comes as "--jobs", "=", "4",
# and a:b as "a", ":", "b"; each piece is joined to one it touches on the
# line, never across a space.
_imgpack_words() {
  local line=${COMP_LINE:0:COMP_POINT} at=0 k word rest space
  words=() before=""
  for ((k = 0; k <= COMP_CWORD; k++)); do
    word=${COMP_WORDS[k]}
    rest=${line:at}
    space=${rest%%[![:space:]]*}
    ((at += ${#space}))
    if ((k == COMP_CWORD)); then
      word=${line:at}
    elif [[ ${line:at:${#word}} != "$word" ]]; then
      # Not the line bash split: its words as they are.
      words=("${COMP_WORDS[@]:0:COMP_CWORD+1}") cword=$COMP_CWORD before=""
      return 0
    fi
    if ((${#words[@]} > 1 && ${#space} == 0)) &&
      [[ $word == [:=]* || ${words[-1]} == *[:=] ]]; then
      words[-1]+=$word
      [[ $word == *[!:=]* ]] || before=${words[-1]}
    else
      words+=("$word")
      before=""
    fi
    ((at += ${#word}))
  done
  cword=$((${#words[@]} - 1))
}

_imgpack_entries() { # ARCHIVE, OPTIONS (1 before a "--", 0 after)
  local dashed=0 archive name quoted offered count=0 typed=${words[cword]}
  archive=$(_imgpack_unquoted "$1")
  [[ -f $archive ]] || return 0
  # A name with a colon is matched whole, and offered from after what bash
  # leaves as typed; what is offered is dashed too when it begins with "-".
  while IFS= read -r -d '' name; do
    ((count++ < 10000)) || break
    printf -v quoted '%q' "$name"
    [[ $quoted == "$typed"* ]] || continue
    offered=${quoted#"$before"}
    if (($2)) && [[ $name == -* || $offered == -* ]]; then
      dashed=1
      continue
    fi
    COMPREPLY+=("$offered")
  done < <("$program" list --names --null -- "$archive" </dev/null 2>/dev/null)
  ((dashed)) && [[ -- == "$typed"* ]] && COMPREPLY+=(--)
  return 0
}

_imgpack() {
  local words cword before
  _imgpack_words
  local cur=${words[cword]}
  local command="" archive="" option="" word i operands=0 options=1 program valued=""
  program=$(_imgpack_unquoted "${words[0]}")
  COMPREPLY=()
  # What is typed before the word being completed: the command, then its
  # options (a value after one that takes one, -C DIR, or in the option's
  # word after an "=") and operands; option is the one the word completed
  # is the value of.
  for ((i = 1; i < cword; i++)); do
    word=${words[i]}
    if [[ -z $command ]]; then
      [[ $word == -* ]] || command=$word
      [[ -n $command ]] && valued=" $(_imgpack_options "$program" "$command" any | tr '\n' ' ')"
      continue
    fi
    if ((options)); then
      case $word in
        --) options=0 && continue ;;
        -*)
          if [[ $valued == *" $word "* ]]; then
            ((i + 1 == cword)) && option=$word
            ((i++))
          fi
          continue
          ;;
      esac
    fi
    ((operands++ == 0)) && archive=$word
  done

  if [[ -z $command ]]; then
    if [[ $cur == -* ]]; then
      mapfile -t COMPREPLY < <(compgen -W "$(_imgpack_options "$program")" -- "$cur")
    else
      mapfile -t COMPREPLY < <(compgen -W "$(_imgpack_commands "$program")" -- "$cur")
    fi
    return 0
  fi
  if [[ $command == help ]]; then
    ((operands == 0)) &&
      mapfile -t COMPREPLY < <(compgen -W "$(_imgpack_commands "$program" | grep -vx help)" -- "$cur")
    return 0
  fi

  # The value of an option: -C DIR, --like OLD, --like=OLD.
  if ((options)); then
    local value=$cur
    if [[ -z $option && $cur == --*=* && $valued == *" ${cur%%=*} "* ]]; then
      option=${cur%%=*} value=${cur#*=}
    fi
    # What of the value bash leaves as typed.
    local typed=${before#"${cur%"$value"}"}
    [[ $before == "${cur%"$value"}"* ]] || typed=""
    if [[ -n $option ]]; then
      # Folders for a folder, files for a file, nothing for a number, the
      # words for words.
      local choices
      choices=$(_imgpack_value_words "$program" "$command" "$option")
      if [[ -n $choices ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$choices" -- "$value")
      elif _imgpack_options "$program" "$command" folder | grep -qxF -- "$option"; then
        _imgpack_files -d "$value" "$typed" 0 0
      elif _imgpack_options "$program" "$command" file | grep -qxF -- "$option"; then
        _imgpack_files -f "$value" "$typed" 0 0
      fi
      return 0
    fi
    if [[ $cur == -* ]]; then
      mapfile -t COMPREPLY < <(compgen -W "$(_imgpack_options "$program" "$command")" -- "$cur")
      return 0
    fi
  fi
  case $command in
    extract | replace | delete | rename | move)
      # After the archive, its entries' names.
      if ((operands > 0)); then
        _imgpack_entries "$archive" "$options"
        return 0
      fi
      ;;
  esac
  _imgpack_files -f "$cur" "$before" 1 "$options"
  return 0
}

complete -F _imgpack imgpack
