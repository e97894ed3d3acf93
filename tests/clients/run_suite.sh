#!/bin/sh
# Runs one client library's test suite against the real daemon:
#   run_suite.sh python|node CLIENTS_DIR
# VELTO_TEST_RIG names the daemon_rig program the suites start. Exit status 77
# (reported by CTest as skipped) when the language's interpreter is missing or
# older than the library supports.
set -eu
language=$1
clients=$2

skip() {
  echo "skipped: $*"
  exit 77
}

case $language in
  python)
    command -v python3 >/dev/null 2>&1 || skip "python3 is not installed"
    python3 -c 'import sys; sys.exit(sys.version_info < (3, 9))' ||
      skip "python3 is older than 3.9"
    cd "$clients/python"
    PYTHONDONTWRITEBYTECODE=1 exec python3 -m unittest discover -s tests -t . -v
    ;;
  node)
    command -v node >/dev/null 2>&1 || skip "node is not installed"
    major=$(node -p 'process.versions.node.split(".")[0]')
    [ "$major" -ge 18 ] || skip "node is older than 18"
    cd "$clients/node"
    exec node --test test/*.test.js
    ;;
  *)
    echo "run_suite.sh: unknown language '$language'" >&2
    exit 2
    ;;
esac
