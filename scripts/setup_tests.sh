#!/bin/sh
# What only the tests need beyond scripts/setup.sh (which it runs first):
# the provider SDK's request types, for the test that checks translated
# bodies against them, at the versions pinned in tests/sdk_types, from npm.
# Without npm or the network that test skips itself, so a failure here only
# says so. scripts/test.sh runs this; the quick start needs none of it.
set -eu
cd "$(dirname "$0")/.."

sh scripts/setup.sh
if ! command -v npm >/dev/null 2>&1; then
  echo "setup: no npm; the SDK type check will be skipped"
  exit 0
fi
npm ci --prefix tests/sdk_types --ignore-scripts --no-audit --no-fund \
  --no-update-notifier --loglevel=error ||
  echo "setup: SDK types not installed; the SDK type check will be skipped"
