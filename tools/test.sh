#!/usr/bin/env bash
# Runs every Memotak test, layer by layer:
#   setup         packages and the Wine prefix (tools/setup.sh)
#   native build  server, generator, native tests
#   native tests  ctest in build/native, but for the PostgreSQL layer
#   pg tests      ctest -L postgresql in build/native: the PostgreSQL store
#                 and the server on it, each test on a private cluster it
#                 starts and stops itself (skipped, and named below, where
#                 PostgreSQL 15 is not installed)
#   win32 build   Memotak.exe and the Windows tests (mingw-w64, i686)
#   release       the installer, the MSI and the package into build/dist/
#                 (tools/release.sh, lintian), signed with a throw-away
#                 certificate
#   deb install   the server's package installed, run and purged in a
#                 throw-away root, and again under a real systemd booted in
#                 a namespace of its own (tests/install/debian_package.sh;
#                 needs root)
#   win32 tests   ctest in build/win32 under Wine, on a private X server with
#                 trayer as the notification area (unit and end-to-end tests,
#                 and the installer of build/dist/ in a prefix of its own)
# A layer that cannot run because an earlier one failed is skipped. Prints a
# line per layer at the end, then every test that skipped itself (ctest
# counts those as passed), and exits non-zero when any layer failed.
#
#   bash tools/test.sh
#
# Logs: build/logs/ (native-tests.log, pg-tests.log, win32-tests.log, testbed/).
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tools/testbed.sh
source "$here/testbed.sh"
cd "$TB_ROOT" || exit 1
mkdir -p "$TB_LOGDIR"
JOBS=$(nproc)
# Guards against a hung run, well inside the 90 minutes a fresh machine gets.
NATIVE_LIMIT=${MEMOTAK_NATIVE_TEST_LIMIT:-15m}
WIN32_LIMIT=${MEMOTAK_WIN32_TEST_LIMIT:-60m}

LAYERS=()
RESULTS=()
started_all=$(tb_now)

# layer NAME RESULT DETAIL: records one line of the summary.
layer() {
    LAYERS+=("$1")
    RESULTS+=("$(printf '%-8s %s' "$2" "$3")")
    tb_say "$1: $2 $3"
}

# ctest_detail LOG: ctest's own one-line verdict, and its time.
ctest_detail() {
    local verdict total
    verdict=$(grep -E 'tests passed|No tests were found' "$1" | tail -n 1)
    total=$(grep -E 'Total Test time' "$1" | tail -n 1 | sed -E 's/.*= *//')
    echo "(${verdict:-no verdict}${total:+, $total})"
}

# ctest_skipped LOG: the tests ctest reports as skipped, one name a line.
# A skip counts as passed in ctest's verdict, so the summary names them.
ctest_skipped() {
    sed -nE 's/^[[:space:]]*[0-9]+ - (.*) \(Skipped\)[[:space:]]*$/\1/p' "$1"
}
SKIPPED=()

# run_ctest NAME LOG LIMIT ARGS...: ctest with its output on the terminal and
# in LOG; records the layer.
run_ctest() {
    local name=$1 log=$2 limit=$3 status
    shift 3
    # --foreground keeps ctest in our process group, so Ctrl+C reaches it.
    timeout --foreground --kill-after=30s "$limit" ctest "$@" 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
    mapfile -t -O "${#SKIPPED[@]}" SKIPPED < <(ctest_skipped "$log" | sed "s/^/$name: /")
    if ((status == 124 || status == 137)); then
        layer "$name" FAILED "(stopped after $limit)"
    elif ((status != 0)); then
        layer "$name" FAILED "$(ctest_detail "$log")"
    else
        layer "$name" ok "$(ctest_detail "$log")"
    fi
    return "$status"
}

# step NAME COMMAND...: one build layer.
step() {
    local name=$1 t
    shift
    t=$(tb_now)
    if "$@"; then
        layer "$name" ok "($(tb_since "$t"))"
    else
        layer "$name" FAILED "($(tb_since "$t"))"
        return 1
    fi
}

# ---------------------------------------------------------------- layers

setup_ok=0 native_ok=0 win32_ok=0
step setup bash "$here/setup.sh" packages prefix && setup_ok=1

if ((setup_ok)); then
    step "native build" bash "$here/setup.sh" native && native_ok=1
else
    layer "native build" skipped "(setup failed)"
fi

if ((native_ok)); then
    run_ctest "native tests" "$TB_LOGDIR/native-tests.log" "$NATIVE_LIMIT" \
        --test-dir "$TB_BUILD/native" --output-on-failure -j"$JOBS" -LE postgresql
    run_ctest "pg tests" "$TB_LOGDIR/pg-tests.log" "$NATIVE_LIMIT" \
        --test-dir "$TB_BUILD/native" --output-on-failure -j"$JOBS" -L postgresql
