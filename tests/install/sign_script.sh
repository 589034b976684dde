#!/usr/bin/env bash
# tools/sign.sh as the release runs it, on a copy of a small Windows program
# (argument 1), with a throw-away code-signing certificate:
#   - without a certificate: nothing signed, the PE checksum set, no warning;
#   - with one and no time stamp: signed, the signature verifies, the
#     checksum covers it, and a warning says that no time stamp was given;
#   - with a time-stamp server that cannot be reached: exit code 1, the
#     reason, and the file left as it was (never half signed).
#
#   bash tests/install/sign_script.sh PROGRAM.exe
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
sign=$root/tools/sign.sh
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { printf '[sign_script] FAILED: %s\n' "$*"; exit 1; }
say() { printf '[sign_script] %s\n' "$*"; }

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Memotak sign test" \
    -addext extendedKeyUsage=codeSigning -addext keyUsage=digitalSignature \
    -keyout "$dir/key.pem" -out "$dir/cert.pem" >/dev/null 2>&1 || fail "no test certificate"
checksum_matches() {
    local stored computed
    read -r stored computed < <(bash "$sign" --checksum "$1")
    [[ -n $stored && $stored != 00000000 && $stored == "$computed" ]]
}

cp "$1" "$dir/plain.exe"
env -u MEMOTAK_SIGN_CERT -u MEMOTAK_SIGN_KEY bash "$sign" "$dir/plain.exe" 2>"$dir/plain.err" || fail "unsigned: exit $?"
[[ ! -s $dir/plain.err ]] || fail "unsigned: it said $(cat "$dir/plain.err")"
checksum_matches "$dir/plain.exe" || fail "unsigned: no PE checksum"
! osslsigncode verify -in "$dir/plain.exe" >/dev/null 2>&1 || fail "unsigned: the file is signed"
say "without a certificate: not signed, PE checksum set, nothing said"

cp "$1" "$dir/signed.exe"
MEMOTAK_SIGN_CERT=$dir/cert.pem MEMOTAK_SIGN_KEY=$dir/key.pem env -u MEMOTAK_SIGN_TIMESTAMP \
    bash "$sign" "$dir/signed.exe" 2>"$dir/signed.err" || fail "signing: exit $? ($(cat "$dir/signed.err"))"
grep -q 'warning: signing without a time stamp' "$dir/signed.err" || fail "no warning without a time stamp: $(cat "$dir/signed.err")"
osslsigncode verify -CAfile "$dir/cert.pem" -in "$dir/signed.exe" >"$dir/verify.out" 2>&1 || fail "the signature does not verify"
grep -Eqi 'digest algorithm *: *SHA256' "$dir/verify.out" || fail "not signed with SHA-256: $(grep -i digest "$dir/verify.out")"
checksum_matches "$dir/signed.exe" || fail "signed: the PE checksum does not cover the signature"
say "signed without a time stamp: verifies (SHA-256), checksum set, warned"

cp "$1" "$dir/stamped.exe"
cp "$dir/stamped.exe" "$dir/before.exe"
status=0
MEMOTAK_SIGN_CERT=$dir/cert.pem MEMOTAK_SIGN_KEY=$dir/key.pem MEMOTAK_SIGN_TIMESTAMP=http://127.0.0.1:1/ \
    bash "$sign" "$dir/stamped.exe" 2>"$dir/stamped.err" || status=$?
((status == 1)) || fail "a time-stamp server that cannot be reached: exit $status, not 1"
grep -q 'cannot sign' "$dir/stamped.err" || fail "no reason given: $(cat "$dir/stamped.err")"
cmp -s "$dir/before.exe" "$dir/stamped.exe" || fail "the file was changed though it could not be signed"
say "a time-stamp server that cannot be reached: exit 1, the reason, the file as it was"
say "passed"
