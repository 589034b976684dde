#!/usr/bin/env bash
# The Windows installer of build/dist/ (tools/release.sh) under Wine, in a
# new 32-bit prefix of its own (build/install/windows/prefix), on the test
# bed's display and tray host, as an administrator rolling it out would:
#   - refused with exit code 2 before anything is made: a new silent
#     installation without /SERVER=, and bad /SERVER= and /PORT= values;
#   - a silent installation with /SERVER= and /PORT= makes the program (the
#     stripped Memotak.exe with its version resource and manifest), the
#     uninstaller (its own version resource), the Start menu and Startup
#     entries, the uninstall entry and the settings key, ServerName as REG_SZ
#     without its NUL and PortNumber as 4 bytes of REG_NONE, checked byte for
#     byte with reg_bytes.exe (RegQueryValueExW); every program carries its
#     PE checksum, and its signature when the release was signed;
#   - the installed program, started from its Start menu entry, shows its
#     splash and connects; an upgrade while it runs closes it (asked first,
#     ended when it does not go), keeps the settings and drops the Startup
#     entry for /NOSTARTUP;
#   - an upgrade while Memotak.exe is in use (hold_file.exe holds it) ends
#     with 3010 and replaces the file at the next restart;
#   - /D= to another folder over an installation moves it: the old copy goes;
#   - the uninstaller returns only once everything is gone (0), or with 3010
#     when a file in use goes only at the next restart; HKCU stays.
# Runs in tools/test.sh's win32 test layer (ctest in build/win32).
E2E_DIR=${E2E_DIR:-$(cd "$(dirname "$0")/../.." && pwd)/build/install/windows}
source "$(dirname "$0")/../e2e/lib.sh"
source "$(dirname "$0")/../e2e/checks.sh"
e2e_begin
source "$(dirname "$0")/windows_lib.sh"

installer=$DIST/Memotak-$VERSION-win32.exe
[[ -f $installer ]] || e2e_fail "no installer at $installer: run tools/release.sh (tools/test.sh does)"
make_prefix
e2e_start_server
server_name=127.0.0.1

# The installer's log: where it says what it did, or why not.
setup_log=$drive_c/setup-logs/setup.log
setup_log_win='C:\setup-logs\setup.log'
mkdir -p "$(dirname "$setup_log")"
# log_says TEXT: the last run's lines of the log hold TEXT.
log_says() { tr -d '\r' <"$setup_log" | grep -qF -- "$1"; }

# batch NAME WORDS: the installer run from a batch file, as a deployment
# script writes it (quoted options reach the installer with their quotes).
batch() {
    local name=$1
    shift
    printf '@"%s" %s\r\n@exit /b %%ERRORLEVEL%%\r\n' "$(winepath -w "$installer")" "$*" >"$drive_c/$name.cmd"
    run_windows "$name" cmd /c "C:\\$name.cmd"
}

# --- Refused before anything is made (exit code 2), the reason in the log.
long_name=$(printf 'n%.0s' {1..256})
pin=$(printf 'ab%.0s' {1..32})
while IFS='|' read -r why args reason; do
    rm -f "$setup_log"
    # shellcheck disable=SC2086 # the arguments are words of the table
    run_windows refused "$installer" /S "/LOG=$setup_log_win" $args
    expect_status 2 "a silent installation with $why"
    log_says "refused: $reason" || e2e_fail "the log of the installation with $why does not say '$reason': $(tr -d '\r' <"$setup_log" 2>&1)"
