#!/usr/bin/env bash
# A new user's first run: the splash for two seconds, the greeting, a note
# for every message, error frames in a message box, the tray picture
# following the connection, and re-connection after the server drops it.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/checks.sh"
e2e_begin
e2e_start_server
e2e_settings 127.0.0.1 "$E2E_PORT"
e2e_send_as mjones "Welcome aboard"   # stored, it waits for the log-on
e2e_start_memotak

# The splash picture is measured from when it is first seen mapped to when
# it is first seen gone, each found by a poll every 0.1 s: within half a
# second of two seconds holds on a busy machine, and a splash of three
# seconds or one does not pass.
tb_wait_until 5 windows_at_least 1 '^Memotak by QZ$' || e2e_fail "no splash picture"
splash_seen=$(tb_now)
tb_wait_until 4 no_window '^Memotak by QZ$' || e2e_fail "the splash picture stayed"
splash_ms=$((($(tb_now) - splash_seen) / 1000))
e2e_log "the splash picture showed for $splash_ms ms"
((splash_ms >= 1500 && splash_ms <= 2500)) || e2e_fail "the splash picture showed for $splash_ms ms, not two seconds"

e2e_wait_log "in - [STX]CONNECT[LF]$USER[LF]" || e2e_fail "no CONNECT"
e2e_wait_log_re "^in - \[STX\]CONNECT\[LF\]$USER\[LF\][^[]+\[LF\]0000\[ETX\]$" 1 || e2e_fail "malformed CONNECT"
e2e_wait_window '^A Memotak$' 5 >/dev/null || e2e_fail "the waiting message made no note"
e2e_wait_tray_icon || e2e_fail "no tray icon"
wait_tray_picture program 3 || e2e_fail "the tray shows $(tray_picture) while connected"
e2e_screenshot connected >/dev/null

e2e_send_as mjones "Second message"
tb_wait_until 5 windows_at_least 2 '^A Memotak$' || e2e_fail "no second note"

e2e_error "No such user"
box=$(e2e_wait_window '^Memotak$' 5) || e2e_fail "no message box for the error frame"
xdotool windowactivate --sync "$box" key Return 2>/dev/null || xdotool key Return
tb_wait_until 5 no_window '^Memotak$' || e2e_fail "the message box did not close"

e2e_kick
tb_wait_until 4 connects_at_least 2 || e2e_fail "no re-connection within two ticks"
wait_tray_picture program 3 || e2e_fail "the tray shows $(tray_picture) after re-connecting"

# The server goes away: the stop sign within a second (and a tick).
tb_stop_pid "$TB_SERVER_PID"
wait_tray_picture stop 3 || e2e_fail "the tray shows $(tray_picture) without a connection"
e2e_memotak_running || e2e_fail "the program ended without its server"
exit_from_tray_menu
e2e_pass
