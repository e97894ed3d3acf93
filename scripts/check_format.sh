#!/bin/sh
# Fails when a tracked C or C++ source differs from what the repository's
# .clang-format makes of it; `clang-format -i FILE` mends one.
set -eu
cd "$(dirname "$0")/.."
git ls-files -z '*.cc' '*.h' '*.c' | xargs -0 clang-format --dry-run --Werror
