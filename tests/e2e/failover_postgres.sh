#!/usr/bin/env bash
# The cluster as an office runs it: two message servers (nodes) on one
# PostgreSQL database, a server name with both their addresses. A note
# arrives through the first node; the first node is killed outright; the
# program logs on at the second by itself, which replays the inbox from
# the shared database: the first note, whose id is on the screen, is not
# shown a second time, and a note sent through the second node arrives.
# Skipped (exit 77) where PostgreSQL 15 is not installed.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/checks.sh"
e2e_begin
e2e_start_postgres

name=memotak-cluster.test
e2e_start_node first 127.0.0.2 0 --database "$E2E_PG_URI" --node first
first_pid=$E2E_NODE_PID first_socket=$E2E_NODE_SOCKET port=$E2E_NODE_PORT
e2e_start_node second 127.0.0.3 "$port" --database "$E2E_PG_URI" --node second
second_pid=$E2E_NODE_PID second_socket=$E2E_NODE_SOCKET
first_log=$E2E_DIR/first/server.log second_log=$E2E_DIR/second/server.log

e2e_hosts "$name" 127.0.0.2 127.0.0.3
e2e_settings "$name" "$port"
e2e_start_memotak

logons() { grep -Fc -- "in - [STX]CONNECT[LF]$USER[LF]" "$1" 2>/dev/null || true; }
logged_on() { (($(logons "$1") >= ${2:-1})); }
# sent_out LOG TEXT: the node has sent the user a message frame with TEXT.
sent_out() { grep -F -- "out $USER " "$1" 2>/dev/null | grep -Fq -- "$2"; }
notes() { local ids; ids=$(e2e_visible_windows '^A Memotak$') || return 1; grep -c . <<<"$ids" || true; }
# send_from SOCKET TEXT: a message from one node's administrator to the
# local user; returns once it is stored in the shared database.
send_from() {
    "$TB_SERVER_EXE" send --socket "$1" --to "$USER" "$2" >>"$E2E_DIR/admin.out" 2>&1 ||
        e2e_fail "the node at $1 did not take the message (see $E2E_DIR/admin.out)"
}

tb_wait_until 10 logged_on "$first_log" || e2e_fail "no log-on at the name's first address"
(($(logons "$second_log") == 0)) || e2e_fail "the program logged on at the second address as well"
e2e_wait_tray_icon || e2e_fail "no tray icon"
wait_tray_picture program 3 || e2e_fail "the tray shows $(tray_picture) while connected"
send_from "$first_socket" "Through the first node"
e2e_wait_window '^A Memotak$' 5 >/dev/null || e2e_fail "the first node's message made no note"

# The first node dies: the program is on the second within three ticks of
# its reconnection timer, and the second replays the inbox, the first note
# in it.
died=$(tb_now)
{ kill -KILL "$first_pid" && wait "$first_pid"; } 2>/dev/null || true
tb_wait_until 6 logged_on "$second_log" || e2e_fail "the program did not move to the second node"
e2e_log "on the second node $(tb_since "$died") after the first died"
tb_wait_until 5 sent_out "$second_log" "Through the first node" ||
    e2e_fail "the second node did not replay the inbox of the shared database"
wait_tray_picture program 3 || e2e_fail "the tray shows $(tray_picture) on the second node"
# The program reads its frames in order: once the second note shows, the
# replayed first one has been handled, and had it made a note of its own
# there would be three.
send_from "$second_socket" "Through the second node"
tb_wait_until 5 windows_at_least 2 '^A Memotak$' || e2e_fail "the second node's message made no note"
(($(notes) == 2)) || e2e_fail "$(notes) notes: the first note was shown twice"
no_window '^Memotak$' || e2e_fail "a message box came up"
(($(logons "$second_log") == 1)) || e2e_fail "more than one log-on at the second node"
e2e_memotak_running || e2e_fail "the program ended"

exit_from_tray_menu
tb_stop_pid "$second_pid"
e2e_pass
