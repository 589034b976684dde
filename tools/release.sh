#!/usr/bin/env bash
# Builds the release from the cross build and the native build, and puts it
# into build/dist/ with its SHA256SUMS:
#   Memotak-VERSION-win32.exe          the Windows installer (CPack, NSIS)
#   Memotak-VERSION-win32.msi          the same for group policy and management
#                                      tools (wixl, cmake/packaging/msi/)
#   memotak-server_VERSION-1_amd64.deb the message server's Debian package
#                                      (CPack, DEB), checked with lintian
#   policy/Memotak.admx, policy/en-US/Memotak.adml
#                                      the administrative template for
#                                      Group Policy (cmake/packaging/policy/)
#
#   bash tools/release.sh [--build N] [--cert FILE --key FILE [--pass-file FILE] [--timestamp URL]]
#
# The version is project()'s in CMakeLists.txt with a build number as its
# fourth part (1.0.0.412), so that each build orders after the one before:
# --build N (or MEMOTAK_BUILD_NUMBER), else the number of commits of the
# checked-out tree (git rev-list --count HEAD).
#
# With a code-signing certificate and its key (the options, or
# MEMOTAK_SIGN_CERT, MEMOTAK_SIGN_KEY, MEMOTAK_SIGN_PASS_FILE and
# MEMOTAK_SIGN_TIMESTAMP), Memotak.exe, Uninstall.exe, the MSI's custom-action
# DLL, the installer and the MSI are signed with osslsigncode, and every
# signature is checked, and SHA256SUMS gets a detached CMS signature,
# SHA256SUMS.p7s; without one nothing is signed. Either way every shipped
# program gets its PE checksum (tools/sign.sh). Signing without a time
# stamp is warned about: such signatures stop verifying when the
# certificate expires.
#
# Runs tools/setup.sh first (packages, builds; incremental when done).
# Logs: build/logs/release-*.log and build/logs/lintian.log.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tools/testbed.sh
source "$here/testbed.sh"
cd "$TB_ROOT"
mkdir -p "$TB_LOGDIR"

while (($#)); do
    case $1 in
    --cert) export MEMOTAK_SIGN_CERT=$(realpath "${2:?--cert FILE}") ;;
    --key) export MEMOTAK_SIGN_KEY=$(realpath "${2:?--key FILE}") ;;
    --pass-file) export MEMOTAK_SIGN_PASS_FILE=$(realpath "${2:?--pass-file FILE}") ;;
    --timestamp) export MEMOTAK_SIGN_TIMESTAMP=${2:?--timestamp URL} ;;
    --build) MEMOTAK_BUILD_NUMBER=${2:?--build N} ;;
    *) tb_die "unknown option '$1' ([--build N] --cert FILE --key FILE [--pass-file FILE] [--timestamp URL])" ;;
    esac
    shift 2
done
if [[ -n ${MEMOTAK_SIGN_CERT:-} ]]; then
    [[ -n ${MEMOTAK_SIGN_KEY:-} ]] || tb_die "a certificate needs its key (--key or MEMOTAK_SIGN_KEY)"
    tb_say "release: signing with $MEMOTAK_SIGN_CERT"
    [[ -n ${MEMOTAK_SIGN_TIMESTAMP:-} ]] ||
        tb_warn "release: signing without a time stamp (--timestamp URL): the signatures stop verifying when the certificate expires"
fi
build=${MEMOTAK_BUILD_NUMBER:-}
[[ -z $build || $build =~ ^[0-9]+$ ]] || tb_die "--build takes a number, not '$build'"

if [[ ${MEMOTAK_RELEASE_SKIP_SETUP:-0} != 1 ]]; then
    bash "$here/setup.sh"
fi

# Both trees carry the build number (empty: the number of commits).
for tree in native win32; do
    log=$TB_LOGDIR/release-$tree-build.log
    { cmake -D "MEMOTAK_BUILD_NUMBER=$build" "$TB_BUILD/$tree" && cmake --build "$TB_BUILD/$tree" -j "$(nproc)"; } \
        >"$log" 2>&1 </dev/null || { tail -n 40 "$log" >&2; tb_die "the $tree build failed; see $log"; }
done

DIST=$TB_BUILD/dist
STAGE=$TB_BUILD/release
rm -rf "$DIST" "$STAGE"
mkdir -p "$DIST" "$STAGE"

# cpack_one NAME BUILD-DIR: the package of BUILD-DIR into $STAGE/NAME.
cpack_one() {
    local name=$1 dir=$2 log=$TB_LOGDIR/release-$1.log
    tb_say "release: $name package"
    if ! cpack --config "$dir/CPackConfig.cmake" -B "$STAGE/$name" >"$log" 2>&1 </dev/null; then
        tail -n 40 "$log" >&2
        tb_die "cpack failed for $name; see $log"
    fi
}
cpack_one windows "$TB_BUILD/win32"
cpack_one server "$TB_BUILD/native"

installer=$(find "$STAGE/windows" -maxdepth 1 -name 'Memotak-*-win32.exe')
deb=$(find "$STAGE/server" -maxdepth 1 -name 'memotak-server_*.deb')
[[ -f $installer && -f $deb ]] || tb_die "cpack made no installer or no package (see $TB_LOGDIR/release-*.log)"
tb_say "release: signing and checksums"
bash "$here/sign.sh" "$installer" 2>"$TB_LOGDIR/release-sign.log" || { cat "$TB_LOGDIR/release-sign.log" >&2; tb_die "signing failed"; }
cp "$installer" "$deb" "$DIST/"

