#!/usr/bin/env bash
# Without any settings the program starts, shows the stop sign in the tray,
# keeps trying silently, and ends from the tray menu's "Exit".
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/checks.sh"
e2e_begin
e2e_reset_settings
e2e_start_memotak

e2e_wait_window '^Memotak by QZ$' 5 >/dev/null || e2e_fail "no splash picture"
e2e_wait_tray_icon || e2e_fail "no tray icon"
wait_tray_picture stop 3 || e2e_fail "the tray shows $(tray_picture) without settings"

# Three seconds, three attempts to connect: neither a message box nor the
# program's end may come of them.
box_or_end() { windows_at_least 1 '^Memotak$' || ! e2e_memotak_running; }
if tb_wait_until 3 box_or_end; then
    e2e_memotak_running || e2e_fail "the program ended by itself"
    e2e_fail "a message box appeared"
fi

exit_from_tray_menu
e2e_pass