else
    layer "native tests" skipped "(no native build)"
    layer "pg tests" skipped "(no native build)"
fi

if ((setup_ok)); then
    step "win32 build" bash "$here/setup.sh" win32 && win32_ok=1
else
    layer "win32 build" skipped "(setup failed)"
fi

# The release is signed with a throw-away self-signed code-signing
# certificate, made anew each run, so that the installer tests check every
# signature (and that signed installers still install).
test_certificate() {
    local dir=$TB_BUILD/test-signing
    rm -rf "$dir"
    mkdir -p "$dir"
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Memotak test signing/O=Tarvenix" \
        -addext extendedKeyUsage=codeSigning -addext keyUsage=digitalSignature \
        -keyout "$dir/key.pem" -out "$dir/cert.pem" >"$TB_LOGDIR/test-signing.log" 2>&1 || return 1
    export MEMOTAK_SIGN_CERT=$dir/cert.pem MEMOTAK_SIGN_KEY=$dir/key.pem
}
release_ok=0
if ((native_ok && win32_ok)); then
    test_certificate || tb_warn "no throw-away certificate (see $TB_LOGDIR/test-signing.log): the release is not signed"
    step release env MEMOTAK_RELEASE_SKIP_SETUP=1 bash "$here/release.sh" && release_ok=1
else
    layer release skipped "(no native or no win32 build)"
fi

if ((release_ok)); then
    t=$(tb_now)
    if bash "$TB_ROOT/tests/install/debian_package.sh" 2>&1 | tee "$TB_LOGDIR/deb-install.log"; then
        if grep -q 'SKIPPED: needs root' "$TB_LOGDIR/deb-install.log"; then
            layer "deb install" ok "(not run: needs root; $(tb_since "$t"))"
        elif grep -q 'SKIPPED under systemd' "$TB_LOGDIR/deb-install.log"; then
            layer "deb install" ok "(not under systemd: it does not boot here; $(tb_since "$t"))"
        else
            layer "deb install" ok "($(tb_since "$t"))"
        fi
    else
        layer "deb install" FAILED "(see $TB_LOGDIR/deb-install.log)"
    fi
else
    layer "deb install" skipped "(no package)"
fi

if ((win32_ok)); then
    ((release_ok)) || tb_warn "no release: the installer test will find no installer"
    tb_export_env
    export MEMOTAK_SERVER=$TB_SERVER_EXE
    ((native_ok)) || tb_warn "no native build: the end-to-end tests will find no message server"
    TB_LOGDIR=$TB_LOGDIR/testbed
    trap tb_cleanup EXIT
    trap 'exit 130' INT TERM
    unset DISPLAY
    t=$(tb_now)
    if tb_start_x && tb_start_tray && tb_start_wine "$TB_KEEPALIVE_EXE"; then
        tb_say "test bed: $DISPLAY with trayer, wineserver and wine_keepalive ($(tb_since "$t"))"
        tb_say "env: DISPLAY=$DISPLAY WINEPREFIX=$WINEPREFIX WINEARCH=$WINEARCH WINEDEBUG=$WINEDEBUG" \
            "WINEDLLOVERRIDES=$WINEDLLOVERRIDES MEMOTAK_SERVER=$MEMOTAK_SERVER USER=$USER"
        run_ctest "win32 tests" "$TB_BUILD/logs/win32-tests.log" "$WIN32_LIMIT" \
            --test-dir "$TB_BUILD/win32" --output-on-failure -j4 --timeout 300
    else
        layer "win32 tests" FAILED "(the test bed did not start; see $TB_LOGDIR)"
    fi
    tb_cleanup
    TB_LOGDIR=$TB_BUILD/logs
else
    layer "win32 tests" skipped "(no win32 build)"
fi

# ---------------------------------------------------------------- summary

echo
tb_say "summary ($(tb_since "$started_all")):"
failed=0
for i in "${!LAYERS[@]}"; do
    printf '  %-13s %s\n' "${LAYERS[i]}" "${RESULTS[i]}"
    [[ ${RESULTS[i]} == FAILED* || ${RESULTS[i]} == skipped* ]] && failed=1
done
if ((${#SKIPPED[@]} > 0)); then
    printf '  %d test(s) skipped (counted as passed above):\n' "${#SKIPPED[@]}"
    printf '    %s\n' "${SKIPPED[@]}"
fi
exit "$failed"
