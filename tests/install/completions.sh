#!/bin/sh
# The shell completion scripts: they parse, bash registers one for velto and
# offers the right words (provider and subcommand names come from the velto
# being completed), and every long option 'velto --help' lists is in each
# script. zsh and fish are checked when they are installed.
# Usage: completions.sh COMPLETIONS_DIR VELTO_BINARY
set -eu
dir=$1
PATH=$(dirname "$2"):$PATH
export PATH
fail() { echo "completions: $*" >&2; exit 1; }

bash -n "$dir/velto.bash" || fail "velto.bash does not parse"
command -v zsh >/dev/null 2>&1 && { zsh -n "$dir/_velto" || fail "_velto does not parse"; }
command -v fish >/dev/null 2>&1 && { fish -n "$dir/velto.fish" || fail "velto.fish does not parse"; }

# The words bash offers for a command line whose last word is being typed.
offers() {
  bash -c '
    . "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    _velto
    printf "%s\n" "${COMPREPLY[@]}"' sh "$dir/velto.bash" "$@"
}
expect() {
  wanted=$1; shift
  offers "$@" | grep -qx -- "$wanted" || fail "'$*' does not offer $wanted: $(offers "$@" | tr '\n' ' ')"
}

bash -c '. "$1" && complete -p velto' sh "$dir/velto.bash" | grep -q -- '-F _velto velto' ||
  fail "bash registers no completion for velto"
expect groq velto -p gr
expect mlx velto --socket /tmp/s --provider m
expect logs velto lo
expect config velto con
expect set velto keys s
expect openai velto keys set op
expect --continue velto --cont
expect --json velto logs --j
[ -z "$(offers velto keys set openai x)" ] || fail "keys set takes one provider"

velto --help | grep -o -- '--[a-z][a-z-]*' | sort -u | while read -r option; do
  case $option in --help\'*) continue ;; esac
  for script in velto.bash _velto velto.fish; do
    name=${option#--}
    grep -q -- "$name" "$dir/$script" || fail "$script lacks $option"
  done
done
echo "completions: ok"
