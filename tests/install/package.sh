#!/bin/sh
# Builds the Debian packages (veltod and velto), checks their contents and
# dependencies, runs lintian on them and runs the packaged velto.
# Usage: package.sh BUILD_DIR
set -eu
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "package: $*" >&2; exit 1; }
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
daemon_deb=$(ls "$work"/veltod_*.deb 2>/dev/null | head -n 1)
client_deb=$(ls "$work"/velto_*.deb 2>/dev/null | head -n 1)
[ -n "$daemon_deb" ] || fail "no veltod package made: $(ls "$work")"
[ -n "$client_deb" ] || fail "no velto package made: $(ls "$work")"

# What each binary links: the daemon libcurl and json-c, the client json-c.
requires() {
  depends=$(dpkg-deb -f "$1" Depends)
  echo "$depends" | grep -q "$2" ||
    fail "$(basename "$1"): Depends lacks $2: $depends"
}
requires "$daemon_deb" libcurl4
requires "$daemon_deb" libjson-c5
requires "$client_deb" libjson-c5
[ "$(dpkg-deb -f "$daemon_deb" Recommends)" = velto ] ||
  fail "veltod does not recommend velto: $(dpkg-deb -f "$daemon_deb" Recommends)"

# Each file in the package it belongs to, and only there.
dpkg-deb -x "$daemon_deb" "$work/daemon"
dpkg-deb -x "$client_deb" "$work/client"
for file in usr/bin/veltod usr/share/man/man8/veltod.8.gz \
            usr/lib/systemd/user/veltod.socket \
            usr/lib/systemd/user/veltod.service \
            usr/share/doc/veltod/copyright \
            usr/share/doc/veltod/changelog.Debian.gz; do
  [ -f "$work/daemon/$file" ] || fail "$file not in the veltod package"
done
for file in usr/bin/velto usr/share/man/man1/velto.1.gz \
            usr/share/bash-completion/completions/velto \
            usr/share/zsh/vendor-completions/_velto \
            usr/share/fish/vendor_completions.d/velto.fish \
            usr/share/doc/velto/copyright \
            usr/share/doc/velto/changelog.Debian.gz; do
  [ -f "$work/client/$file" ] || fail "$file not in the velto package"
done
[ ! -e "$work/daemon/usr/bin/velto" ] || fail "velto in the veltod package"
[ ! -e "$work/client/usr/bin/veltod" ] || fail "veltod in the velto package"
for binary in "$work/daemon/usr/bin/veltod" "$work/client/usr/bin/velto"; do
  file -b "$binary" | grep -q 'not stripped' && fail "$binary not stripped"
  true
done
gzip -t "$work/daemon/usr/share/man/man8/veltod.8.gz" ||
  fail "veltod.8.gz is no gzip file"

grep -qx 'ExecStart=/usr/bin/veltod -f' \
  "$work/daemon/usr/lib/systemd/user/veltod.service" ||
  fail "packaged service: $(grep ExecStart "$work/daemon/usr/lib/systemd/user/veltod.service")"
"$work/client/usr/bin/velto" --version | grep -q '^velto [0-9]' ||
  fail "packaged velto --version"

# lintian's errors fail the check; its warnings are shown.
lintian --fail-on error "$daemon_deb" "$client_deb" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log" >&2; fail "lintian found errors"; }
cat "$work/lintian.log"
echo "package: ok ($(basename "$daemon_deb"), $(basename "$client_deb"))"