done <<EOF
no /SERVER= (a new installation)|/PORT=$E2E_PORT|a new silent installation needs /SERVER=
an empty /SERVER=|/SERVER= /PORT=$E2E_PORT|/SERVER= is empty
a /SERVER= of 256 characters|/SERVER=$long_name /PORT=$E2E_PORT|/SERVER= has 256 characters
/PORT=0|/SERVER=$server_name /PORT=0|/PORT= needs a port number
/PORT=65536|/SERVER=$server_name /PORT=65536|/PORT= needs a port number
/PORT=080|/SERVER=$server_name /PORT=080|/PORT= needs a port number
mistyped options|/SERVR=$server_name /PROT=7000|unknown option '/SERVR=$server_name'
an option with more after its name|/SERVER=$server_name /NOSTARTUPX|unknown option '/NOSTARTUPX'
a bare word|/SERVER=$server_name SERVER=$server_name|unknown option 'SERVER=$server_name'
/TLS=2|/SERVER=$server_name /TLS=2|unknown option '/TLS=2'
a /PIN= of 63 digits|/SERVER=$server_name /PIN=${pin:1}|/PIN= needs the SHA-256 fingerprint
a /PIN= with a letter past F|/SERVER=$server_name /PIN=${pin:1}g|/PIN= needs the SHA-256 fingerprint
an empty /PIN=|/SERVER=$server_name /PIN=|/PIN= needs the SHA-256 fingerprint
a /SPN= without a /|/SERVER=$server_name /SPN=memotak|/SPN= needs the server's Kerberos service principal, such as memotak/chat.example.com; 'memotak' has no /
an empty /SPN=|/SERVER=$server_name /SPN=|/SPN= needs the server's Kerberos service principal, such as memotak/chat.example.com; '' is blank
EOF
# A blank principal and one with a control character, as a batch file
# can quote them.
for spn in '   ' $'memotak/chat\tname'; do
    rm -f "$setup_log"
    batch refused-spn /S "\"/LOG=$setup_log_win\"" "\"/SERVER=$server_name\"" "\"/SPN=$spn\""
    expect_status 2 "a silent installation with /SPN='$spn'"
    log_says "refused: /SPN= needs the server's Kerberos service principal" ||
        e2e_fail "the log of the installation with /SPN='$spn' gives no reason: $(tr -d '\r' <"$setup_log" 2>&1)"
done
[[ ! -e $program_dir ]] || e2e_fail "a refused installation made $program_dir"
if reg_query "$settings_key" || reg_query "$uninstall_key"; then e2e_fail "a refused installation wrote to the registry"; fi
e2e_log "refused with 2, nothing made: no /SERVER= on a new installation, bad /SERVER= and /PORT= values"

# --- The silent installation.
# From a batch file, the options quoted as such files write them, into the
# log where no option says otherwise.
e2e_log "installing silently from a batch file: /S \"/SERVER=$server_name\" \"/PORT=$E2E_PORT\""
batch install /S "\"/SERVER=$server_name\"" "\"/PORT=$E2E_PORT\""
expect_status 0 "the installation from a batch file with quoted options"
default_log=$(find "$drive_c/users" -name Memotak-Setup.log | head -n 1)
[[ -n $default_log ]] || e2e_fail "no Memotak-Setup.log in the temporary folder"
tr -d '\r' <"$default_log" | grep -qF "installed into C:\\Program Files\\Memotak (exit code 0)" ||
    e2e_fail "the log does not say the installation was done: $(tr -d '\r' <"$default_log")"
e2e_log "installed; the log ${default_log#"$drive_c"/} says so"

# The programs: stripped, with their version resources and the manifest.
[[ -f $program_dir/Memotak.exe ]] || e2e_fail "no $program_dir/Memotak.exe"
[[ -f $program_dir/Uninstall.exe ]] || e2e_fail "no $program_dir/Uninstall.exe"
file "$program_dir/Memotak.exe" | grep -q 'PE32 executable (GUI) Intel 80386 (stripped' ||
    e2e_fail "Memotak.exe is not a stripped 32-bit program: $(file -b "$program_dir/Memotak.exe")"
# version_has FILE KEY VALUE
version_has() { strings -el "$1" | grep -A1 -x "$2" | grep -x "$3" >/dev/null; }
while IFS="|" read -r exe key value; do
    version_has "$exe" "$key" "$value" || e2e_fail "$(basename "$exe")'s version resource has no $key '$value'"
done <<EOF
$program_dir/Memotak.exe|ProductName|Memotak
$program_dir/Memotak.exe|ProductVersion|$VERSION
$program_dir/Memotak.exe|FileVersion|$VERSION
$program_dir/Memotak.exe|FileDescription|Memotak messaging client
$program_dir/Uninstall.exe|FileDescription|Memotak Uninstaller
$program_dir/Uninstall.exe|ProductVersion|$VERSION
$installer|FileDescription|Memotak Setup
EOF
strings "$program_dir/Memotak.exe" >"$E2E_DIR/strings8.txt"
grep -q 'requestedExecutionLevel level="asInvoker"' "$E2E_DIR/strings8.txt" || e2e_fail "no asInvoker manifest"
grep -q '<dpiAware[^>]*>true</dpiAware>' "$E2E_DIR/strings8.txt" || e2e_fail "the manifest declares no DPI awareness"
grep -q '8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a' "$E2E_DIR/strings8.txt" || e2e_fail "the manifest lists no Windows 10"
# What is shipped carries its PE checksum, and its signature when signed
# (tools/test.sh signs the release with a throw-away certificate).
for exe in "$installer" "$program_dir/Memotak.exe" "$program_dir/Uninstall.exe"; do
    check_shipped "$exe"
