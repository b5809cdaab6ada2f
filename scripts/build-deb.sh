#!/usr/bin/env bash
# Builds the Debian package from a staged tree: the stripped binary, the systemd user
# unit, the manual page, the README of the installed program (packaging/README.md), the
# copyright file and the changelog. Its Depends
# are the Debian packages of the libraries the binary links (dpkg-shlibdeps).
# Usage: scripts/build-deb.sh [binary] [output folder]   (defaults: build/default/tarvio-bridge, build/deb)
set -euo pipefail
cd "$(dirname "$0")/.."
binary=${1:-build/default/tarvio-bridge}
out=${2:-build/deb}
[ -x "$binary" ] || { echo "build-deb: no binary at $binary (build it first)" >&2; exit 1; }

version=$("$binary" --version | awk '{print $3}')
[ -n "$version" ] || { echo "build-deb: $binary --version printed no version" >&2; exit 1; }
debversion="$version-1"
arch=$(dpkg --print-architecture)

stage="$out/stage"
root="$stage/root"
rm -rf "$stage"
install -d "$root/DEBIAN" "$root/usr/bin" "$root/usr/lib/systemd/user" "$root/usr/share/man/man1" \
  "$root/usr/share/doc/tarvio-bridge" "$root/usr/share/lintian/overrides"
install -m 0755 "$binary" "$root/usr/bin/tarvio-bridge"
strip --remove-section=.comment --remove-section=.note --strip-unneeded "$root/usr/bin/tarvio-bridge"
install -m 0644 packaging/tarvio-bridge.service "$root/usr/lib/systemd/user/tarvio-bridge.service"
sed "s/@VERSION@/$version/" packaging/tarvio-bridge.1 | gzip -9n > "$root/usr/share/man/man1/tarvio-bridge.1.gz"
gzip -9n < packaging/README.md > "$root/usr/share/doc/tarvio-bridge/README.md.gz"
install -m 0644 packaging/deb/copyright "$root/usr/share/doc/tarvio-bridge/copyright"
sed "s/@VERSION@/$debversion/" packaging/deb/changelog | gzip -9n > "$root/usr/share/doc/tarvio-bridge/changelog.Debian.gz"
install -m 0644 packaging/deb/lintian-overrides "$root/usr/share/lintian/overrides/tarvio-bridge"
chmod 0644 "$root"/usr/share/man/man1/* "$root"/usr/share/doc/tarvio-bridge/*

# dpkg-shlibdeps reads a debian/control beside the tree it looks at.
install -d "$stage/debian"
printf 'Source: tarvio-bridge\n\nPackage: tarvio-bridge\nArchitecture: any\n' > "$stage/debian/control"
depends=$(cd "$stage" && dpkg-shlibdeps -O -e root/usr/bin/tarvio-bridge 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "build-deb: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
sed -e "s/@VERSION@/$debversion/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" -e "s/@DEPENDS@/$depends/" \
  packaging/deb/control.in > "$root/DEBIAN/control"
(cd "$root" && find usr -type f -print0 | sort -z | xargs -0 md5sum) > "$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"

deb="$out/tarvio-bridge_${debversion}_${arch}.deb"
dpkg-deb --root-owner-group --build "$root" "$deb" >/dev/null
echo "$deb"
