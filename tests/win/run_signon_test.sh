#!/usr/bin/env bash
# Runs the sign-on test program (signon_test.exe) with a Kerberos realm of
# its own on loopback (tools/krb5_realm.sh): the local user's principal with
# a ticket in a file cache, and the service principal memotak/localhost in
# a keytab for the test's server. Wine's Kerberos reads KRB5_CONFIG and
# KRB5CCNAME from the environment the program starts with, so they are set
# here; MEMOTAK_TEST_KEYTAB and MEMOTAK_TEST_CCACHE tell the program where
# the keytab and the cache are.
#
#   bash tests/win/run_signon_test.sh SIGNON_TEST_EXE [GTEST ARGUMENTS...]
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=tools/krb5_realm.sh
source "$root/tools/krb5_realm.sh"
exe=$1
shift
dir=$(mktemp -d /tmp/memotak-signon-test-XXXXXX)
finish() {
    kr_stop
    rm -rf "$dir"
}
trap finish EXIT
user=${USER:-$(id -un)}
kr_start "$dir/realm" || { echo "run_signon_test: no realm" >&2; exit 1; }
kr_add_user "$user" "pw-$user" &&
    kr_add_service memotak/localhost "$dir/memotak.keytab" &&
    kr_kinit "$user" "pw-$user" "$dir/ccache" || { cat "$dir/realm/"*.log >&2; exit 1; }
export KRB5CCNAME=FILE:$dir/ccache MEMOTAK_TEST_KEYTAB=$dir/memotak.keytab MEMOTAK_TEST_CCACHE=$dir/ccache
wine "$exe" "$@"
