# bash completion for velto. Provider and subcommand names are read from
# 'velto --help', so they always match the installed velto.

_velto_help_providers()
{
    velto --help 2>/dev/null | sed -n 's/^Providers: //p' | tr -d ','
}

_velto_help_commands()
{
    velto --help 2>/dev/null | sed -n 's/^       velto \([a-z][a-z]*\).*/\1/p'
}

_velto()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()

    case $prev in
    -p | --provider)
        COMPREPLY=($(compgen -W "$(_velto_help_providers)" -- "$cur"))
        return
        ;;
    -f | --file | --socket)
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
        return
        ;;
    -t | --template)
        COMPREPLY=($(compgen -W "$(velto templates 2>/dev/null | cut -d' ' -f1)" -- "$cur"))
        return
        ;;
    -m | --model | -s | --system | -o | --option | --token | --cid | -n | -q)
        return
        ;;
    esac

    # The subcommand, if one was given before the word being completed.
    local i command= position=0
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
        -p | --provider | -m | --model | -s | --system | -t | --template | -o | --option | -f | --file | --token | --socket | --cid)
            ((i++))
            ;;
        -*) ;;
        *)
            command=${COMP_WORDS[i]}
            position=$((COMP_CWORD - i))
            break
            ;;
        esac
    done

    case $command in
    keys)
        if ((position == 1)); then
            COMPREPLY=($(compgen -W "set list remove" -- "$cur"))
        elif ((position == 2)); then
            COMPREPLY=($(compgen -W "$(_velto_help_providers)" -- "$cur"))
        fi
        return
        ;;
    logs)
        if ((position == 1)); then
            COMPREPLY=($(compgen -W "rm -n -q --cid --json" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "-n -q --cid --json --all --yes" -- "$cur"))
        fi
        return
        ;;
    status)
        COMPREPLY=($(compgen -W "--json --socket" -- "$cur"))
        return
        ;;
    usage)
        case $prev in
        --by) COMPREPLY=($(compgen -W "exe row model day" -- "$cur")) ;;
        --since) ;;
        *) COMPREPLY=($(compgen -W "--since --by --limits --json --socket" -- "$cur")) ;;
        esac
        return
        ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "-p --provider -m --model -s --system -t
            --template -o --option -f --file -c --continue --cid --no-log --json --stream
            --no-stream --token --socket -h --help -V --version" -- "$cur"))
    elif [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "$(_velto_help_commands)" -- "$cur"))
    fi
}

complete -F _velto velto
