#!/usr/bin/env bash
# The MSI of build/dist/ (tools/release.sh) under Wine's msiexec, in a new
# 32-bit prefix of its own (build/install/msi/prefix), as a deployment tool
# runs it:
#   - refused (1603) before anything is made: a new installation without
#     SERVER=, and bad SERVER= and PORT= values;
#   - `msiexec /i ... /qn SERVER=... PORT=...` installs Memotak.exe (its PE
#     checksum, and its signature when the release was signed), the Start menu
#     and Startup entries, and the settings in the program's forms, checked
#     byte for byte with reg_bytes.exe; the program connects;
#   - a reinstallation with only PORT= changes the port and keeps the name;
#   - a newer version (the same sources, the patch number one up) replaces it
#     through the upgrade code, with Memotak.exe in use meanwhile: 3010, the
#     file in place after the restart, one installation, the settings kept;
#   - `msiexec /x ... /qn` removes the program, its entries and its settings,
#     and leaves HKCU alone.
# Runs in tools/test.sh's win32 test layer (ctest in build/win32).
E2E_DIR=${E2E_DIR:-$(cd "$(dirname "$0")/../.." && pwd)/build/install/msi}
source "$(dirname "$0")/../e2e/lib.sh"
source "$(dirname "$0")/../e2e/checks.sh"
e2e_begin
source "$(dirname "$0")/windows_lib.sh"

msi=$DIST/Memotak-$VERSION-win32.msi
[[ -f $msi ]] || e2e_fail "no MSI at $msi: run tools/release.sh (tools/test.sh does)"
make_prefix
check_shipped "$msi"
e2e_start_server
server_name=127.0.0.1
# msiexec FILE /i|/x [PROPERTY=VALUE...]: a silent msiexec run, its verbose
# log beside it.
runs=0
msiexec() {
    local file=$1 action=$2
    shift 2
    runs=$((runs + 1))
    run_windows "msiexec-$runs" msiexec "$action" "$(winepath -w "$file")" /qn /l*v "$(winepath -w "$E2E_DIR/msiexec-$runs.log")" "$@"
}
# Installed products named Memotak, "VERSION" each, from the uninstall entries.
installed_versions() {
    wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s >"$E2E_DIR/products.txt" 2>&1 </dev/null || true
    tr -d '\r' <"$E2E_DIR/products.txt" | awk '
        /^HKEY/ { name = ""; version = "" }
        $1 == "DisplayName" { name = $3 }
        $1 == "DisplayVersion" { version = $3 }
        name == "Memotak" && version != "" { print version; name = "" }'
}

# --- Refused before anything is made (1603, the reason in the log).
while IFS='|' read -r why args; do
    # shellcheck disable=SC2086 # the arguments are words of the table
    msiexec "$msi" /i $args
    expect_status 1603 "an installation with $why"
    # (A log in UTF-16 reads the same without its NULs.)
    tr -d '\0' <"$E2E_DIR/msiexec-$runs.log" | grep -q '^Memotak: ' ||
        e2e_fail "the log of the installation with $why gives no reason"
done <<EOF
no SERVER= (a new installation)|PORT=$E2E_PORT
a SERVER= of 256 characters|SERVER=$(printf 'n%.0s' {1..256}) PORT=$E2E_PORT
PORT=0|SERVER=$server_name PORT=0
PORT=65536|SERVER=$server_name PORT=65536
EOF
[[ ! -e $program_dir ]] || e2e_fail "a refused installation made $program_dir"
if reg_query "$settings_key"; then e2e_fail "a refused installation made $settings_key"; fi
[[ -z $(installed_versions) ]] || e2e_fail "a refused installation was registered"
e2e_log "refused with 1603, nothing made: no SERVER= on a new installation, bad SERVER= and PORT= values"

# --- The installation.
msiexec "$msi" /i "SERVER=$server_name" "PORT=$E2E_PORT"
expect_status 0 "msiexec /i SERVER=$server_name PORT=$E2E_PORT"
[[ -f $program_dir/Memotak.exe ]] || e2e_fail "no $program_dir/Memotak.exe"
check_shipped "$program_dir/Memotak.exe"
[[ ! -e $program_dir/Uninstall.exe ]] || e2e_fail "the MSI installed the NSIS uninstaller"
menu_link=$(start_menu_link)
[[ -n $menu_link && -n $(startup_link) ]] || e2e_fail "no Start menu or no Startup entry"
for link in "$menu_link" "$(startup_link)"; do
    link_points_at "$link" "$program_dir_win\\Memotak.exe" || e2e_fail "$link does not point at the program"
