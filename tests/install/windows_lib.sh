# shellcheck shell=bash
# Helpers of the Windows installer tests (windows_installer.sh, windows_msi.sh):
# a new 32-bit Wine prefix of their own with its own wineserver on the test
# bed's display, the registry as stored, shortcuts, a file held in use, and a
# restart of the prefix. Sourced after tests/e2e/lib.sh and e2e_begin.

DIST=${MEMOTAK_DIST:-$TB_BUILD/dist}
VERSION=${MEMOTAK_VERSION:?MEMOTAK_VERSION unset (set by ctest)}
REG_BYTES=${MEMOTAK_REG_BYTES:?MEMOTAK_REG_BYTES unset (set by ctest)}
HOLD_FILE=${MEMOTAK_HOLD_FILE:?MEMOTAK_HOLD_FILE unset (set by ctest)}

PREFIX=$E2E_DIR/prefix
drive_c=$PREFIX/drive_c
program_dir="$drive_c/Program Files/Memotak"
program_dir_win='C:\Program Files\Memotak'
settings_key='HKLM\Software\Tarvenix\Memotak'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Memotak'
user_key='HKCU\Software\Tarvenix\Memotak'
session_key='HKLM\System\CurrentControlSet\Control\Session Manager'

# make_prefix: the prefix, made anew, with a per-user setting that no
# uninstallation may touch.
make_prefix() {
    export WINEPREFIX=$PREFIX WINEARCH=win32
    TB_PREFIX=$PREFIX # what tb_wineserver_stop looks after
    rm -rf "$PREFIX"
    mkdir -p "$PREFIX"
    e2e_log "making the prefix $PREFIX"
    wineserver -p >"$E2E_DIR/wineserver.log" 2>&1 </dev/null || e2e_fail "wineserver did not start"
    TB_STACK+=(wineserver)
    {
        wineboot -i &&
            wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f &&
            wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f &&
            wine reg add "$user_key" /v Sample /t REG_SZ /d kept /f
    } >>"$E2E_DIR/wineserver.log" 2>&1 </dev/null || e2e_fail "the prefix was not made (see $E2E_DIR/wineserver.log)"
}

# run_windows NAME COMMAND...: COMMAND under Wine, its output in
# $E2E_DIR/NAME.out; STATUS is its exit code.
STATUS=0
run_windows() {
    local name=$1
    shift
    STATUS=0
    wine "$@" >"$E2E_DIR/$name.out" 2>&1 </dev/null || STATUS=$?
}
# expect_status WANT WHAT: fails unless the last run_windows ended with WANT
# (as Wine hands it on: modulo 256, so 3010 arrives as 194).
expect_status() {
    ((STATUS == $1 % 256)) || e2e_fail "$2 ended with $STATUS, not $1 (see $E2E_DIR)"
}

# reg_query KEY [ARGS]: `wine reg query` into $E2E_DIR/query.txt (a file,
# not a pipe: Wine's helpers would hold a pipe open).
reg_query() {
    wine reg query "$@" >"$E2E_DIR/query.txt" 2>&1 </dev/null
}
query_has() { tr -d '\r' <"$E2E_DIR/query.txt" | grep -Eq "$1"; }

