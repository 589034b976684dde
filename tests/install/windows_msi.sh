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
#     and leaves HKCU alone;
#   - a running Memotak is closed (asked, not ended) by an upgrade and by
#     the removal; another build of the same version replaces the one
#     installed (one product), an older build of it is refused;
#   - TLS=1 and PIN= are stored as Encryption and ServerCertificate and kept;
#   - a stored name with a blank: an upgrade without SERVER= is refused;
#   - the NSIS installer's Memotak and the MSI's refuse each other (both
#     orders), the reason in the log;
#   - Group Policy: without SERVER=, installed when the policy names the
#     server or with SERVERBYPOLICY=1.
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
# The custom actions' DLL that the MSI carries, with its version resource.
setup_dll=$TB_BUILD/release/msi/MemotakSetup.dll
check_shipped "$setup_dll"
for pair in "FileDescription|Memotak Setup Actions" "ProductVersion|$VERSION" "FileVersion|$VERSION"; do
    strings -el "$setup_dll" | grep -A1 -x "${pair%%|*}" | grep -qx "${pair#*|}" ||
        e2e_fail "MemotakSetup.dll's version resource has no ${pair%%|*} '${pair#*|}'"
done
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

# log_says TEXT: the last msiexec run's log holds TEXT.
log_says() { tr -d '\0\r' <"$E2E_DIR/msiexec-$runs.log" | grep -qF -- "$1"; }
# build_msi VERSION OUT: the staged files of the release as an MSI of VERSION.
build_msi() {
    bash "$TB_ROOT/tools/msi.sh" "$1" "$TB_BUILD/release/msi" "$2" >"$E2E_DIR/wixl.out" 2>&1 ||
        e2e_fail "no MSI of version $1 (see $E2E_DIR/wixl.out)"
}
# start_memotak: the installed program from its Start menu entry, connected.
start_memotak() {
    local connects
    connects=$(e2e_count_log "in - [STX]CONNECT[LF]$USER[LF]")
    setsid wine start /wait /unix "$(start_menu_link)" >"$E2E_DIR/memotak.out" 2>&1 </dev/null &
    E2E_MEMOTAK_PID=$!
    tb_track "$E2E_MEMOTAK_PID" "wine start Memotak.lnk"
    connected_again() { (($(e2e_count_log "in - [STX]CONNECT[LF]$USER[LF]") > connects)); }
    tb_wait_until 30 connected_again || e2e_fail "the installed program did not connect"
}
# prefix_runs_memotak: a Memotak.exe of this test's prefix is running.
prefix_runs_memotak() {
    local pid
    for pid in $(pgrep -f 'Memotak\.exe' || true); do
        tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "WINEPREFIX=$PREFIX" && return 0
    done
    return 1
}
# closed_when_asked WHAT: the program started by start_memotak has ended,
# by itself (the installer asked it), not ended by force (exit code 1).
closed_when_asked() {
    e2e_wait_exit 15
    ((E2E_EXIT_CODE != 1)) || e2e_fail "$1: Memotak did not close when asked, it was ended"
    ! prefix_runs_memotak || e2e_fail "$1 left Memotak running"
}
pin=$(printf 'ab%.0s' {1..32})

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
TLS=2|SERVER=$server_name TLS=2
a PIN= of 63 digits|SERVER=$server_name PIN=${pin:1}
a PIN= with a letter past F|SERVER=$server_name PIN=${pin:1}g
an SPN= without a /|SERVER=$server_name SPN=memotak
EOF
for spn in $'memotak/chat\tname'; do
    msiexec "$msi" /i "SERVER=$server_name" "SPN=$spn"
    expect_status 1603 "an installation with SPN='$spn'"
    tr -d '\0' <"$E2E_DIR/msiexec-$runs.log" | grep -q "^Memotak: .*SPN= needs the server's Kerberos service principal" ||
        e2e_fail "the log of the installation with SPN='$spn' gives no reason"
done
[[ ! -e $program_dir ]] || e2e_fail "a refused installation made $program_dir"
if reg_query "$settings_key"; then e2e_fail "a refused installation made $settings_key"; fi
[[ -z $(installed_versions) ]] || e2e_fail "a refused installation was registered"
e2e_log "refused with 1603, nothing made: no SERVER= on a new installation, bad SERVER=, PORT=, TLS= and PIN= values"

# --- The installation.
msiexec "$msi" /i "SERVER=$server_name" "PORT=$E2E_PORT" TLS=1 "PIN=$(sed -E 's/(..)/\1:/g; s/:$//' <<<"$pin")" \
    "SPN=MEMOTAK/Chat.Example.com@EXAMPLE.COM"
