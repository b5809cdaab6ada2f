#!/usr/bin/env bash
# Builds the Debian package from a built binary and checks it: its fields and contents,
# a README that names only what the package holds, lintian (no warning or error left), the
# systemd user unit (systemd-analyze verify, and its sandbox's exposure figure from
# systemd-analyze --user security, which must not rise above MAX_EXPOSURE), that the binary
# unpacked into a throw-away root starts and answers get_version, and that the unit runs
# the bridge, sandboxed, under a real user manager (tests/package/unit_in_user_session.py,
# where root can make a throw-away session).
# Usage: scripts/deb-test.sh [binary]   (default build/default/tarvio-bridge)
# (Debian's own python3, which has python3-websockets, runs the client.)
set -euo pipefail
cd "$(dirname "$0")/.."
binary=${1:-build/default/tarvio-bridge}
scripts/apt-install.sh dpkg-dev lintian python3 python3-websockets systemd pulseaudio pulseaudio-utils

work=$(mktemp -d /tmp/tarvio-deb.XXXXXX)
trap 'rm -rf "$work"' EXIT
deb=$(scripts/build-deb.sh "$binary" "$work/out")
echo "== package: $deb"
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"

fail() { echo "deb-test: $*" >&2; exit 1; }
# The unit's exposure figure from systemd-analyze --user security (10 is no sandbox at all).
MAX_EXPOSURE=1.8
control=$(dpkg-deb --field "$deb" Package Version Depends)
grep -q '^Package: tarvio-bridge$' <<<"$control" || fail "wrong package name"
grep -q '^Depends: .*libc6' <<<"$control" || fail "no library dependencies"
contents=$(dpkg-deb --contents "$deb" | awk '{print $NF}')
for path in ./usr/bin/tarvio-bridge ./usr/lib/systemd/user/tarvio-bridge.service \
  ./usr/share/man/man1/tarvio-bridge.1.gz ./usr/share/doc/tarvio-bridge/README.md.gz \
  ./usr/share/doc/tarvio-bridge/copyright ./usr/share/doc/tarvio-bridge/changelog.Debian.gz; do
  grep -qx "$path" <<<"$contents" || fail "$path missing from the package"
done

echo "== the packaged README names only what the package holds"
readme=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/doc/tarvio-bridge/README.md.gz | gzip -d)
if grep -nE '(^|[^[:alnum:]_./-])(scripts|tests|web|bench|build|packaging)/' <<<"$readme"; then
  fail "the packaged README names folders of the source tree (above)"
fi
for path in $(grep -oE '/usr/[[:alnum:]_./-]*[[:alnum:]_]' <<<"$readme" | sort -u); do
  grep -qx ".$path" <<<"$contents" || fail "the packaged README names $path, which the package does not hold"
done

echo "== lintian"
lintian --fail-on warning,error "$deb"

root="$work/root"
dpkg-deb -x "$deb" "$root"
unit="$root/usr/lib/systemd/user/tarvio-bridge.service"
grep -qx 'ExecStart=/usr/bin/tarvio-bridge --no-daemon' "$unit" || fail "the unit does not run the console mode"
if command -v systemd-analyze >/dev/null; then
  echo "== systemd-analyze verify"
  # The unit as installed, with its binary where the throw-away root has it; the user
  # manager's checks need a runtime folder of their own.
  install -d -m 0700 "$work/runtime" "$work/unit"
  sed "s#/usr/bin/tarvio-bridge#$root/usr/bin/tarvio-bridge#" "$unit" > "$work/unit/tarvio-bridge.service"
  XDG_RUNTIME_DIR="$work/runtime" systemd-analyze verify --user --man=no "$work/unit/tarvio-bridge.service"

  echo "== systemd-analyze --user security"
  # Offline: the unit file as installed, no running user manager needed.
  security=$(XDG_RUNTIME_DIR="$work/runtime" systemd-analyze --user security --offline=true --no-pager "$unit")
  echo "$security"
  exposure=$(sed -n 's/.*Overall exposure level for tarvio-bridge.service: \([0-9.]*\).*/\1/p' <<<"$security")
  [ -n "$exposure" ] || fail "systemd-analyze printed no exposure figure"
  echo "exposure $exposure (at most $MAX_EXPOSURE)"
  awk -v e="$exposure" -v m="$MAX_EXPOSURE" 'BEGIN { exit !(e <= m) }' ||
    fail "the unit's exposure rose to $exposure (it was $MAX_EXPOSURE): a sandbox setting was lost"
else
  echo "== systemd-analyze not available here: the unit file is not verified"
fi

echo "== the unpacked binary runs"
/usr/bin/python3 tests/package/installed_bridge_answers.py "$root/usr/bin/tarvio-bridge"

echo "== the unit runs the bridge under a user manager"
/usr/bin/python3 tests/package/unit_in_user_session.py "$unit" "$root/usr/bin/tarvio-bridge"
echo "== package checks passed"
