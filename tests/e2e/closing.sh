#!/usr/bin/env bash
# Another program asks Memotak to close, as `taskkill` without /F and the
# installer do (WM_CLOSE to each of its windows): with a compose dialog
# open, the program ends by itself within a second, with exit code 0, its
# icon out of the tray and its connection closed, as Exit ends it.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/checks.sh"
e2e_begin
e2e_start_server --user mjones
e2e_settings 127.0.0.1 "$E2E_PORT"
e2e_start_memotak
e2e_wait_log "in - [STX]CONNECT[LF]$USER[LF]" 10 || e2e_fail "no CONNECT"
ready_tray_icon
e2e_tray_click 1 2
tb_wait_until 5 compose_shown || e2e_fail "a double-click on the tray icon opened no compose dialog"

wine taskkill /IM Memotak.exe >"$E2E_DIR/taskkill.out" 2>&1 || e2e_fail "taskkill failed: $(cat "$E2E_DIR/taskkill.out")"
asked=$(tb_now)
e2e_wait_exit 10
ended_ms=$((($(tb_now) - asked) / 1000))
e2e_log "the program ended $ended_ms ms after taskkill had asked it to close (exit code $E2E_EXIT_CODE)"
((ended_ms <= 1000)) || e2e_problem "the program took $ended_ms ms to end after WM_CLOSE"
((E2E_EXIT_CODE == 0)) || e2e_problem "the program ended with exit code $E2E_EXIT_CODE, not by itself"
tb_wait_until 3 tray_empty || e2e_problem "the icon stayed in the tray"
session_closed() { e2e_users | grep -Eq "^$USER[[:space:]]sessions=0([[:space:]]|$)"; }
tb_wait_until 3 session_closed || e2e_problem "the server still has a session: $(e2e_users | grep "^$USER[[:space:]]")"
e2e_pass
