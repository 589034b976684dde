#!/usr/bin/env bash
# Builds the release: the Windows installer (CPack, NSIS) from the cross
# build and the message server's Debian package (CPack, DEB) from the native
# build, checks the package with lintian, and puts both into build/dist/
# with their SHA256SUMS.
#
#   bash tools/release.sh
#
# Runs tools/setup.sh first (packages, builds; incremental when done).
# Logs: build/logs/release-*.log and build/logs/lintian.log.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tools/testbed.sh
source "$here/testbed.sh"
cd "$TB_ROOT"
mkdir -p "$TB_LOGDIR"

if [[ ${MEMOTAK_RELEASE_SKIP_SETUP:-0} != 1 ]]; then
    bash "$here/setup.sh"
fi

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
cp "$installer" "$deb" "$DIST/"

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

(cd "$DIST" && sha256sum -- *.exe *.deb >SHA256SUMS)
tb_say "release: build/dist/:"
(cd "$DIST" && stat -c '    %n  %s bytes' -- *.exe *.deb SHA256SUMS)