done
signed=0
[[ -n ${MEMOTAK_SIGN_CERT:-} ]] && signed=1
# The list of checksums covers every file of the release, and is signed
# when the release is.
(cd "$DIST" && sha256sum --quiet -c SHA256SUMS) >"$E2E_DIR/sums.out" 2>&1 || e2e_fail "sha256sum -c SHA256SUMS: $(cat "$E2E_DIR/sums.out")"
for file in "$(basename "$installer")" "Memotak-$VERSION-win32.msi" policy/Memotak.admx policy/en-US/Memotak.adml; do
    grep -q " $file\$" "$DIST/SHA256SUMS" || e2e_fail "SHA256SUMS does not list $file"
done
if ((signed)); then
    openssl cms -verify -binary -content "$DIST/SHA256SUMS" -in "$DIST/SHA256SUMS.p7s" -inform PEM \
        -CAfile "$MEMOTAK_SIGN_CERT" -purpose any -out /dev/null >"$E2E_DIR/sums-verify.out" 2>&1 ||
        e2e_fail "SHA256SUMS.p7s does not verify: $(cat "$E2E_DIR/sums-verify.out")"
fi
e2e_log "files: Memotak.exe (stripped, version $VERSION, manifest), Uninstall.exe; PE checksums$( ((signed)) && echo ", signatures verified")"
cp "$program_dir/Memotak.exe" "$E2E_DIR/Memotak.exe.shipped"

# The shortcuts.
menu_link=$(start_menu_link)
[[ -n $menu_link ]] || e2e_fail "no Start menu entry"
[[ -n $(startup_link) ]] || e2e_fail "no Startup entry"
for link in "$menu_link" "$(startup_link)"; do
    link_points_at "$link" "$program_dir_win\\Memotak.exe" || e2e_fail "$link does not point at the program"
done
e2e_log "shortcuts: ${menu_link#"$drive_c"/} and $(startup_link | sed "s|^$drive_c/||")"

# The uninstall entry; its quiet form runs the uninstaller where it is.
reg_query "$uninstall_key" || e2e_fail "no uninstall entry $uninstall_key"
for pattern in 'DisplayName +REG_SZ +Memotak$' "DisplayVersion +REG_SZ +$VERSION\$" \
    'Publisher +REG_SZ +Tarvenix$' 'UninstallString +REG_SZ +"C:\\Program Files\\Memotak\\Uninstall.exe"$' \
    'QuietUninstallString +REG_SZ +"C:\\Program Files\\Memotak\\Uninstall.exe" /S$' \
    'InstallLocation +REG_SZ +C:\\Program Files\\Memotak$'; do
    query_has "^ +$pattern" || e2e_fail "the uninstall entry has no line like '$pattern' (see $E2E_DIR/query.txt)"
done
e2e_log "uninstall entry: $(tr -d '\r' <"$E2E_DIR/query.txt" | grep -c REG_) values"

# The settings key, in its exact stored forms.
reg_query "$settings_key" || e2e_fail "no settings key $settings_key"
query_has "^ +ServerName +REG_SZ +$server_name\$" || e2e_fail "ServerName is not REG_SZ $server_name"
query_has '^ +PortNumber +REG_NONE ' || e2e_fail "PortNumber is not REG_NONE"
check_settings "$server_name" "$E2E_PORT" "the installation"
cp "$E2E_DIR/settings.txt" "$E2E_DIR/settings-installed.txt"
e2e_log "settings: $(paste -sd';' "$E2E_DIR/settings.txt")"

