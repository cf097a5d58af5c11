# bash completion for byterange: the command words first, then file names where a command
# takes a file. A range or a value is typed, so nothing is offered there.

_byterange() {
    # _init_completion sets all four, prev included.
    # shellcheck disable=SC2034
    local cur prev words cword
    if declare -F _init_completion >/dev/null; then
        _init_completion || return
    else
        # Without the bash-completion package: the words as bash split them.
        words=("${COMP_WORDS[@]}") cword=$COMP_CWORD cur=${COMP_WORDS[COMP_CWORD]}
    fi

    if ((cword == 1)); then
        mapfile -t COMPREPLY < <(compgen -W 'copy fill help patch' -- "$cur")
        return
    fi
    # The place of each file among the arguments: copy SRC RANGE DST, patch SRC RANGE DST
    # VALUE, fill SRC RANGE VALUE DST.
    case ${words[1]}:$cword in
    copy:2 | copy:4 | patch:2 | patch:4 | fill:2 | fill:5)
        if declare -F _filedir >/dev/null; then
            _filedir
        else
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        fi
        ;;
    esac
}
complete -F _byterange byterange
