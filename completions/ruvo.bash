# bash completion for ruvo. The candidates come from ruvo itself, from the
# same command tree that parses the line, so they follow every option.
_ruvo() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local answer
    answer=$("${COMP_WORDS[0]}" __complete "${COMP_WORDS[@]:1:COMP_CWORD}" 2>/dev/null) || return
    COMPREPLY=()
    if [[ $answer == ":path" ]]; then
        [[ $cur == "=" ]] && cur=
        compopt -o filenames 2>/dev/null
        local IFS=$'\n'
        COMPREPLY=($(compgen -f -- "$cur"))
        return
    fi
    local line
    while IFS= read -r line; do
        [[ -n $line ]] && COMPREPLY+=("${line%%$'\t'*}")
    done <<<"$answer"
}
complete -F _ruvo ruvo