# An upgrade from a batch file with quoted options takes them; one with a
# mistyped option changes nothing.
batch upgrade-quoted /S '"/SERVER=second.lan"' '"/PORT=6001"'
expect_status 0 "the upgrade with quoted options"
check_settings second.lan 6001 "the upgrade with quoted /SERVER= and /PORT="
rm -f "$setup_log"
run_windows upgrade-mistyped "$installer" /S "/LOG=$setup_log_win" "/SERVER=$server_name" /PROT=7000
expect_status 2 "the upgrade with /PROT="
log_says "refused: unknown option '/PROT=7000'" || e2e_fail "the log does not name /PROT=7000"
check_settings second.lan 6001 "the refused upgrade"
# Encryption: /TLS and /PIN= stored beside the server, kept by an upgrade
# that does not give them, changed by one that does.
colon_pin=$(sed -E 's/(..)/\1:/g; s/:$//' <<<"$pin")
upper_pin=$(tr a-f A-F <<<"$pin")
batch upgrade-tls /S "\"/SERVER=$server_name\"" "\"/PORT=$E2E_PORT\"" /TLS "\"/PIN=$colon_pin\""
expect_status 0 "the upgrade with /TLS /PIN="
check_settings "$server_name" "$E2E_PORT" "the upgrade with /TLS"
check_encryption 1 "$upper_pin" "/TLS /PIN=$colon_pin"
run_windows upgrade-keeps-tls "$installer" /S
expect_status 0 "an upgrade without /TLS"
check_encryption 1 "$upper_pin" "an upgrade without /TLS or /PIN="
other_pin=$(printf '0123456789abcdef%.0s' 1 2 3 4)
run_windows upgrade-plain "$installer" /S /TLS=0 "/PIN=$other_pin"
expect_status 0 "an upgrade with /TLS=0"
check_encryption 0 "$(tr a-f A-F <<<"$other_pin")" "/TLS=0 and a new /PIN="
# The sign-on's service principal, stored exactly as given, kept by an
# upgrade that does not give it.
check_principal "" "the upgrades without /SPN="
run_windows upgrade-spn "$installer" /S "/SPN=MEMOTAK/Chat.Example.com@EXAMPLE.COM"
expect_status 0 "an upgrade with /SPN="
check_principal "MEMOTAK/Chat.Example.com@EXAMPLE.COM" "/SPN=MEMOTAK/Chat.Example.com@EXAMPLE.COM"
run_windows upgrade-keeps-spn "$installer" /S
expect_status 0 "an upgrade without /SPN="
check_principal "MEMOTAK/Chat.Example.com@EXAMPLE.COM" "an upgrade without /SPN="
check_settings "$server_name" "$E2E_PORT" "the upgrades with the encryption options"
e2e_log "quoted options taken, a mistyped one refused by name (2, nothing changed); /TLS, /TLS=0, /PIN= and /SPN= stored and kept"

# --- The installed program, from its Start menu entry; then an upgrade
# while it runs.
e2e_log "starting Memotak from $(basename "$menu_link")"
setsid wine start /wait /unix "$menu_link" >"$E2E_DIR/memotak.out" 2>&1 </dev/null &
E2E_MEMOTAK_PID=$!
tb_track "$E2E_MEMOTAK_PID" "wine start Memotak.lnk"
e2e_wait_window '^Memotak by QZ$' 20 >/dev/null || e2e_fail "no splash picture"
e2e_wait_log "in - [STX]CONNECT[LF]$USER[LF]" 20 || e2e_fail "the installed program did not connect"
e2e_wait_tray_icon 10 || e2e_fail "no tray icon"
e2e_log "the installed program showed its splash and connected"

started=$(tb_now)
run_windows upgrade "$installer" /S /NOSTARTUP
expect_status 0 "the upgrade over the running program"
e2e_log "upgrade over the running program: done in $(tb_since "$started")"
tb_alive "$E2E_MEMOTAK_PID" && e2e_fail "the upgrade left Memotak running"
e2e_wait_exit 5
# Ended by the installer (TerminateProcess) it would exit with 1.
((E2E_EXIT_CODE != 1)) || e2e_fail "Memotak did not close when asked: the installer had to end it"
e2e_log "Memotak closed when asked (exit code $E2E_EXIT_CODE)"
stored_settings "$E2E_DIR/settings-upgraded.txt"
cmp -s "$E2E_DIR/settings-installed.txt" "$E2E_DIR/settings-upgraded.txt" ||
    e2e_fail "the upgrade changed the settings to $(paste -sd' ' "$E2E_DIR/settings-upgraded.txt")"
[[ -f $program_dir/Memotak.exe && -n $(start_menu_link) ]] || e2e_fail "the upgrade lost the program or its Start menu entry"
[[ -z $(startup_link) ]] || e2e_fail "/NOSTARTUP left the Startup entry"
e2e_log "upgrade: settings kept byte for byte, Startup entry unticked"

