#!/bin/sh
# Installs everything veltod's build and tests need, from Debian's packages
# (and the npm packages of the SDK type check).
# Idempotent; runs as root or through sudo.
set -eu

PACKAGES="
  g++ cmake make pkg-config
  libcurl4-openssl-dev libssl-dev libjson-c-dev libsqlite3-dev libedit-dev
  libgtest-dev libgmock-dev
  ca-certificates openssl zstd nodejs
  python3 python3-setuptools python3-wheel
  util-linux procps
  groff-base dpkg-dev lintian file
  clang libclang-rt-14-dev clang-format git
"

# The provider SDK's request types, for the test that checks translated
# bodies against them: the versions pinned in tests/sdk_types, from npm.
# Without npm or the network the test skips itself, so a failure here only
# says so.
install_sdk_types() {
  if ! command -v npm >/dev/null 2>&1; then
    echo "setup: no npm; the SDK type check will be skipped"
    return 0
  fi
  npm ci --prefix "$(dirname "$0")/../tests/sdk_types" --ignore-scripts \
    --no-audit --no-fund --loglevel=error ||
    echo "setup: SDK types not installed; the SDK type check will be skipped"
}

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
  install_sdk_types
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
install_sdk_types
