#!/bin/sh
# Installs the build into a temporary DESTDIR and checks that every file is
# where a Debian system looks for it, and that the service names the
# installed binary. Usage: install_layout.sh BUILD_DIR
set -eu
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

DESTDIR=$stage cmake --install "$build" --prefix /usr >"$stage/install.log"

fail() { echo "install_layout: $*" >&2; exit 1; }
for file in usr/bin/veltod usr/bin/velto; do
  [ -x "$stage/$file" ] || fail "$file missing or not executable"
done
for file in usr/share/man/man1/velto.1.gz usr/share/man/man8/veltod.8.gz \
            usr/lib/systemd/user/veltod.service \
            usr/lib/systemd/user/veltod.socket \
            usr/share/doc/veltod/protocol.md usr/share/doc/veltod/http.md \
            usr/share/bash-completion/completions/velto \
            usr/share/zsh/vendor-completions/_velto \
            usr/share/fish/vendor_completions.d/velto.fish; do
  [ -f "$stage/$file" ] || fail "$file missing"
done
unit_dir=$stage/usr/lib/systemd/user
grep -qx 'ExecStart=/usr/bin/veltod -f' "$unit_dir/veltod.service" ||
  fail "veltod.service: $(grep ExecStart "$unit_dir/veltod.service")"
grep -qx 'Type=exec' "$unit_dir/veltod.service" || fail "veltod.service: Type"
grep -qx 'Restart=on-failure' "$unit_dir/veltod.service" ||
  fail "veltod.service: Restart"
# systemd waits longer than the daemon's default drain time before it kills.
stop_timeout=$(sed -n 's/^TimeoutStopSec=//p' "$unit_dir/veltod.service")
[ "${stop_timeout:-0}" -gt 5 ] 2>/dev/null ||
  fail "veltod.service: TimeoutStopSec '$stop_timeout'"
grep -qx 'ListenStream=%h/.velto.sock' "$unit_dir/veltod.socket" ||
  fail "veltod.socket: ListenStream"
grep -qx 'SocketMode=0600' "$unit_dir/veltod.socket" ||
  fail "veltod.socket: SocketMode"

# Another prefix, chosen at install time, reaches the service too.
DESTDIR=$stage/other cmake --install "$build" --prefix /opt/veltod \
  >"$stage/install.log"
grep -qx 'ExecStart=/opt/veltod/bin/veltod -f' \
  "$stage/other/opt/veltod/lib/systemd/user/veltod.service" ||
  fail "the service ignores the install prefix"

"$stage/usr/bin/velto" --version | grep -q '^velto [0-9]' ||
  fail "installed velto --version"
echo "install_layout: ok"
