#!/usr/bin/env bash
# The Windows installer of build/dist/ (tools/release.sh) under Wine, in a
# new 32-bit prefix of its own (build/install/prefix), on the test bed's
# display and tray host:
#   - a silent installation with /SERVER= and /PORT= makes the program (the
#     stripped Memotak.exe with its version resource and manifest), the
#     Start menu and Startup entries, the uninstall entry and the settings
#     key, ServerName as REG_SZ without its NUL and PortNumber as 4 bytes of
#     REG_NONE, read with `wine reg query` and checked byte for byte with
#     reg_bytes.exe (RegQueryValueExW);
#   - the installed program, started from its Start menu entry, shows its
#     splash, connects to the message server and shows its tray icon (and
#     is then ended with taskkill /F: see below);
#   - an upgrade (the installer again, silently, without /SERVER and /PORT,
#     and /NOSTARTUP) keeps the settings and drops the Startup entry;
#   - the uninstaller removes the program, its entries and its key, and
#     leaves the per-user settings under HKCU alone.
# Runs in tools/test.sh's win32 test layer (ctest in build/win32).
E2E_DIR=${E2E_DIR:-$(cd "$(dirname "$0")/../.." && pwd)/build/install/windows}
source "$(dirname "$0")/../e2e/lib.sh"
source "$(dirname "$0")/../e2e/checks.sh"
e2e_begin

DIST=${MEMOTAK_DIST:-$TB_BUILD/dist}
VERSION=${MEMOTAK_VERSION:?MEMOTAK_VERSION unset (set by ctest)}
installer=$DIST/Memotak-$VERSION-win32.exe
[[ -f $installer ]] || e2e_fail "no installer at $installer: run tools/release.sh (tools/test.sh does)"

# --- A prefix of its own, with its own wineserver on the test bed's display.
PREFIX=$E2E_DIR/prefix
export WINEPREFIX=$PREFIX WINEARCH=win32
TB_PREFIX=$PREFIX   # what tb_wineserver_stop looks after
rm -rf "$PREFIX"
mkdir -p "$PREFIX"
e2e_log "making the prefix $PREFIX"
wineserver -p >"$E2E_DIR/wineserver.log" 2>&1 </dev/null || e2e_fail "wineserver did not start"
TB_STACK+=(wineserver)
{
    wineboot -i &&
        wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f &&
        wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f
} >>"$E2E_DIR/wineserver.log" 2>&1 </dev/null || e2e_fail "the prefix was not made (see $E2E_DIR/wineserver.log)"

drive_c=$PREFIX/drive_c
program_dir="$drive_c/Program Files/Memotak"
settings_key='HKLM\Software\Tarvenix\Memotak'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Memotak'
user_key='HKCU\Software\Tarvenix\Memotak'

# reg_query KEY [ARGS]: `wine reg query` into $E2E_DIR/query.txt (a file,
# not a pipe: Wine's helpers would hold a pipe open).
reg_query() {
    wine reg query "$@" >"$E2E_DIR/query.txt" 2>&1 </dev/null
}
# stored_settings FILE: the two values of the settings key as they are
# stored, "NAME TYPE SIZE HEX" each (reg_bytes.exe; `wine reg query`,
# `wine reg export` and system.reg all show a REG_SZ the same with or
# without its NUL).
REG_BYTES=${MEMOTAK_REG_BYTES:?MEMOTAK_REG_BYTES unset (set by ctest)}
stored_settings() {
    local name out
    : >"$1"
    for name in PortNumber ServerName; do
        out=$(wine "$REG_BYTES" HKLM 'Software\Tarvenix\Memotak' "$name" 2>/dev/null </dev/null | tr -d '\r') ||
            out="missing"
        echo "$name $out" >>"$1"
    done
}
# hex_of: the bytes of stdin in hex.
hex_of() { od -An -v -tx1 | tr -d ' \n'; }
# shortcut NAME DIR-PATTERN: the .lnk file NAME.lnk under drive_c in a
# directory whose path matches DIR-PATTERN.
shortcut() {
    find "$drive_c" -iname "$1.lnk" -ipath "$2" 2>/dev/null | head -n 1
}
start_menu_link() { shortcut Memotak '*/Start Menu/Programs/Memotak.lnk'; }
startup_link() { shortcut Memotak '*/Start Menu/Programs/Startup/Memotak.lnk'; }

