# fish completion for byterange: the command words first, then file names where a command
# takes a file. A range or a value is typed, so nothing is offered there.

# True when the word being completed is a file argument: copy SRC RANGE DST, patch SRC RANGE
# DST VALUE, fill SRC RANGE VALUE DST.
function __byterange_wants_file
    set -l words (commandline -opc)
    switch "$words[2]:"(count $words)
        case copy:2 copy:4 patch:2 patch:4 fill:2 fill:5
            return 0
    end
    return 1
end

complete -c byterange -f
complete -c byterange -n '__fish_is_first_arg' -a copy -d 'Write byte ranges of a file to a new file'
complete -c byterange -n '__fish_is_first_arg' -a patch -d 'Write byte ranges of a file into another'
complete -c byterange -n '__fish_is_first_arg' -a fill -d 'Echo the arguments (fills nothing)'
complete -c byterange -n '__fish_is_first_arg' -a help -d 'Show the usage screen'
complete -c byterange -n __byterange_wants_file -F
