#!/bin/sh
# Installs everything veltod's build and tests need, from Debian's packages.
# The npm packages of one test's check come from scripts/setup_tests.sh,
# which the test script runs. Idempotent; runs as root or through sudo.
set -eu

PACKAGES="
  g++ cmake make pkg-config
  libcurl4-openssl-dev libssl-dev libjson-c-dev libsqlite3-dev libedit-dev
  libtomlplusplus-dev
  libhttp-parser-dev
  libgtest-dev libgmock-dev
  ca-certificates openssl zstd nodejs
  python3 python3-setuptools python3-wheel python3-venv
  util-linux procps
  groff-base dpkg-dev lintian file
  clang libclang-rt-14-dev clang-format git
"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing="$missing $p"
  fi
done
# Node.js may come from another source than Debian's package of that name.
if command -v node >/dev/null 2>&1; then
  missing=$(printf '%s\n' $missing | grep -vx nodejs | tr '\n' ' ' || true)
fi

if [ -z "$(echo "$missing" | tr -d ' ')" ]; then
  echo "setup: all packages present"
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  SUDO=""
else
  SUDO="sudo"
fi
echo "setup: installing$missing"
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
# shellcheck disable=SC2086
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
