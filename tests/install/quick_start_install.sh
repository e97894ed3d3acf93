#!/bin/sh
# The README's quick start, then its install line: the build it makes (the
# two programs only, tests off) holds all that cmake --install needs. The
# quick start's command is taken from the README, with a build folder of the
# test's own and without the set-up and the daemon's start.
# Usage: quick_start_install.sh SOURCE_DIR
set -eu
source_dir=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
fail() { echo "quick_start_install: $*" >&2; exit 1; }

line=$(grep -m1 '^    \./scripts/setup\.sh && cmake ' "$source_dir/README.md") ||
  fail "no quick start line in the README"
build=${line#*setup.sh && }
build=${build% && ./build/veltod -d}
case $build in *"./build/veltod"*|*setup.sh*) fail "unexpected quick start: $line" ;; esac
# Its build folder is ours.
build=$(printf '%s\n' "$build" | sed "s# -B build # -B $stage/build #; s#cmake --build build #cmake --build $stage/build #")
# ccache, where there is one, as the developers' builds have it.
if command -v ccache >/dev/null 2>&1; then
  build=$(printf '%s\n' "$build" | sed 's#-DVELTOD_BUILD_TESTS=OFF#& -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache#')
fi
(cd "$source_dir" && eval "$build") >"$stage/build.log" 2>&1 ||
  { tail -20 "$stage/build.log" >&2; fail "the quick start's build failed"; }

grep -q 'cmake --install build' "$source_dir/README.md" ||
  fail "the README has no install line"
DESTDIR=$stage/root cmake --install "$stage/build" --prefix /usr \
  >"$stage/install.log" 2>&1 ||
  { cat "$stage/install.log" >&2; fail "cmake --install failed after the quick start"; }
for file in usr/bin/veltod usr/bin/velto usr/share/man/man1/velto.1.gz \
            usr/share/man/man8/veltod.8.gz usr/lib/systemd/user/veltod.service; do
  [ -f "$stage/root/$file" ] || fail "$file missing"
done
echo "quick_start_install: ok"
