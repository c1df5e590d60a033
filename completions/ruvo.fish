# fish completion for ruvo. The candidates come from ruvo itself, from the
# same command tree that parses the line, so they follow every option.
function __ruvo_complete
    set -l before (commandline -opc)
    set -l current (commandline -ct)
    set -l answer ($before[1] __complete $before[2..-1] "$current" 2>/dev/null)
    if test "$answer" = ":path"
        __fish_complete_path "$current"
    else
        printf '%s\n' $answer
    end
end
complete -c ruvo -f -a '(__ruvo_complete)'