# --- An upgrade while Memotak.exe is in use: replaced at the next restart.
printf 'an older program' >>"$program_dir/Memotak.exe"
hold "$program_dir_win\\Memotak.exe"
run_windows upgrade-in-use "$installer" /S
expect_status 3010 "the upgrade over a Memotak.exe in use"
cmp -s "$E2E_DIR/Memotak.exe.shipped" "$program_dir/Memotak.exe" && e2e_fail "a file in use was replaced at once"
pending_renames >"$E2E_DIR/pending.txt"
grep -qi 'Memotak\\Memotak.exe.new$' "$E2E_DIR/pending.txt" || e2e_fail "nothing queued for the restart (see $E2E_DIR/pending.txt)"
release
restart
cmp -s "$E2E_DIR/Memotak.exe.shipped" "$program_dir/Memotak.exe" || e2e_fail "the restart did not put the new Memotak.exe in place"
[[ ! -e $program_dir/Memotak.exe.new ]] || e2e_fail "the restart left Memotak.exe.new"
check_settings "$server_name" "$E2E_PORT" "the upgrade over a file in use"
e2e_log "upgrade over a Memotak.exe in use: 3010, replaced at the restart"

# --- /D= to another folder over the installation: the old copy goes.
moved_dir=$drive_c/Memotak2
run_windows move "$installer" /S '/D=C:\Memotak2'
expect_status 0 "the installation moved with /D="
[[ -f $moved_dir/Memotak.exe && -f $moved_dir/Uninstall.exe ]] || e2e_fail "no program in C:\\Memotak2"
[[ ! -e $program_dir ]] || e2e_fail "the move left $(ls "$program_dir" | paste -sd' ') in $program_dir"
reg_query "$uninstall_key" /v InstallLocation || e2e_fail "the move lost the uninstall entry"
query_has '^ +InstallLocation +REG_SZ +C:\\Memotak2$' || e2e_fail "the uninstall entry does not point at C:\\Memotak2"
link_points_at "$(start_menu_link)" 'C:\Memotak2\Memotak.exe' || e2e_fail "the Start menu entry does not point at C:\\Memotak2"
check_settings "$server_name" "$E2E_PORT" "the move"
e2e_log "/D=C:\\Memotak2 over the installation: moved, the old folder gone"

# --- A stale copy of the program and its uninstaller elsewhere: its
# uninstaller removes only itself and that copy, not the installation's
# entries or settings.
# The installation's program runs meanwhile, and stays running.
connects=$(e2e_count_log "in - [STX]CONNECT[LF]$USER[LF]")
setsid wine "$moved_dir/Memotak.exe" >"$E2E_DIR/memotak-moved.out" 2>&1 </dev/null &
E2E_MEMOTAK_PID=$!
tb_track "$E2E_MEMOTAK_PID" "Memotak.exe in C:\\Memotak2"
connected_again() { (($(e2e_count_log "in - [STX]CONNECT[LF]$USER[LF]") > connects)); }
tb_wait_until 30 connected_again || e2e_fail "the moved program did not connect"
stale_dir=$drive_c/Stale
mkdir -p "$stale_dir"
cp "$moved_dir/Memotak.exe" "$moved_dir/Uninstall.exe" "$stale_dir/"
run_windows stale "$stale_dir/Uninstall.exe" /S
expect_status 0 "the stale copy's uninstaller"
[[ ! -e $stale_dir ]] || e2e_fail "the stale copy's uninstaller left $(ls "$stale_dir" | paste -sd' ')"
[[ -f $moved_dir/Memotak.exe && -n $(start_menu_link) ]] || e2e_fail "the stale copy's uninstaller took the installation"
reg_query "$uninstall_key" || e2e_fail "the stale copy's uninstaller removed the uninstall entry"
check_settings "$server_name" "$E2E_PORT" "the stale copy's uninstaller"
tb_alive "$E2E_MEMOTAK_PID" || e2e_fail "the stale copy's uninstaller closed the installation's program"
e2e_log "a stale copy's uninstaller removed only that copy, and left the installation's running program alone"

# --- The uninstaller, as QuietUninstallString runs it: done when it returns.
# The program still runs: it is asked to close.
run_windows uninstall "$moved_dir/Uninstall.exe" /S
expect_status 0 "the uninstaller"
e2e_wait_exit 5
((E2E_EXIT_CODE != 1)) || e2e_fail "Memotak did not close when the uninstaller asked: it had to be ended"
[[ ! -e $moved_dir ]] || e2e_fail "the uninstaller returned, leaving $(ls "$moved_dir" | paste -sd' ')"
[[ -z $(start_menu_link) && -z $(startup_link) ]] || e2e_fail "the uninstaller returned, leaving a shortcut"
if reg_query "$uninstall_key"; then e2e_fail "the uninstaller returned, leaving $uninstall_key"; fi
if reg_query "$settings_key"; then e2e_fail "the uninstaller returned, leaving $settings_key"; fi
reg_query "$user_key" /v Sample || e2e_fail "the uninstaller removed the per-user settings"
query_has '^ +Sample +REG_SZ +kept$' || e2e_fail "the per-user settings changed"
e2e_log "uninstalled (0): the running program closed when asked, everything gone when it returned, $user_key kept"