# A per-user setting, which the uninstaller must leave.
wine reg add "$user_key" /v Sample /t REG_SZ /d kept /f >/dev/null 2>&1 </dev/null || e2e_fail "cannot write $user_key"

# --- The silent installation.
e2e_start_server
server_name=127.0.0.1
e2e_log "installing silently: /SERVER=$server_name /PORT=$E2E_PORT"
status=0
wine "$installer" /S "/SERVER=$server_name" "/PORT=$E2E_PORT" >"$E2E_DIR/install.out" 2>&1 </dev/null || status=$?
((status == 0)) || e2e_fail "the installer ended with $status"

# The program: stripped, with the version resource and the manifest.
[[ -f $program_dir/Memotak.exe ]] || e2e_fail "no $program_dir/Memotak.exe"
[[ -f $program_dir/Uninstall.exe ]] || e2e_fail "no $program_dir/Uninstall.exe"
file "$program_dir/Memotak.exe" | grep -q 'PE32 executable (GUI) Intel 80386 (stripped' ||
    e2e_fail "Memotak.exe is not a stripped 32-bit program: $(file -b "$program_dir/Memotak.exe")"
strings -el "$program_dir/Memotak.exe" >"$E2E_DIR/strings16.txt"
for pair in "ProductName Memotak" "ProductVersion $VERSION" "FileVersion $VERSION" \
    "FileDescription Memotak messaging client"; do
    grep -A1 -x "${pair%% *}" "$E2E_DIR/strings16.txt" | grep -qx "${pair#* }" ||
        e2e_fail "the version resource has no ${pair%% *} '${pair#* }'"
done
strings "$program_dir/Memotak.exe" >"$E2E_DIR/strings8.txt"
grep -q 'requestedExecutionLevel level="asInvoker"' "$E2E_DIR/strings8.txt" || e2e_fail "no asInvoker manifest"
grep -q '<dpiAware[^>]*>true</dpiAware>' "$E2E_DIR/strings8.txt" || e2e_fail "the manifest declares no DPI awareness"
grep -q '8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a' "$E2E_DIR/strings8.txt" || e2e_fail "the manifest lists no Windows 10"
e2e_log "files: Memotak.exe (stripped, version $VERSION, manifest) and Uninstall.exe"

# The shortcuts.
menu_link=$(start_menu_link)
[[ -n $menu_link ]] || e2e_fail "no Start menu entry"
[[ -n $(startup_link) ]] || e2e_fail "no Startup entry"
for link in "$menu_link" "$(startup_link)"; do
    strings -a "$link" | grep -qi 'Program Files\\Memotak\\Memotak.exe' || strings -a -el "$link" |
        grep -qi 'Program Files\\Memotak\\Memotak.exe' || e2e_fail "$link does not point at the program"
done
e2e_log "shortcuts: ${menu_link#"$drive_c"/} and $(startup_link | sed "s|^$drive_c/||")"

# The uninstall entry.
reg_query "$uninstall_key" || e2e_fail "no uninstall entry $uninstall_key"
for pattern in 'DisplayName +REG_SZ +Memotak$' "DisplayVersion +REG_SZ +$VERSION\$" \
    'Publisher +REG_SZ +Tarvenix$' 'UninstallString +REG_SZ +"C:\\Program Files\\Memotak\\Uninstall.exe"$' \
    'InstallLocation +REG_SZ +C:\\Program Files\\Memotak$'; do
    tr -d '\r' <"$E2E_DIR/query.txt" | grep -Eq "^ +$pattern" ||
        e2e_fail "the uninstall entry has no line like '$pattern' (see $E2E_DIR/query.txt)"
done
e2e_log "uninstall entry: $(tr -d '\r' <"$E2E_DIR/query.txt" | grep -c REG_) values"

