#!/usr/bin/env bash
# The tray icon as a user meets it: the stop sign while the program cannot
# reach its server, the grey picture once the server is there (the program
# tries every second); the menu opens on a right-click and closes on
# Escape; "Exit" ends the program and takes the icon out of the tray.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/checks.sh"
e2e_begin
e2e_hold_port
e2e_settings 127.0.0.1 "$E2E_HELD_PORT"   # nothing listens there yet
e2e_start_memotak

tb_wait_until 5 windows_at_least 1 '^Memotak by QZ$' || e2e_fail "no splash picture"
e2e_wait_tray_icon || e2e_fail "no tray icon"
wait_tray_picture stop 3 || e2e_fail "the tray shows $(tray_picture) before the program could connect"

e2e_start_server --port "$E2E_HELD_PORT"
e2e_release_port
e2e_wait_log "in - [STX]CONNECT[LF]$USER[LF]" 5 || e2e_fail "no CONNECT once the server listened"
wait_tray_picture program 3 || e2e_fail "the tray shows $(tray_picture) while connected"

open_tray_menu
xdotool key Escape
tb_wait_until 3 no_menu || e2e_fail "Escape did not close the menu"
e2e_memotak_running || e2e_fail "closing the menu ended the program"

exit_from_tray_menu
e2e_pass