expect_status 0 "msiexec /i SERVER=$server_name PORT=$E2E_PORT TLS=1 PIN=..."
check_encryption 1 "$(tr a-f A-F <<<"$pin")" "the MSI installation with TLS=1 and PIN="
check_principal "MEMOTAK/Chat.Example.com@EXAMPLE.COM" "the MSI installation with SPN="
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

# The program, from its Start menu entry, connects with those settings
# (plain: the test's server has no TLS, so the installed TLS=1 is put back
# to 0 for the run).
run_windows plain reg add "$settings_key" /v Encryption /t REG_DWORD /d 0 /f
start_memotak
e2e_log "the installed program connected"

# --- Another build of the same version (a new ProductCode) while the program
# runs: it replaces the one installed, and the program is closed first.
IFS=. read -r major minor patch build <<<"$VERSION"
rebuilt_msi=$E2E_DIR/Memotak-$VERSION-rebuilt-win32.msi
build_msi "$VERSION" "$rebuilt_msi"
msiexec "$rebuilt_msi" /i
expect_status 0 "another build of $VERSION over the installation, with Memotak running"
closed_when_asked "the MSI upgrade"
[[ $(installed_versions) == "$VERSION" ]] || e2e_fail "after another build of $VERSION: $(installed_versions | paste -sd' '), not one $VERSION"
[[ -f $program_dir/Memotak.exe && -n $(start_menu_link) ]] || e2e_fail "another build of $VERSION lost the program"
check_settings "$server_name" "$E2E_PORT" "another build of $VERSION"
msi=$rebuilt_msi
e2e_log "another build of $VERSION: one product; the running program was closed when asked"

# --- A reinstallation with a new port only.
new_port=$((E2E_PORT == 65535 ? 1024 : E2E_PORT + 1))
msiexec "$msi" /i "PORT=$new_port"
expect_status 0 "msiexec /i PORT=$new_port over the installation"
check_settings "$server_name" "$new_port" "the reinstallation with PORT=$new_port"
e2e_log "reinstalled with PORT=$new_port: the port changed, the name kept"
check_encryption 0 "$(tr a-f A-F <<<"$pin")" "the reinstallation without TLS= or PIN="
check_principal "MEMOTAK/Chat.Example.com@EXAMPLE.COM" "the reinstallation without SPN="

# --- A stored name the program cannot use: an upgrade without SERVER= is
# refused, one with it mends the name.
run_windows bad-name reg add "$settings_key" /v ServerName /t REG_SZ /d 'bad name' /f
msiexec "$msi" /i
expect_status 1603 "msiexec /i without SERVER= over the stored name 'bad name'"
log_says "the stored server name 'bad name' has a blank" || e2e_fail "the log does not say why the name was refused"
msiexec "$msi" /i "SERVER=$server_name"
expect_status 0 "msiexec /i SERVER=$server_name over 'bad name'"
check_settings "$server_name" "$new_port" "the reinstallation that mends the name"
e2e_log "a stored name with a blank: refused without SERVER= (1603), mended with it"

# --- A newer version replaces it (the upgrade code).
newer=$major.$minor.$((patch + 1)).$build
newer_msi=$E2E_DIR/Memotak-$newer-win32.msi
build_msi "$newer" "$newer_msi"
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

# An older build of the installed version (the fourth part lower): refused,
# though Windows Installer alone takes it for the same version.
older_build=$major.$minor.$((patch + 1)).$((build == 0 ? 0 : build - 1))
if ((build > 0)); then
    build_msi "$older_build" "$E2E_DIR/Memotak-$older_build-win32.msi"
    msiexec "$E2E_DIR/Memotak-$older_build-win32.msi" /i
    expect_status 1603 "the older build $older_build over $newer"
    log_says "a newer build of Memotak ($newer) is installed" || e2e_fail "the log does not say why $older_build was refused"
    [[ $(installed_versions) == "$newer" ]] || e2e_fail "after the older build: $(installed_versions | paste -sd' '), not $newer"
    e2e_log "the older build $older_build over $newer: refused (1603)"
fi
# An older version (the third part lower): refused too.
msiexec "$msi" /i
expect_status 1603 "the older version $VERSION over $newer"
[[ $(installed_versions) == "$newer" ]] || e2e_fail "after the older version: $(installed_versions | paste -sd' '), not $newer"

