# Bash completion for the Vellotap programs, installed once under the name of
# each program (bash-completion loads completions/NAME for the command NAME).
# The companions' options are read from their own --help, so an option added
# to a program's table needs no change here; vellotap itself, whose console
# is fixed and has no --help, is described by hand.

# Prints one line per option of PROGRAM: its short name (or -), its long name
# (or -), and the names of its values, e.g. "-o --output FILE".
_vellotap_options()
{
    if [[ ${1##*/} == vellotap ]]; then
        printf '%s\n' '-r - F C B' '-o -' '-w - FILE' '-m -' '-d -' \
            '/r - F C B' '/o -' '/w - FILE' '/m -' '/d -'
        return
    fi
    # "  -o, --output FILE     write ..." and "      --raw     write ..."
    "$1" --help 2>/dev/null | sed -nE \
        's/^  (-[[:alnum:]], |    )(--[[:alnum:]][[:alnum:]-]*)(( [A-Z]+)*)( .*)?$/\1 \2\3/p' |
        sed -E 's/^(-[[:alnum:]]), /\1/; s/^    /-/'
}

_vellotap_complete()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local -a options=() names
    local line short long rest back value word
    while IFS= read -r line; do
        options+=("$line")
    done < <(_vellotap_options "${COMP_WORDS[0]}")
    COMPREPLY=()

    # A value of one of the last three words' options: a file name for FILE
    # (and nothing for numbers).
    for ((back = 1; back <= 3 && back <= COMP_CWORD; back++)); do
        word=${COMP_WORDS[COMP_CWORD - back]}
        for line in "${options[@]}"; do
            read -r short long rest <<<"$line"
            names=($rest)
            if [[ ($short != - && $word == "$short") || ($long != - && $word == "$long") ]] \
                && ((${#names[@]} >= back)); then
                value=${names[back - 1]}
                if [[ $value == FILE || $value == IN || $value == OUT ]]; then
                    COMPREPLY=($(compgen -f -- "$cur"))
                    compopt -o filenames 2>/dev/null
                fi
                return 0
            fi
        done
    done

    if [[ $cur == -* ]]; then
        local words=""
        for line in "${options[@]}"; do
            read -r short long _ <<<"$line"
            [[ $long != - ]] && words+=" $long"
            [[ $short != - && $short != /* ]] && words+=" $short"
        done
        COMPREPLY=($(compgen -W "$words" -- "$cur"))
        return 0
    fi
    COMPREPLY=($(compgen -f -- "$cur"))
    compopt -o filenames 2>/dev/null
    return 0
}

complete -F _vellotap_complete "${BASH_SOURCE[0]##*/}"
