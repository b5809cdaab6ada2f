#!/usr/bin/env bash
# Signs Windows programs in place with Authenticode (osslsigncode), SHA-256:
#   scripts/windows/sign.sh FILE...
# The certificate comes from the environment (scripts/build-windows.sh documents it):
#   TARVIO_SIGN_PFX            PKCS#12 file (.pfx/.p12) with the code-signing certificate and its key
#   TARVIO_SIGN_PASSWORD       its password (optional; handed over through a pipe, never argv)
#   TARVIO_SIGN_TIMESTAMP_URL  an RFC 3161 time-stamp server (optional; without it the
#                              signature is valid only while the certificate is)
set -euo pipefail
: "${TARVIO_SIGN_PFX:?TARVIO_SIGN_PFX names no certificate}"
[ -f "$TARVIO_SIGN_PFX" ] || { echo "sign: no certificate file $TARVIO_SIGN_PFX" >&2; exit 1; }
for file in "$@"; do
  out=$(mktemp "$file.signing.XXXXXX")
  args=(sign -pkcs12 "$TARVIO_SIGN_PFX" -h sha256 -n "Tarvio Bridge" -i "https://tarvio.com/")
  [ -n "${TARVIO_SIGN_TIMESTAMP_URL:-}" ] && args+=(-ts "$TARVIO_SIGN_TIMESTAMP_URL")
  # A file signed by an earlier run (the build did not relink it) is signed afresh.
  src=$file
  if osslsigncode remove-signature -in "$file" -out "$out.unsigned" >/dev/null 2>&1; then
    src=$out.unsigned
  fi
  rm -f "$out"
  if ! osslsigncode "${args[@]}" -readpass <(printf '%s' "${TARVIO_SIGN_PASSWORD:-}") -in "$src" -out "$out" \
      >"$out.log" 2>&1; then
    cat "$out.log" >&2
    rm -f "$out" "$out.log" "$out.unsigned"
    echo "sign: signing $file failed" >&2
    exit 1
  fi
  mv "$out" "$file"
  rm -f "$out.log" "$out.unsigned"
  echo "signed $(basename "$file")"
done
