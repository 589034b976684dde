#!/usr/bin/env bash
# A server name with two addresses, a message server on each: the program
# connects to the first, and when that server dies it moves to the second
# by itself, within a few ticks of its reconnection timer, showing nothing
# but the tray picture; the messages of the second server reach it.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/checks.sh"
e2e_begin

name=memotak-cluster.test
e2e_start_node first 127.0.0.2
first_pid=$E2E_NODE_PID first_socket=$E2E_NODE_SOCKET port=$E2E_NODE_PORT
e2e_start_node second 127.0.0.3 "$port" --user colleague
second_pid=$E2E_NODE_PID second_socket=$E2E_NODE_SOCKET
first_log=$E2E_DIR/first/server.log second_log=$E2E_DIR/second/server.log

e2e_hosts "$name" 127.0.0.2 127.0.0.3
e2e_settings "$name" "$port"
e2e_start_memotak

# The wineservers of the test bed's prefix (other sessions of the machine
# run their own).
prefix_wineservers() {
    local exe count=0
    for exe in /proc/[0-9]*/exe; do
        [[ $(readlink "$exe" 2>/dev/null) == */wineserver* ]] || continue
        tr '\0' '\n' <"${exe%/exe}/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$TB_PREFIX" && count=$((count + 1))
    done
    echo "$count"
}
logons() { grep -Fc -- "in - [STX]CONNECT[LF]$USER[LF]" "$1" 2>/dev/null || true; }
logged_on() { (($(logons "$1") >= ${2:-1})); }
# send_from SOCKET TEXT [USER]: a message from the administrator of one
# server (to the local user); returns once it is stored.
send_from() {
    "$TB_SERVER_EXE" send --socket "$1" --to "${3:-$USER}" "$2" >>"$E2E_DIR/admin.out" 2>&1 ||
        e2e_fail "the server at $1 did not take the message (see $E2E_DIR/admin.out)"
}

# The two servers keep a store each here (a cluster shares one), and the
# program does not show again a message whose id is on the screen: the
# second server's ids are moved past the first's.
send_from "$second_socket" "For a colleague" colleague

# The name's first address first; the program runs in the namespace that
# gives the name its two addresses, and it is still the session's Wine
# program: its icon docks in the session's notification area.
tb_wait_until 10 logged_on "$first_log" || e2e_fail "no log-on at the name's first address"
(($(logons "$second_log") == 0)) || e2e_fail "the program logged on at the second address as well"
[[ $(readlink "/proc/$E2E_MEMOTAK_PID/ns/mnt") != "$(readlink /proc/self/ns/mnt)" ]] ||
    e2e_fail "Memotak.exe does not run in a mount namespace of its own"
(($(prefix_wineservers) == 1)) || e2e_fail "$(prefix_wineservers) wineservers for the prefix: the namespace's Wine did not reach the session's"
e2e_wait_tray_icon || e2e_fail "no tray icon"
wait_tray_picture program 3 || e2e_fail "the tray shows $(tray_picture) while connected"
send_from "$first_socket" "From the first server"
e2e_wait_window '^A Memotak$' 5 >/dev/null || e2e_fail "the first server's message made no note"

# The first server dies: the program is on the second within three ticks
# (one to see the drop, one for a new socket, one for the attempt; each a
# second) and some slack for a busy machine.
died=$(tb_now)
{ kill -KILL "$first_pid" && wait "$first_pid"; } 2>/dev/null || true
tb_wait_until 6 logged_on "$second_log" || e2e_fail "the program did not move to the second address"
e2e_log "on the second server $(tb_since "$died") after the first died"
wait_tray_picture program 3 || e2e_fail "the tray shows $(tray_picture) on the second server"
send_from "$second_socket" "From the second server"
tb_wait_until 5 windows_at_least 2 '^A Memotak$' || e2e_fail "the second server's message made no note"
# Quiet: nothing but the notes and the tray picture told of the move.
no_window '^Memotak$' || e2e_fail "a message box came up"
(($(logons "$second_log") == 1)) || e2e_fail "more than one log-on at the second server"
e2e_memotak_running || e2e_fail "the program ended"

exit_from_tray_menu
tb_stop_pid "$second_pid"
e2e_pass
