# fish completion for velto. Provider and subcommand names are read from
# 'velto --help', so they always match the installed velto.

function __velto_providers
    velto --help 2>/dev/null | string replace -rf '^Providers: ' '' | string split ', '
end

function __velto_commands
    velto --help 2>/dev/null | string replace -rf '^       velto ([a-z]+).*' '$1'
end

function __velto_no_command
    set -l words (commandline -opc)
    for word in $words[2..-1]
        if contains -- $word (__velto_commands)
            return 1
        end
    end
    return 0
end

complete -c velto -f
complete -c velto -n __velto_no_command -a '(__velto_commands)'
complete -c velto -s p -l provider -x -a '(__velto_providers)' -d 'provider'
complete -c velto -s m -l model -x -d 'model, or an alias of the configuration'
complete -c velto -s s -l system -x -d 'system message'
complete -c velto -s t -l template -x -a '(velto templates 2>/dev/null | string split -f1 " ")' -d 'a template of the configuration'
complete -c velto -s o -l option -x -d 'extra request member KEY=VALUE'
complete -c velto -s f -l file -r -F -d 'text file as context, or an image'
complete -c velto -s c -l continue -d 'continue the latest conversation'
complete -c velto -l cid -x -d 'continue that conversation'
complete -c velto -l no-log -d 'keep this exchange out of the history'
complete -c velto -l json -d 'print the reply object as it came'
complete -c velto -l stream -d 'print the text as it arrives'
complete -c velto -l no-stream -d 'print the text once it is complete'
complete -c velto -l token -x -d 'credential'
complete -c velto -l socket -r -F -d 'daemon socket'
complete -c velto -s h -l help -d 'show the usage'
complete -c velto -s V -l version -d 'show the version'
complete -c velto -n '__fish_seen_subcommand_from keys; and not __fish_seen_subcommand_from set list remove' -a 'set list remove'
complete -c velto -n '__fish_seen_subcommand_from set remove' -a '(__velto_providers)'
complete -c velto -n '__fish_seen_subcommand_from logs' -s n -x -d 'how many'
complete -c velto -n '__fish_seen_subcommand_from logs' -s q -x -d 'search text'
complete -c velto -n '__fish_seen_subcommand_from logs' -l cid -x -d 'one conversation'
complete -c velto -n '__fish_seen_subcommand_from logs; and not __fish_seen_subcommand_from rm' -a rm -d 'delete a conversation'
complete -c velto -n '__fish_seen_subcommand_from rm' -l all -d 'every conversation'
complete -c velto -n '__fish_seen_subcommand_from rm' -l yes -d 'without asking'
complete -c velto -n '__fish_seen_subcommand_from usage' -l since -x -d 'from a day, or for N days (7d)'
complete -c velto -n '__fish_seen_subcommand_from usage' -l by -x -a 'exe row model day' -d 'group by'
complete -c velto -n '__fish_seen_subcommand_from usage' -l limits -d 'each limit with its use'
