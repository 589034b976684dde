#!/usr/bin/env bash
# Prepares Windows files for shipping, in place: signs each one with
# osslsigncode (Authenticode, SHA-256) when a certificate is given and checks
# the signature, then sets the PE checksum of each program (an MSI has none).
#
#   bash tools/sign.sh FILE...
#   bash tools/sign.sh --checksum FILE    prints "STORED COMPUTED" in hex
#
# The certificate comes from the environment (tools/release.sh sets it from
# its options):
#   MEMOTAK_SIGN_CERT       the certificate (chain), PEM or DER
#   MEMOTAK_SIGN_KEY        its private key, PEM or DER
#   MEMOTAK_SIGN_PASS_FILE  optional: a file holding the key's password
#   MEMOTAK_SIGN_TIMESTAMP  optional: an RFC 3161 time-stamp server's URL
# Without MEMOTAK_SIGN_CERT nothing is signed; without a time stamp it warns.
# Exit code 1 when a file cannot be signed or its signature does not verify.
set -euo pipefail

die() { printf 'sign.sh: %s\n' "$*" >&2; exit 1; }

# pe_header_offset FILE: where the PE header starts, or nothing for a file
# that is not a PE program.
pe_header_offset() {
    [[ $(head -c 2 "$1") == MZ ]] || return 0
    local offset
    offset=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
    [[ $(od -An -c -j"$offset" -N4 "$1" | tr -d ' ') == 'PE\0\0' ]] && echo "$offset"
}

# checksum_field FILE: the offset of the optional header's CheckSum (the
# same place in PE32 and PE32+).
checksum_field() {
    local header
    header=$(pe_header_offset "$1")
    [[ -n $header ]] || die "$1 is not a PE program"
    echo $((header + 4 + 20 + 64))
}

# pe_checksum FILE: the checksum Windows computes: the file's 16-bit words
# summed with end-around carry, the CheckSum field counted as zero, plus the
# file's length.
pe_checksum() {
    local field size
    field=$(checksum_field "$1")
    size=$(stat -c %s "$1")
    od -An -v -tu2 -w2 "$1" | awk -v skip=$((field / 2)) -v size="$size" '
        NR - 1 != skip && NR - 1 != skip + 1 { s += $1; s = s % 65536 + int(s / 65536) }
        END { s = s % 65536 + int(s / 65536); printf "%08x\n", s + size }'
}

stored_checksum() {
    od -An -tx4 -j"$(checksum_field "$1")" -N4 "$1" | tr -d ' '
}

set_checksum() {
    local sum field bytes
    field=$(checksum_field "$1")
    sum=$(pe_checksum "$1")
    # Little-endian bytes of the sum.
    bytes=$(sed -E 's/(..)(..)(..)(..)/\\x\4\\x\3\\x\2\\x\1/' <<<"$sum")
    printf "$bytes" | dd of="$1" bs=1 seek="$field" conv=notrunc status=none
}

sign_one() {
    local file=$1 signed=$1.signing args=()
    args=(sign -h sha256 -n Memotak -certs "$MEMOTAK_SIGN_CERT" -key "$MEMOTAK_SIGN_KEY")
    [[ -n ${MEMOTAK_SIGN_PASS_FILE:-} ]] && args+=(-readpass "$MEMOTAK_SIGN_PASS_FILE")
    [[ -n ${MEMOTAK_SIGN_TIMESTAMP:-} ]] && args+=(-ts "$MEMOTAK_SIGN_TIMESTAMP")
    rm -f "$signed"
    osslsigncode "${args[@]}" -in "$file" -out "$signed" >"$signed.log" 2>&1 ||
        { cat "$signed.log" >&2; rm -f "$signed" "$signed.log"; die "cannot sign $file"; }
    mv "$signed" "$file"
    rm -f "$signed.log"
}

verify_one() {
    local file=$1 log=$1.verify.log
    if ! osslsigncode verify -CAfile "$MEMOTAK_SIGN_CERT" -in "$file" >"$log" 2>&1; then
        cat "$log" >&2
        rm -f "$log"
        die "the signature of $file does not verify"
    fi
    rm -f "$log"
}

if [[ ${1:-} == --checksum ]]; then
    [[ -n ${2:-} ]] || die "usage: sign.sh --checksum FILE"
    # Each in its own assignment: a failure inside $(...) ends the script here,
    # not just the subshell, so a file that is no program never prints a pair.
    stored=$(stored_checksum "$2")
    computed=$(pe_checksum "$2")
    echo "$stored $computed"
    exit 0
fi
(($#)) || die "usage: sign.sh FILE..."
if [[ -n ${MEMOTAK_SIGN_CERT:-} ]]; then
    [[ -f $MEMOTAK_SIGN_CERT ]] || die "no certificate $MEMOTAK_SIGN_CERT"
    [[ -f ${MEMOTAK_SIGN_KEY:-} ]] || die "MEMOTAK_SIGN_CERT is given, but no key (MEMOTAK_SIGN_KEY)"
    command -v osslsigncode >/dev/null || die "osslsigncode is not installed"
    if [[ -z ${MEMOTAK_SIGN_TIMESTAMP:-} ]]; then
        printf 'sign.sh: warning: signing without a time stamp (MEMOTAK_SIGN_TIMESTAMP): the signatures stop verifying when the certificate expires\n' >&2
    fi
fi
for file in "$@"; do
    [[ -f $file ]] || die "no $file"
    if [[ -n ${MEMOTAK_SIGN_CERT:-} ]]; then
        sign_one "$file"
        verify_one "$file"
    fi
    # Last: the checksum covers the signature too (which leaves the field out).
    if [[ -n $(pe_header_offset "$file") ]]; then set_checksum "$file"; fi
done
