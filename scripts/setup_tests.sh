#!/bin/sh
# What only the tests need beyond scripts/setup.sh (which it runs first):
# npm packages at the versions the tests pin, from npm: the provider SDK's
# request types for the test that checks translated bodies against them
# (tests/sdk_types), and the official OpenAI SDK with undici for the HTTP
# door's SDK test (tests/http_door). Without npm or the network those tests
# skip themselves, so a failure here only says so. scripts/test.sh runs
# this; the quick start needs none of it.
set -eu
cd "$(dirname "$0")/.."

sh scripts/setup.sh
if ! command -v npm >/dev/null 2>&1; then
  echo "setup: no npm; the SDK type check and the HTTP door's SDK test will be skipped"
  exit 0
fi
npm ci --prefix tests/sdk_types --ignore-scripts --no-audit --no-fund \
  --no-update-notifier --loglevel=error ||
  echo "setup: SDK types not installed; the SDK type check will be skipped"
npm ci --prefix tests/http_door --ignore-scripts --no-audit --no-fund \
  --no-update-notifier --loglevel=error ||
  echo "setup: the OpenAI and Anthropic SDKs not installed; the HTTP door's SDK tests will be skipped"
