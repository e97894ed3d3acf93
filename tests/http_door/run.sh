#!/bin/sh
# Runs one of the HTTP door's tests in another language against the real
# daemon:
#   run.sh node|node-messages|python DIR
# VELTO_TEST_RIG names the daemon_rig program they start. Exit status 77
# (reported by CTest as skipped) when the interpreter, or for node the
# pinned packages of DIR/package.json (npm ci, as scripts/setup.sh does),
# are missing.
set -eu
language=$1
dir=$2

skip() {
  echo "skipped: $*"
  exit 77
}

case $language in
  node)
    command -v node >/dev/null 2>&1 || skip "node is not installed"
    major=$(node -p 'process.versions.node.split(".")[0]')
    [ "$major" -ge 20 ] || skip "node is older than 20"
    [ -d "$dir/node_modules/openai" ] && [ -d "$dir/node_modules/undici" ] ||
      skip "the pinned SDK packages are not installed (npm ci in $dir)"
    cd "$dir"
    exec node --test openai_sdk.test.mjs
    ;;
  node-messages)
    command -v node >/dev/null 2>&1 || skip "node is not installed"
    major=$(node -p 'process.versions.node.split(".")[0]')
    [ "$major" -ge 20 ] || skip "node is older than 20"
    [ -d "$dir/node_modules/@anthropic-ai/sdk" ] &&
      [ -d "$dir/node_modules/undici" ] ||
      skip "the pinned SDK packages are not installed (npm ci in $dir)"
    cd "$dir"
    exec node --test anthropic_sdk.test.mjs
    ;;
  python)
    command -v python3 >/dev/null 2>&1 || skip "python3 is not installed"
    cd "$dir"
    PYTHONDONTWRITEBYTECODE=1 exec python3 -m unittest -v http_client_test
    ;;
  *)
    echo "run.sh: unknown language '$language'" >&2
    exit 2
    ;;
esac