done
check_settings "$server_name" "$E2E_PORT" "the MSI installation"
[[ $(installed_versions) == "$VERSION" ]] || e2e_fail "installed: $(installed_versions | paste -sd' '), not $VERSION"
e2e_log "installed: Memotak.exe, both entries, settings $(paste -sd';' "$E2E_DIR/settings.txt")"

# The program, from its Start menu entry, connects with those settings.
setsid wine start /wait /unix "$menu_link" >"$E2E_DIR/memotak.out" 2>&1 </dev/null &
E2E_MEMOTAK_PID=$!
tb_track "$E2E_MEMOTAK_PID" "wine start Memotak.lnk"
e2e_wait_log "in - [STX]CONNECT[LF]$USER[LF]" 30 || e2e_fail "the installed program did not connect"
run_windows taskkill taskkill /IM Memotak.exe
e2e_wait_exit 15
e2e_log "the installed program connected"

# --- A reinstallation with a new port only.
new_port=$((E2E_PORT == 65535 ? 1024 : E2E_PORT + 1))
msiexec "$msi" /i "PORT=$new_port"
expect_status 0 "msiexec /i PORT=$new_port over the installation"
check_settings "$server_name" "$new_port" "the reinstallation with PORT=$new_port"
e2e_log "reinstalled with PORT=$new_port: the port changed, the name kept"

# --- A newer version replaces it (the upgrade code).
IFS=. read -r major minor patch <<<"$VERSION"
newer=$major.$minor.$((${patch:-0} + 1))
newer_msi=$E2E_DIR/Memotak-$newer-win32.msi
(cd "$TB_BUILD/release/msi" && wixl -a x86 -D "Version=$newer" -D ProgramExe=Memotak.exe -D SetupDll=MemotakSetup.dll \
    -D Icon=icon128.ico -o "$newer_msi" "$TB_ROOT/cmake/packaging/msi/Memotak.wxs") >"$E2E_DIR/wixl.out" 2>&1 ||
    e2e_fail "wixl could not build version $newer (see $E2E_DIR/wixl.out)"
# Memotak.exe in use meanwhile: Windows Installer replaces it at the restart
# and says so (3010), as the NSIS installer does.
cp "$program_dir/Memotak.exe" "$E2E_DIR/Memotak.exe.shipped"
printf 'an older program' >>"$program_dir/Memotak.exe"
hold "$program_dir_win\\Memotak.exe"
msiexec "$newer_msi" /i
expect_status 3010 "the upgrade to $newer with Memotak.exe in use"
release
restart
cmp -s "$E2E_DIR/Memotak.exe.shipped" "$program_dir/Memotak.exe" || e2e_fail "the restart did not put the new Memotak.exe in place"
[[ $(installed_versions) == "$newer" ]] || e2e_fail "after the upgrade: $(installed_versions | paste -sd' '), not only $newer"
[[ -f $program_dir/Memotak.exe && -n $(start_menu_link) && -n $(startup_link) ]] || e2e_fail "the upgrade lost a file or an entry"
check_settings "$server_name" "$new_port" "the upgrade to $newer"
e2e_log "upgraded to $newer over a Memotak.exe in use: 3010, the file in place after the restart, one installation, the settings kept"

# --- The removal.
msiexec "$newer_msi" /x
expect_status 0 "msiexec /x"
[[ ! -e $program_dir ]] || e2e_fail "msiexec /x left $program_dir"
[[ -z $(start_menu_link) && -z $(startup_link) ]] || e2e_fail "msiexec /x left a shortcut"
if reg_query "$settings_key"; then e2e_fail "msiexec /x left $settings_key"; fi
[[ -z $(installed_versions) ]] || e2e_fail "msiexec /x left the product registered"
reg_query "$user_key" /v Sample || e2e_fail "msiexec /x removed the per-user settings"
query_has '^ +Sample +REG_SZ +kept$' || e2e_fail "the per-user settings changed"
e2e_log "removed: program, entries and settings gone, $user_key kept"

# NOSTARTUP=1: no Startup entry.
msiexec "$msi" /i "SERVER=$server_name" "PORT=$E2E_PORT" NOSTARTUP=1
expect_status 0 "msiexec /i NOSTARTUP=1"
[[ -n $(start_menu_link) && -z $(startup_link) ]] || e2e_fail "NOSTARTUP=1: the Startup entry is there, or the Start menu entry missing"
msiexec "$msi" /x
expect_status 0 "msiexec /x after NOSTARTUP=1"
e2e_log "NOSTARTUP=1: no Startup entry"

tb_cleanup
rm -rf "$PREFIX"
e2e_pass