# The MSI: from the program CPack staged (signed and checksummed by then),
# with the custom-action DLL and the icon, in a folder of its own (wixl takes
# file names relative to where it runs).
tb_say "release: MSI (wixl)"
version=$(sed -nE 's/^set\(CPACK_PACKAGE_VERSION "([^"]*)"\)$/\1/p' "$TB_BUILD/win32/CPackConfig.cmake")
[[ -n $version ]] || tb_die "no CPACK_PACKAGE_VERSION in $TB_BUILD/win32/CPackConfig.cmake"
msi_stage=$STAGE/msi
mkdir -p "$msi_stage"
staged_exe=$(find "$STAGE/windows/_CPack_Packages" -path '*/NSIS/*' -name Memotak.exe | head -n 1)
[[ -f $staged_exe ]] || tb_die "cpack staged no Memotak.exe"
cp "$staged_exe" "$TB_BUILD/win32/MemotakSetup.dll" "$TB_BUILD/win32/generated/icon128.ico" "$msi_stage/"
bash "$here/sign.sh" "$msi_stage/MemotakSetup.dll" 2>>"$TB_LOGDIR/release-sign.log" ||
    { cat "$TB_LOGDIR/release-sign.log" >&2; tb_die "signing failed"; }
msi=$DIST/Memotak-$version-win32.msi
bash "$here/msi.sh" "$version" "$msi_stage" "$msi" >"$TB_LOGDIR/release-msi.log" 2>&1 ||
    { cat "$TB_LOGDIR/release-msi.log" >&2; tb_die "the MSI was not built"; }
# Its tables, as Windows Installer reads them.
for table in File Shortcut CustomAction Upgrade; do
    msiinfo export "$msi" "$table" >>"$TB_LOGDIR/release-msi.log" 2>&1 || tb_die "msiinfo cannot read the MSI's $table table"
done
grep -q "Memotak.exe" "$TB_LOGDIR/release-msi.log" || tb_die "the MSI has no Memotak.exe"
bash "$here/sign.sh" "$msi" 2>>"$TB_LOGDIR/release-sign.log" || { cat "$TB_LOGDIR/release-sign.log" >&2; tb_die "signing failed"; }

# lintian: errors and hardening tags (the distribution's build flags missing
# from the binary) fail the release; warnings are listed.
tb_say "release: lintian"
lintian --info --display-level '>=info' "$DIST/$(basename "$deb")" >"$TB_LOGDIR/lintian.log" 2>&1 || true
if grep -q '^E: ' "$TB_LOGDIR/lintian.log"; then
    cat "$TB_LOGDIR/lintian.log" >&2
    tb_die "lintian found errors in $(basename "$deb")"
fi
if grep -E '^[EWI]: .* hardening-' "$TB_LOGDIR/lintian.log" >&2; then
    tb_die "lintian: $(basename "$deb") lacks hardening"
fi
if grep -q '^W: ' "$TB_LOGDIR/lintian.log"; then
    tb_say "release: lintian warnings:"
    grep '^W: ' "$TB_LOGDIR/lintian.log" | sed 's/^/    /'
else
    tb_say "release: lintian: no errors, no warnings"
fi

mkdir -p "$DIST/policy/en-US"
cp "$TB_ROOT/cmake/packaging/policy/Memotak.admx" "$DIST/policy/"
cp "$TB_ROOT/cmake/packaging/policy/en-US/Memotak.adml" "$DIST/policy/en-US/"
(cd "$DIST" && sha256sum -- *.exe *.msi *.deb policy/Memotak.admx policy/en-US/Memotak.adml >SHA256SUMS)
sums=(SHA256SUMS)
if [[ -n ${MEMOTAK_SIGN_CERT:-} ]]; then
    # A detached signature of the list (CMS, PEM), checked as a user checks it.
    pass=()
    [[ -n ${MEMOTAK_SIGN_PASS_FILE:-} ]] && pass=(-passin "file:$MEMOTAK_SIGN_PASS_FILE")
    openssl cms -sign -binary -in "$DIST/SHA256SUMS" -signer "$MEMOTAK_SIGN_CERT" -inkey "$MEMOTAK_SIGN_KEY" "${pass[@]}" \
        -outform PEM -out "$DIST/SHA256SUMS.p7s" 2>>"$TB_LOGDIR/release-sign.log" || tb_die "SHA256SUMS could not be signed"
    openssl cms -verify -binary -content "$DIST/SHA256SUMS" -in "$DIST/SHA256SUMS.p7s" -inform PEM \
        -CAfile "$MEMOTAK_SIGN_CERT" -purpose any -out /dev/null 2>>"$TB_LOGDIR/release-sign.log" ||
        tb_die "the signature of SHA256SUMS does not verify"
    sums+=(SHA256SUMS.p7s)
fi
tb_say "release: build/dist/ (version $version):"
(cd "$DIST" && stat -c '    %n  %s bytes' -- *.exe *.msi *.deb policy/Memotak.admx policy/en-US/Memotak.adml "${sums[@]}")
