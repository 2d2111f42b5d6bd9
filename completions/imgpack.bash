# bash completion for imgpack: its commands and options, files where it
# takes files, and after the archive of extract and replace the names of
# that archive's entries.
#
# Entry names are anyone's text: they are read from `imgpack list --names
# --null` as bytes ended by a 0 byte, at most 10000 of them, each quoted
# with printf %q for the command line, and never evaluated.
#
# A name that begins with "-" would be read as an option (-C.. as the
# folder "..", --mkdir as the flag): it is offered only after a "--" on the
# line, and before one "--" is offered in its place.

_imgpack_options() { # COMMAND
  case $1 in
    list) echo "--json --folders --names --null --help" ;;
    extract) echo "-C --mkdir --keep-old --png -O -j --jobs -v --verbose -T --files-from --null --help" ;;
    sheet) echo "-o -j --jobs --help" ;;
    create) echo "-C --like --force -T --files-from --null --help" ;;
    replace) echo "-C --force -v --verbose -T --files-from --null --help" ;;
  esac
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

_imgpack_files() { # -f or -d, CURRENT
  compopt -o filenames 2>/dev/null
  mapfile -t COMPREPLY < <(compgen "$1" -- "$2")
}

_imgpack_entries() { # ARCHIVE, OPTIONS (1 before a "--", 0 after)
  local dashed=0 program archive name quoted count=0 typed=${COMP_WORDS[COMP_CWORD]} i=$COMP_CWORD
  program=$(_imgpack_unquoted "${COMP_WORDS[0]}")
  archive=$(_imgpack_unquoted "$1")
  [[ -f $archive ]] || return 0
  # bash splits a word at a colon (COMP_WORDBREAKS): a name with one is
  # matched whole, and offered from after the last colon typed.
  while ((i > 1)) && [[ $typed == :* || ${COMP_WORDS[i - 1]} == *: ]]; do
    ((i--))
    typed=${COMP_WORDS[i]}$typed
  done
  local before=""
  [[ $typed == *:* ]] && before=${typed%"${typed##*:}"}
  while IFS= read -r -d '' name; do
    ((count++ < 10000)) || break
    if (($2)) && [[ $name == -* ]]; then
      dashed=1
      continue
    fi
    printf -v quoted '%q' "$name"
    [[ $quoted == "$typed"* ]] && COMPREPLY+=("${quoted#"$before"}")
  done < <("$program" list --names --null -- "$archive" 2>/dev/null)
  ((dashed)) && [[ -- == "$typed"* ]] && COMPREPLY+=(--)
  return 0
}

_imgpack() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local command="" archive="" word i operands=0 options=1
  COMPREPLY=()
  # What is typed before the word being completed: the command, then its
  # options (a value after -C, -T, -o, -j, --like, or after an "=") and operands.
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ -z $command ]]; then
      [[ $word == -* ]] || command=$word
      continue
    fi
    if ((options)); then
      case $word in
        --) options=0 && continue ;;
        -C | -T | -o | -j | --jobs | --like | --files-from | =) ((i++)) && continue ;;
        -*) continue ;;
      esac
    fi
    ((operands++ == 0)) && archive=$word
  done

  if [[ -z $command ]]; then
    if [[ $cur == -* ]]; then
      mapfile -t COMPREPLY < <(compgen -W "--help --version" -- "$cur")
    else
      mapfile -t COMPREPLY < <(compgen -W "list extract sheet create replace help" -- "$cur")
    fi
    return 0
  fi
  if [[ $command == help ]]; then
    ((operands == 0)) && mapfile -t COMPREPLY < <(compgen -W "list extract sheet create replace" -- "$cur")
    return 0
  fi

  # The value of an option: -C DIR, --like=OLD.
  local option=$prev
  [[ $prev == = ]] && option=${COMP_WORDS[COMP_CWORD - 2]}
  [[ $cur == = ]] && cur=""
  if ((options)); then
    case $option in
      -C) _imgpack_files -d "$cur" && return 0 ;;
      -T | --files-from | -o | --like) _imgpack_files -f "$cur" && return 0 ;;
      -j | --jobs) return 0 ;; # a number
    esac
    if [[ $cur == -* ]]; then
      mapfile -t COMPREPLY < <(compgen -W "$(_imgpack_options "$command")" -- "$cur")
      return 0
    fi
  fi
  case $command in
    extract | replace)
      # After the archive, its entries' names.
      if ((operands > 0)); then
        _imgpack_entries "$archive" "$options"
        return 0
      fi
      ;;
  esac
  _imgpack_files -f "$cur"
  return 0
}

complete -F _imgpack imgpack
