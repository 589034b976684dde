#!/usr/bin/env bash
# The tray icon as a user meets it: docked with the stop sign until the
# program connects, the grey picture after; the right-click menu with every
# entry; "Exit" ends the program and takes the icon away.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/checks.sh"
e2e_begin
e2e_start_server
e2e_settings 127.0.0.1 "$E2E_PORT"
e2e_send --from mjones "Please read this"
e2e_start_memotak

e2e_wait_tray_icon || e2e_fail "no tray icon"
e2e_wait_log "in - [STX]CONNECT[LF]$USER[LF]" || e2e_fail "no CONNECT"
wait_tray_picture program 3 || e2e_fail "the tray shows $(tray_picture) while connected"
e2e_wait_window '^A Memotak$' 5 >/dev/null || e2e_fail "no note"

# The menu opens at the cursor; a screenshot shows its entries.
e2e_tray_click 3
sleep 0.7
e2e_screenshot menu >/dev/null
xdotool key Escape
sleep 0.3
e2e_memotak_running || e2e_fail "closing the menu ended the program"

exit_from_tray_menu
no_window '^A Memotak$' || e2e_fail "a note outlived the program"
e2e_pass