# The settings key, in its exact stored forms.
reg_query "$settings_key" || e2e_fail "no settings key $settings_key"
tr -d '\r' <"$E2E_DIR/query.txt" | grep -Eq "^ +ServerName +REG_SZ +$server_name\$" || e2e_fail "ServerName is not REG_SZ $server_name"
tr -d '\r' <"$E2E_DIR/query.txt" | grep -Eq '^ +PortNumber +REG_NONE ' || e2e_fail "PortNumber is not REG_NONE"
stored_settings "$E2E_DIR/settings.txt"
# REG_SZ (1) is kept as UTF-16: the name's characters and no NUL after them;
# REG_NONE (0): the port's four bytes, least significant first.
name_hex=$(printf '%s' "$server_name" | iconv -t UTF-16LE | hex_of)
port_hex=$(printf '%08x' "$E2E_PORT" | sed -E 's/(..)(..)(..)(..)/\4\3\2\1/')
printf 'PortNumber 0 4 %s\nServerName 1 %d %s\n' "$port_hex" $((${#server_name} * 2)) "$name_hex" >"$E2E_DIR/settings-expected.txt"
cmp -s "$E2E_DIR/settings-expected.txt" "$E2E_DIR/settings.txt" ||
    e2e_fail "the settings key holds $(paste -sd' ' "$E2E_DIR/settings.txt"), not $(paste -sd' ' "$E2E_DIR/settings-expected.txt")"
e2e_log "settings: $(paste -sd';' "$E2E_DIR/settings.txt")"

# --- The installed program, from its Start menu entry.
e2e_log "starting Memotak from $(basename "$menu_link")"
setsid wine start /wait /unix "$menu_link" >"$E2E_DIR/memotak.out" 2>&1 </dev/null &
E2E_MEMOTAK_PID=$!
tb_track "$E2E_MEMOTAK_PID" "wine start Memotak.lnk"
e2e_wait_window '^Memotak by QZ$' 20 >/dev/null || e2e_fail "no splash picture"
e2e_wait_log "in - [STX]CONNECT[LF]$USER[LF]" 20 || e2e_fail "the installed program did not connect"
e2e_log "the installed program showed its splash and connected"
# The end: in this prefix the tray icon docks but its menu does not open
# on a right-click (it does in the test bed's prefix, tests/e2e), so the
# program is ended with taskkill /F. That leaves a dead icon in the tray
# host, which goes with this prefix's wineserver.
e2e_wait_tray_icon 10 || e2e_fail "no tray icon"
wine taskkill /F /IM Memotak.exe >"$E2E_DIR/taskkill.out" 2>&1 </dev/null || e2e_fail "taskkill did not end Memotak.exe"
e2e_wait_exit 10
e2e_log "the program was ended (taskkill /F)"

# --- An upgrade: the installer again, without the server's address.
status=0
wine "$installer" /S /NOSTARTUP >"$E2E_DIR/upgrade.out" 2>&1 </dev/null || status=$?
((status == 0)) || e2e_fail "the upgrade ended with $status"
stored_settings "$E2E_DIR/settings-upgraded.txt"
cmp -s "$E2E_DIR/settings.txt" "$E2E_DIR/settings-upgraded.txt" ||
    e2e_fail "the upgrade changed the settings to $(paste -sd' ' "$E2E_DIR/settings-upgraded.txt")"
[[ -f $program_dir/Memotak.exe && -n $(start_menu_link) ]] || e2e_fail "the upgrade lost the program or its Start menu entry"
[[ -z $(startup_link) ]] || e2e_fail "/NOSTARTUP left the Startup entry"
e2e_log "upgrade: settings kept byte for byte, Startup entry unticked"

# --- The uninstaller. It copies itself away and runs from there, so the
# first process ends at once: wait for its work.
status=0
wine "$program_dir/Uninstall.exe" /S >"$E2E_DIR/uninstall.out" 2>&1 </dev/null || status=$?
((status == 0)) || e2e_fail "the uninstaller ended with $status"
uninstalled() { [[ ! -e $program_dir && -z $(start_menu_link) ]] && ! reg_query "$uninstall_key"; }
tb_wait_until 30 uninstalled || e2e_fail "the uninstaller left the program, its Start menu entry or its uninstall entry"
[[ -z $(startup_link) ]] || e2e_fail "the uninstaller left the Startup entry"
if reg_query "$settings_key"; then e2e_fail "the uninstaller left $settings_key"; fi
reg_query "$user_key" /v Sample || e2e_fail "the uninstaller removed the per-user settings"
tr -d '\r' <"$E2E_DIR/query.txt" | grep -Eq '^ +Sample +REG_SZ +kept$' || e2e_fail "the per-user settings changed"
e2e_log "uninstalled: program, entries and key gone, $user_key kept"

tb_cleanup
rm -rf "$PREFIX"
e2e_pass
