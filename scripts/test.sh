#!/bin/sh
# Sets up, checks the sources' format, builds and runs the whole test suite
# twice: a normal build with warnings as errors, then an AddressSanitizer + UndefinedBehaviorSanitizer
# build; then builds the fuzz targets with clang and runs each from its seed
# corpus for a fixed number of runs (scripts/fuzz.sh --ci).
set -eu
cd "$(dirname "$0")/.."

sh scripts/setup_tests.sh
sh scripts/check_format.sh
JOBS=$(nproc 2>/dev/null || echo 2)

cmake -S . -B build -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
cmake --build build -j "$JOBS"
ctest --test-dir build --output-on-failure -j "$JOBS"

cmake -S . -B build-san -DVELTOD_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
cmake --build build-san -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-san --output-on-failure -j "$JOBS"

sh scripts/fuzz.sh --ci