# --- The removal, with the program running (on the test server's port
# again): it is closed first.
run_windows port-back reg add "$settings_key" /v PortNumber /t REG_DWORD /d "$E2E_PORT" /f
start_memotak
msiexec "$newer_msi" /x
expect_status 0 "msiexec /x"
closed_when_asked "msiexec /x"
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
e2e_log "NOSTARTUP=1: no Startup entry"

# --- The NSIS installer's Memotak and the MSI's refuse each other.
installer=$DIST/Memotak-$VERSION-win32.exe
run_windows nsis-over-msi "$installer" /S '/LOG=C:\nsis-over-msi.log' "/SERVER=$server_name"
expect_status 2 "the NSIS installer over the MSI's Memotak"
tr -d '\r' <"$drive_c/nsis-over-msi.log" | grep -qF "refused: Memotak is installed on this computer by its MSI" ||
    e2e_fail "the NSIS installer's log does not say why: $(tr -d '\r' <"$drive_c/nsis-over-msi.log")"
[[ ! -e $program_dir/Uninstall.exe ]] || e2e_fail "the refused NSIS installer wrote into $program_dir"
msiexec "$msi" /x
expect_status 0 "msiexec /x after NOSTARTUP=1"
[[ -z $(installed_versions) && ! -e $program_dir ]] || e2e_fail "msiexec /x left Memotak"
run_windows nsis "$installer" /S "/SERVER=$server_name" "/PORT=$E2E_PORT"
expect_status 0 "the NSIS installer"
msiexec "$msi" /i "SERVER=$server_name"
expect_status 1603 "the MSI over the NSIS installer's Memotak"
log_says "Memotak is installed on this computer by its Setup program" || e2e_fail "the MSI's log does not say why it was refused"
[[ $(installed_versions) == "$VERSION" ]] || e2e_fail "the refused MSI was registered beside the NSIS installation: $(installed_versions | paste -sd' ')"
run_windows nsis-uninstall "$program_dir/Uninstall.exe" /S
expect_status 0 "the NSIS installation's uninstaller"
[[ -z $(installed_versions) && ! -e $program_dir ]] || e2e_fail "the uninstaller left Memotak"
e2e_log "NSIS over the MSI's Memotak: refused (2); the MSI over the NSIS installer's: refused (1603); each says why in its log"

# --- The deployment guide's Group Policy procedure, its lines as they stand
# (only its example server, port and file name are this test's), run by
# cmd from a batch file as an administrator runs them.
sed -n '/^<!-- policy-procedure/,/^<!-- end of policy-procedure/p' "$TB_ROOT/docs/deploying.md" |
    grep -E '^(reg|msiexec) ' >"$E2E_DIR/policy-procedure.txt"
(($(wc -l <"$E2E_DIR/policy-procedure.txt") == 3)) || e2e_fail "the guide's Group Policy procedure is not three lines: $(cat "$E2E_DIR/policy-procedure.txt")"
msi_win=$(winepath -w "$msi")
while IFS= read -r line; do
    line=${line//msgserver.office.lan/$server_name}
    line=${line//5555/$E2E_PORT}
    line=${line//Memotak-1.0.0-win32.msi/\"$msi_win\"}
    printf '%s\r\n@if errorlevel 1 exit /b %%ERRORLEVEL%%\r\n' "$line"
done <"$E2E_DIR/policy-procedure.txt" >"$drive_c/policy.cmd"
run_windows policy-procedure cmd /c 'C:\policy.cmd'
expect_status 0 "the guide's Group Policy procedure"
[[ $(installed_versions) == "$VERSION" ]] || e2e_fail "the guide's procedure did not install Memotak"
stored_settings "$E2E_DIR/settings.txt"
grep -qx 'ServerName missing' "$E2E_DIR/settings.txt" || e2e_fail "the installation under the policy stored a ServerName"
# The policy comes first: a wrong name under the installer's key is not used.
run_windows wrong-name reg add "$settings_key" /v ServerName /t REG_SZ /d wrong.invalid /f
start_memotak
run_windows taskkill taskkill /IM Memotak.exe
e2e_wait_exit 15
e2e_log "the guide's Group Policy procedure: installed without SERVER=, the program connected to the policy's server over the installer's"
msiexec "$msi" /x
expect_status 0 "msiexec /x"
run_windows policy-gone reg delete 'HKLM\Software\Policies\Tarvenix' /f
msiexec "$msi" /i SERVERBYPOLICY=1
expect_status 0 "msiexec /i SERVERBYPOLICY=1"
msiexec "$msi" /x
expect_status 0 "msiexec /x"
e2e_log "without SERVER=: installed under a policy that names the server, and with SERVERBYPOLICY=1"

tb_cleanup
rm -rf "$PREFIX"
e2e_pass
