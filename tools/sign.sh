#!/usr/bin/env bash
# sign.sh KEY CERT PASSFILE IN OUT: a signed copy of IN at OUT, made with
# sbsign; IN itself is left as it is. PASSFILE names a file whose first line
# is KEY's passphrase, or is empty for a key without one. The decrypted key
# only ever passes through a pipe, never a file.
set -euo pipefail
key=$1 cert=$2 passfile=$3 in=$4 out=$5

if [ -n "$passfile" ]; then
  pass=(-passin "file:$passfile")
else
  pass=(-passin pass:)
fi
# Exit 2: the key cannot be read (encrypted, and no or the wrong passphrase):
# the caller names its own way to give one.
openssl pkey -in "$key" "${pass[@]}" -noout 2>/dev/null || {
  echo "sign.sh: cannot read the signing key $key (encrypted? set FWREPORT_SIGNING_PASSFILE)" >&2
  exit 2
}
# sbsign warns about the gap between .text and .data: no section covers it,
# so no signature covers it either, by the Authenticode rules.
sbsign --key <(openssl pkey -in "$key" "${pass[@]}") --cert "$cert" --output "$out.tmp" "$in" \
  2> >(grep -v -e "gap" -e "data remaining" -e "Signing Unsigned" -e "^    \." >&2)
sbverify --cert "$cert" "$out.tmp" >/dev/null 2>&1 || { echo "sign.sh: the signature does not verify" >&2; exit 1; }
mv "$out.tmp" "$out"
