#!/usr/bin/env bash
# Builds the Debian package from a built binary and checks it: its fields and contents,
# lintian (no warning or error left), the systemd user unit (systemd-analyze verify,
# where systemd is there), and that the binary unpacked into a throw-away root starts
# and answers get_version.
# Usage: scripts/deb-test.sh [binary]   (default build/default/tarvio-bridge)
# (Debian's own python3, which has python3-websockets, runs the client.)
set -euo pipefail
cd "$(dirname "$0")/.."
binary=${1:-build/default/tarvio-bridge}
scripts/apt-install.sh dpkg-dev lintian python3 python3-websockets

work=$(mktemp -d /tmp/tarvio-deb.XXXXXX)
trap 'rm -rf "$work"' EXIT
deb=$(scripts/build-deb.sh "$binary" "$work/out")
echo "== package: $deb"
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"

fail() { echo "deb-test: $*" >&2; exit 1; }
control=$(dpkg-deb --field "$deb" Package Version Depends)
grep -q '^Package: tarvio-bridge$' <<<"$control" || fail "wrong package name"
grep -q '^Depends: .*libc6' <<<"$control" || fail "no library dependencies"
contents=$(dpkg-deb --contents "$deb" | awk '{print $NF}')
for path in ./usr/bin/tarvio-bridge ./usr/lib/systemd/user/tarvio-bridge.service \
  ./usr/share/man/man1/tarvio-bridge.1.gz ./usr/share/doc/tarvio-bridge/README.md.gz \
  ./usr/share/doc/tarvio-bridge/copyright ./usr/share/doc/tarvio-bridge/changelog.Debian.gz; do
  grep -qx "$path" <<<"$contents" || fail "$path missing from the package"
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
else
  echo "== systemd-analyze not available here: the unit file is not verified"
fi

echo "== the unpacked binary runs"
/usr/bin/python3 tests/package/installed_bridge_answers.py "$root/usr/bin/tarvio-bridge"
echo "== package checks passed"