# stored_settings FILE: the two values of the settings key as they are
# stored, "NAME TYPE SIZE HEX" each (reg_bytes.exe; `wine reg query`,
# `wine reg export` and system.reg all show a REG_SZ the same with or
# without its NUL).
stored_settings() {
    local name out
    : >"$1"
    for name in PortNumber ServerName; do
        out=$(wine "$REG_BYTES" HKLM 'Software\Tarvenix\Memotak' "$name" 2>/dev/null </dev/null | tr -d '\r') ||
            out="missing"
        echo "$name $out" >>"$1"
    done
}
# expected_settings NAME PORT FILE: what stored_settings finds for them:
# REG_SZ (1) kept as UTF-16, the name's characters and no NUL after them;
# REG_NONE (0), the port's four bytes, least significant first.
hex_of() { od -An -v -tx1 | tr -d ' \n'; }
expected_settings() {
    local name_hex port_hex
    name_hex=$(printf '%s' "$1" | iconv -t UTF-16LE | hex_of)
    port_hex=$(printf '%08x' "$2" | sed -E 's/(..)(..)(..)(..)/\4\3\2\1/')
    printf 'PortNumber 0 4 %s\nServerName 1 %d %s\n' "$port_hex" $((${#1} * 2)) "$name_hex" >"$3"
}
# check_settings NAME PORT WHEN: the settings key holds exactly them.
check_settings() {
    stored_settings "$E2E_DIR/settings.txt"
    expected_settings "$1" "$2" "$E2E_DIR/settings-expected.txt"
    cmp -s "$E2E_DIR/settings-expected.txt" "$E2E_DIR/settings.txt" ||
        e2e_fail "$3: the settings key holds $(paste -sd' ' "$E2E_DIR/settings.txt"), not $(paste -sd' ' "$E2E_DIR/settings-expected.txt")"
}

# check_encryption ENCRYPTION PIN WHEN: Encryption is a REG_DWORD of
# ENCRYPTION and ServerCertificate a REG_SZ of PIN (with its NUL).
check_encryption() {
    local want got
    want="4 4 $(printf '%08x' "$1" | sed -E 's/(..)(..)(..)(..)/\4\3\2\1/')"
    got=$(wine "$REG_BYTES" HKLM 'Software\Tarvenix\Memotak' Encryption 2>/dev/null </dev/null | tr -d '\r') || got=missing
    [[ $got == "$want" ]] || e2e_fail "$3: Encryption is '$got', not '$want'"
    want="1 $(((${#2} + 1) * 2)) $(printf '%s\0' "$2" | iconv -t UTF-16LE | hex_of)"
    got=$(wine "$REG_BYTES" HKLM 'Software\Tarvenix\Memotak' ServerCertificate 2>/dev/null </dev/null | tr -d '\r') || got=missing
    [[ $got == "$want" ]] || e2e_fail "$3: ServerCertificate is '$got', not '$want'"
}

# check_principal SPN WHAT: ServicePrincipal is REG_SZ SPN exactly (with
# its NUL, as Windows writes a string); "" when it must be missing.
check_principal() {
    local want got
    want="1 $(((${#1} + 1) * 2)) $(printf '%s\0' "$1" | iconv -t UTF-16LE | hex_of)"
    [[ -z $1 ]] && want=missing
    got=$(wine "$REG_BYTES" HKLM 'Software\Tarvenix\Memotak' ServicePrincipal 2>/dev/null </dev/null | tr -d '\r') || got=missing
    [[ $got == "$want" ]] || e2e_fail "$2: ServicePrincipal is '$got', not '$want'"
}

# shortcut NAME DIR-PATTERN: the .lnk file NAME.lnk under drive_c in a
# directory whose path matches DIR-PATTERN.
shortcut() {
    find "$drive_c" -iname "$1.lnk" -ipath "$2" 2>/dev/null | head -n 1
}
start_menu_link() { shortcut Memotak '*/Start Menu/Programs/Memotak.lnk'; }
startup_link() { shortcut Memotak '*/Start Menu/Programs/Startup/Memotak.lnk'; }
# link_points_at LINK WINDOWS-PATH
link_points_at() {
    local text
    text=$(strings -a "$1"; strings -a -el "$1")
    grep -qiF -- "$2" <<<"$text"
}

# hold WINDOWS-PATH: hold_file.exe keeps the file open without sharing it,
# as a running program holds its own file; release lets it go.
HOLD_PID=
hold() {
    rm -f "$drive_c/hold-ready"
    setsid wine "$HOLD_FILE" "$1" 'C:\hold-ready' >"$E2E_DIR/hold.out" 2>&1 </dev/null &
    HOLD_PID=$!
    tb_track "$HOLD_PID" "hold_file $1"
    tb_wait_until 20 test -f "$drive_c/hold-ready" || e2e_fail "hold_file.exe did not open $1 (see $E2E_DIR/hold.out)"
}
release() {
    rm -f "$drive_c/hold-ready"
    tb_wait_until 10 _released || e2e_fail "hold_file.exe did not end"
    HOLD_PID=
}
_released() { ! tb_alive "$HOLD_PID"; }

# pending_renames: the file operations queued for the next restart, one a
# line ("" for a deletion's target), from the Session Manager's value.
pending_renames() {
    reg_query "$session_key" /v PendingFileRenameOperations || true
    tr -d '\r' <"$E2E_DIR/query.txt" | sed -nE 's/^ +PendingFileRenameOperations +REG_MULTI_SZ +//p' | sed 's/\\0/\n/g'
}
# restart: Windows's restart for the prefix; the queued operations are done.
restart() {
    run_windows restart wineboot -r
    expect_status 0 "wineboot -r"
}

# check_shipped FILE: a shipped program carries its PE checksum (and an MSI
# none), and, when tools/test.sh signed the release (MEMOTAK_SIGN_CERT), a
# signature that verifies; osslsigncode's own reckoning of the checksum must
# agree too.
check_shipped() {
    local name stored computed
    name=$(basename "$1")
    if [[ $1 != *.msi ]]; then
        read -r stored computed < <(bash "$TB_ROOT/tools/sign.sh" --checksum "$1")
        [[ -n ${stored:-} && $stored != 00000000 && $stored == "$computed" ]] || e2e_fail "$name has the PE checksum $stored, not $computed"
    fi
    [[ -n ${MEMOTAK_SIGN_CERT:-} ]] || return 0
    osslsigncode verify -CAfile "$MEMOTAK_SIGN_CERT" -in "$1" >"$E2E_DIR/verify-$name.out" 2>&1 ||
        e2e_fail "the signature of $name does not verify (see $E2E_DIR/verify-$name.out)"
    if grep -qi 'invalid PE checksum' "$E2E_DIR/verify-$name.out"; then
        e2e_fail "osslsigncode finds $name's PE checksum wrong (see $E2E_DIR/verify-$name.out)"
    fi
}