# --- The settings key gone before the uninstaller runs (an administrator
# removed it): nothing is wrong, 0. And with no vendor key at all.
for gone in 'HKLM\Software\Tarvenix\Memotak' 'HKLM\Software\Tarvenix'; do
    run_windows reinstall "$installer" /S "/SERVER=$server_name" "/PORT=$E2E_PORT"
    expect_status 0 "the installation again"
    run_windows delete-key reg delete "$gone" /f
    expect_status 0 "reg delete $gone"
    run_windows uninstall-no-key "$program_dir/Uninstall.exe" /S
    expect_status 0 "the uninstaller with $gone already gone"
    [[ ! -e $program_dir ]] || e2e_fail "the uninstaller left $program_dir when $gone was gone"
done
e2e_log "uninstalled (0) with the settings key, or the vendor key, already gone"

# --- A stored server name the program cannot use (a blank in it): a silent
# upgrade without /SERVER= is refused; one with it mends the name.
run_windows reinstall "$installer" /S "/SERVER=$server_name" "/PORT=$E2E_PORT"
expect_status 0 "the installation again"
run_windows bad-name reg add "$settings_key" /v ServerName /t REG_SZ /d 'bad name' /f
rm -f "$setup_log"
run_windows upgrade-bad-name "$installer" /S "/LOG=$setup_log_win"
expect_status 2 "a silent upgrade over the stored name 'bad name'"
log_says "the stored server name 'bad name' has a blank" || e2e_fail "the log does not say why: $(tr -d '\r' <"$setup_log")"
run_windows upgrade-mended "$installer" /S "/SERVER=$server_name"
expect_status 0 "the upgrade that gives /SERVER="
check_settings "$server_name" "$E2E_PORT" "the upgrade that mends the name"
run_windows uninstall "$program_dir/Uninstall.exe" /S
expect_status 0 "the uninstaller"
e2e_log "a stored name with a blank: a silent upgrade without /SERVER= refused (2), one with it mends it"

# --- Group Policy names the server: a new silent installation needs no
# /SERVER= and stores none (the program reads the policy first).
policy_key='HKLM\Software\Policies\Tarvenix\Memotak'
run_windows policy reg add "$policy_key" /v ServerName /t REG_SZ /d "$server_name" /f
expect_status 0 "reg add $policy_key"
run_windows install-by-policy "$installer" /S
expect_status 0 "a new silent installation without /SERVER= under a policy that names the server"
stored_settings "$E2E_DIR/settings.txt"
grep -qx 'ServerName missing' "$E2E_DIR/settings.txt" || e2e_fail "the installation under the policy stored a ServerName"
run_windows uninstall "$program_dir/Uninstall.exe" /S
expect_status 0 "the uninstaller"
run_windows policy-gone reg delete 'HKLM\Software\Policies\Tarvenix' /f
e2e_log "a policy that names the server: installed silently without /SERVER= (0), no ServerName stored"

# --- And with Memotak.exe in use: 3010, the file goes at the restart.
run_windows reinstall "$installer" /S "/SERVER=$server_name" "/PORT=$E2E_PORT"
expect_status 0 "the installation again"
hold "$program_dir_win\\Memotak.exe"
run_windows uninstall-in-use "$program_dir/Uninstall.exe" /S
expect_status 3010 "the uninstaller with Memotak.exe in use"
[[ ! -e $program_dir/Uninstall.exe ]] || e2e_fail "the uninstaller left itself"
if reg_query "$uninstall_key"; then e2e_fail "the uninstaller left $uninstall_key"; fi
pending_renames >"$E2E_DIR/pending.txt"
grep -qi 'Memotak\\Memotak.exe$' "$E2E_DIR/pending.txt" || e2e_fail "Memotak.exe is not queued for the restart (see $E2E_DIR/pending.txt)"
release
restart
[[ ! -e $program_dir ]] || e2e_fail "the restart left $program_dir"
e2e_log "uninstalled with Memotak.exe in use (3010): the rest gone at once, the file and folder at the restart"

tb_cleanup
rm -rf "$PREFIX"
e2e_pass
