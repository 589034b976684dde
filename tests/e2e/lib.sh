# shellcheck shell=bash
# Helpers for the end-to-end tests: Memotak.exe under Wine against the
# project's message server, driven through the server's admin commands and
# xdotool, checked through the server's frame log, windows and screenshots.
#
# A test is a bash script that ctest runs inside the test bed of
# tools/test.sh, which provides DISPLAY (Xvfb with trayer), WINEPREFIX and
# the other WINE* variables, USER and MEMOTAK_SERVER. MEMOTAK_EXE names the
# program (default build/win32/Memotak.exe). Typical use:
#
#   source "$(dirname "$0")/lib.sh"
#   e2e_begin
#   e2e_start_server
#   e2e_settings 127.0.0.1 "$E2E_PORT"
#   e2e_start_memotak
#   e2e_wait_log "[STX]CONNECT[LF]$USER[LF]"
#   e2e_send "hello"
#   e2e_wait_window '^Memotak' >/dev/null || e2e_fail "no note"
#   e2e_pass
#
# The server's log has one line per frame, "in USER BYTES" or "out USER
# BYTES" ("-" before the log-on), with [STX] [ETX] [LF] [CR] for those bytes.
# Tests that write the settings key or show a tray icon share the machine's
# registry and notification area: give them ctest RESOURCE_LOCKs.
#
# Exit codes: 0 passed, 1 failed.
# Each test keeps its files in $E2E_DIR (build/win32/e2e/NAME): the server's
# log and output, Memotak's output, and a screenshot taken on failure.

set -euo pipefail

# shellcheck source=tools/testbed.sh
source "$(cd "$(dirname "${BASH_SOURCE[0]}")/../../tools" && pwd)/testbed.sh"

E2E_NAME=$(basename "$0" .sh)
E2E_DIR=${E2E_DIR:-$TB_BUILD/win32/e2e/$E2E_NAME}
E2E_PORT=
E2E_MEMOTAK_PID=
E2E_FAILED=0

e2e_log() { printf '[%s] %s\n' "$E2E_NAME" "$*"; }

e2e_begin() {
    local missing=() var
    for var in DISPLAY WINEPREFIX; do
        [[ -n ${!var:-} ]] || missing+=("$var")
    done
    ((${#missing[@]} == 0)) || { e2e_log "not in the test bed (${missing[*]} unset): run tools/test.sh"; exit 1; }
    export USER=${USER:-$(id -un)}
    rm -rf "$E2E_DIR"
    mkdir -p "$E2E_DIR"
    TB_LOGDIR=$E2E_DIR
    trap _e2e_end EXIT
    trap 'exit 130' INT TERM
    trap '_e2e_error $LINENO "$BASH_COMMAND"' ERR
}

_e2e_error() {
    trap - ERR
    e2e_fail "line $1: '$2' failed"
}

_e2e_end() {
    local status=$?
    trap - ERR
    if ((status != 0 && E2E_FAILED == 0)); then
        E2E_FAILED=1
        e2e_log "FAILED: exit status $status"
        _e2e_diagnose
    fi
    tb_cleanup
    [[ -n $E2E_PG_DIR ]] && rm -rf "$E2E_PG_DIR"
    return "$status"
}

# What a failed test leaves for the reader: the end of the frame log and a
# screenshot.
_e2e_diagnose() {
    if [[ -f $E2E_DIR/server.log ]]; then
        e2e_log "last frames ($E2E_DIR/server.log):"
        tail -n 15 "$E2E_DIR/server.log" | sed 's/^/    /'
    fi
    tb_screenshot "$E2E_DIR/failure.png" 2>/dev/null && e2e_log "screenshot: $E2E_DIR/failure.png"
    return 0
}

e2e_fail() {
    e2e_log "FAILED: $*"
    E2E_FAILED=1
    _e2e_diagnose
    exit 1
}

# e2e_problem TEXT: a failed check after which the test goes on (the rest
# still tells something); e2e_pass then fails the test, listing them all.
E2E_PROBLEMS=()
e2e_problem() {
    e2e_log "FAILED (going on): $*"
    E2E_PROBLEMS+=("$*")
    tb_screenshot "$E2E_DIR/problem-${#E2E_PROBLEMS[@]}.png" 2>/dev/null &&
        e2e_log "screenshot: $E2E_DIR/problem-${#E2E_PROBLEMS[@]}.png"
    return 0
}

e2e_pass() {
    if ((${#E2E_PROBLEMS[@]} > 0)); then
        local problem
        for problem in "${E2E_PROBLEMS[@]}"; do e2e_log "FAILED: $problem"; done
        E2E_FAILED=1
        exit 1
    fi
    e2e_log "passed"
    exit 0
}

# ---------------------------------------------------------------- server

# e2e_start_server [ARGS...]: the message server on 127.0.0.1 and a free
# port (E2E_PORT), with its admin socket, database and frame log
# ($E2E_DIR/server.log) in $E2E_DIR and the local user; ARGS are added (e.g.
# --user bob).
e2e_start_server() {
    [[ -x $TB_SERVER_EXE ]] || e2e_fail "no message server at $TB_SERVER_EXE (MEMOTAK_SERVER)"
    tb_start_server "$E2E_DIR" --user "$USER" --log "$E2E_DIR/server.log" "$@" ||
        e2e_fail "the message server did not start"
    E2E_PORT=$TB_SERVER_PORT
}

# e2e_start_node NAME ADDRESS [PORT [ARGS...]]: one of several message
# servers, on the loopback address ADDRESS (127.0.0.2, ...) at PORT (0 or
# none: a free one), with the local user, its files in $E2E_DIR/NAME (its
# frame log NAME/server.log); ARGS are added. Sets E2E_NODE_PID, E2E_NODE_PORT and E2E_NODE_SOCKET;
# e2e_send and the other admin helpers stay with e2e_start_server's server.
e2e_start_node() {
    local dir=$E2E_DIR/$1 pid=${TB_SERVER_PID:-} port=${TB_SERVER_PORT:-} socket=${TB_SERVER_SOCKET:-}
    [[ -x $TB_SERVER_EXE ]] || e2e_fail "no message server at $TB_SERVER_EXE (MEMOTAK_SERVER)"
    TB_SERVER_LISTEN=$2 tb_start_server "$dir" --port "${3:-0}" --user "$USER" --log "$dir/server.log" "${@:4}" ||
        e2e_fail "the message server $1 did not start on $2 (see $dir/server.out)"
    E2E_NODE_PID=$TB_SERVER_PID E2E_NODE_PORT=$TB_SERVER_PORT E2E_NODE_SOCKET=$TB_SERVER_SOCKET
    TB_SERVER_PID=$pid TB_SERVER_PORT=$port TB_SERVER_SOCKET=$socket
}

# e2e_start_postgres: a private PostgreSQL 15 cluster for the test's nodes
# to share, made by initdb in a temporary folder of its own (removed at the
# end) and run as the unprivileged user postgres (or nobody: PostgreSQL
# refuses root), on 127.0.0.1 and a free port only, with trust for
# loopback and the database "memotak". Sets E2E_PG_URI. Exits 77 (the test
# skipped) where PostgreSQL 15 is not installed.
E2E_PG_BIN=/usr/lib/postgresql/15/bin
E2E_PG_DIR=
E2E_PG_URI=
e2e_start_postgres() {
    local user port
    if [[ ! -x $E2E_PG_BIN/initdb ]]; then
        e2e_log "SKIPPED: PostgreSQL 15 is not installed (bash tools/setup.sh packages installs it)"
        trap - EXIT
        tb_cleanup
        exit 77
    fi
    user=$(id -un postgres 2>/dev/null || echo nobody)
    E2E_PG_DIR=$(mktemp -d /tmp/memotak-e2e-pg-XXXXXX)
    chown "$user:" "$E2E_PG_DIR"
    # As the cluster's user, in its folder (it may not read root's).
    _e2e_pg() { (cd "$E2E_PG_DIR" && exec setpriv --reuid="$user" --regid="$user" --clear-groups -- "$@"); }
    _e2e_pg "$E2E_PG_BIN/initdb" -D "$E2E_PG_DIR/data" -U memotak --auth=trust -N -E UTF8 --locale=C \
        >"$E2E_DIR/postgres.out" 2>&1 || e2e_fail "initdb failed (see $E2E_DIR/postgres.out)"
    port=$(tb_free_port)
    # The pid is the server's own: its TERM is a smart shutdown, which
    # tb_cleanup sends after the nodes (started later) have gone.
    (cd "$E2E_PG_DIR" && exec setsid setpriv --reuid="$user" --regid="$user" --clear-groups -- \
        "$E2E_PG_BIN/postgres" -D "$E2E_PG_DIR/data" -c listen_addresses=127.0.0.1 -c port="$port" \
        -c unix_socket_directories="$E2E_PG_DIR" -c max_connections=20 -c shared_buffers=16MB \
        >>"$E2E_DIR/postgres.out" 2>&1 </dev/null) &
    tb_track "$!" postgres
    tb_wait_until 30 _e2e_pg "$E2E_PG_BIN/pg_isready" -q -h 127.0.0.1 -p "$port" ||
        e2e_fail "PostgreSQL did not start (see $E2E_DIR/postgres.out)"
    _e2e_pg "$E2E_PG_BIN/createdb" -h 127.0.0.1 -p "$port" -U memotak memotak >>"$E2E_DIR/postgres.out" 2>&1 ||
        e2e_fail "createdb failed (see $E2E_DIR/postgres.out)"
    E2E_PG_URI=postgresql://memotak@127.0.0.1:$port/memotak
}

# e2e_require_server_option OPTION WHAT: ends the script as skipped (77)
# when the message server has no OPTION (`serve --help`).
e2e_require_server_option() {
    [[ -x $TB_SERVER_EXE ]] || e2e_fail "no message server at $TB_SERVER_EXE"
    if ! "$TB_SERVER_EXE" serve --help 2>/dev/null | grep -q -- "$1"; then
        e2e_log "SKIPPED: this message server offers no $2"
        trap - EXIT
        tb_cleanup
        exit 77
    fi
}

# e2e_make_localhost_pki: a throw-away CA and a certificate for "localhost"
# that it signed, in $E2E_DIR/pki (ca.pem, ca.der, server.pem, server.key
# readable by its owner only); sets PKI to that folder.
e2e_make_localhost_pki() {
    PKI=$E2E_DIR/pki
    mkdir -p "$PKI"
    (
        cd "$PKI"
        openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Memotak e2e CA" \
            -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
            -keyout ca.key -out ca.pem
        openssl req -new -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key -out server.csr
        printf 'subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' >server.ext
        openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext \
            -out server.pem
        openssl x509 -in ca.pem -outform DER -out ca.der
        chmod 600 server.key
    ) >"$E2E_DIR/pki.out" 2>&1 || e2e_fail "openssl could not make the certificates (see $E2E_DIR/pki.out)"
}

# e2e_hosts NAME ADDRESS...: the name NAME stands for these addresses, in
# this order, for the Memotak.exe that e2e_start_memotak starts next: it
# runs in a mount namespace of its own, where $E2E_DIR/hosts (the machine's
# own /etc/hosts and NAME's lines) is mounted over /etc/hosts. The machine's
# file is never touched. Needs root (unshare -m).
E2E_HOSTS=
e2e_hosts() {
    local name=$1 address
    shift
    (($(id -u) == 0)) || e2e_fail "a private /etc/hosts needs root (unshare --mount)"
    E2E_HOSTS=$E2E_DIR/hosts
    cp /etc/hosts "$E2E_HOSTS"
    for address in "$@"; do printf '%s %s\n' "$address" "$name" >>"$E2E_HOSTS"; done
}

# e2e_hold_port: a port of 127.0.0.1 (E2E_HELD_PORT) that refuses
# connections until a server listens on it. A helper binds it (any free
# one, as the server's own port 0 would) and holds it without listening, so
# no other program can take it meanwhile; a server started with --port
# E2E_HELD_PORT binds it beside the helper (both reuse the address), and
# e2e_release_port then lets the helper go.
E2E_HELD_PORT=
E2E_PORT_HOLDER=
e2e_hold_port() {
    local file=$E2E_DIR/held.port
    e2e_release_port
    rm -f "$file"
    setsid perl -MSocket -e '
        socket(my $s, PF_INET, SOCK_STREAM, 0) or die "socket: $!";
        setsockopt($s, SOL_SOCKET, SO_REUSEADDR, 1) or die "setsockopt: $!";
        bind($s, sockaddr_in(0, INADDR_LOOPBACK)) or die "bind: $!";
        my ($port) = sockaddr_in(getsockname($s));
        open(my $out, ">", "$ARGV[0].new") or die "$ARGV[0]: $!";
        print $out "$port\n";
        close($out);
        rename("$ARGV[0].new", $ARGV[0]) or die "rename: $!";
        sleep 600;' "$file" >"$E2E_DIR/port-holder.out" 2>&1 </dev/null &
    E2E_PORT_HOLDER=$!
    tb_track "$E2E_PORT_HOLDER" port-holder
    tb_wait_file 5 "$file" '^[0-9]+$' || e2e_fail "cannot hold a port (see $E2E_DIR/port-holder.out)"
    E2E_HELD_PORT=$(tr -dc 0-9 <"$file")
}
e2e_release_port() {
    [[ -n $E2E_PORT_HOLDER ]] && tb_stop_pid "$E2E_PORT_HOLDER"
    E2E_PORT_HOLDER=
}

# e2e_send [--from NAME] [--to USER] [--escapes] TEXT...: a message from the
# server (default: to the local user). Fails the test unless it is stored.
e2e_send() { _e2e_admin send "$@"; }
# e2e_send_as NAME TEXT: a message from the colleague NAME to USER, sent from
# NAME's own client session; returns once the server has stored it.
e2e_send_as() {
    tb_send_as "$1" "$USER" "$2" "$E2E_DIR/server.log" || e2e_fail "the message from $1 was not stored"
}
# e2e_error [--to USER] TEXT...: an error frame to the user's sessions.
e2e_error() { _e2e_admin error "$@"; }
# e2e_kick [--to USER]: the server closes the user's sessions.
e2e_kick() { _e2e_admin kick "$@"; }

_e2e_admin() {
    local command=$1 to=() status=0
    shift
    [[ " $* " == *" --to "* ]] || to=(--to "$USER")
    "$TB_SERVER_EXE" "$command" --socket "$TB_SERVER_SOCKET" "${to[@]}" "$@" >>"$E2E_DIR/admin.out" 2>&1 || status=$?
    ((status == 0)) || e2e_fail "memotak-server $command $* ended with $status (see $E2E_DIR/admin.out)"
}

# e2e_peer_logon NAME: another client, NAME, logs on over a plain socket
# (E2E_PEER_FD); what the server sends it shows in the frame log as
# "out NAME ...". e2e_peer_logoff closes it.
E2E_PEER_FD=
e2e_peer_logon() {
    exec {E2E_PEER_FD}<>"/dev/tcp/127.0.0.1/$E2E_PORT" || e2e_fail "cannot reach the server as $1"
    printf '\002CONNECT\n%s\ne2e-peer\n0000\003' "$1" >&"$E2E_PEER_FD"
}
e2e_peer_logoff() {
    [[ -n $E2E_PEER_FD ]] && exec {E2E_PEER_FD}>&-
    E2E_PEER_FD=
}

# e2e_users: the server's user directory ("NAME sessions=N inbox=N ...").
e2e_users() { "$TB_SERVER_EXE" users --socket "$TB_SERVER_SOCKET" 2>>"$E2E_DIR/admin.out"; }

# e2e_wait_log TEXT [SECONDS]: waits (default 10 s) for a frame-log line that
# holds TEXT (a fixed string). e2e_wait_log_re: the same with an extended
# regular expression.
e2e_wait_log() { tb_wait_until "${2:-10}" grep -Fq -- "$1" "$E2E_DIR/server.log" 2>/dev/null; }
e2e_wait_log_re() { tb_wait_until "${2:-10}" grep -Eq -- "$1" "$E2E_DIR/server.log" 2>/dev/null; }

# e2e_count_log TEXT: how many frame-log lines hold TEXT.
e2e_count_log() { grep -Fc -- "$1" "$E2E_DIR/server.log" 2>/dev/null || true; }

# ---------------------------------------------------------------- settings

# e2e_settings HOST PORT: the installer's settings, ServerName as REG_SZ and
# PortNumber as REG_DWORD.
e2e_settings() { tb_settings "$1" "$2" || e2e_fail "cannot write $TB_SETTINGS_KEY"; }

# e2e_reset_settings: the key as the installer leaves it, with no values.
e2e_reset_settings() {
    wine reg delete "$TB_SETTINGS_KEY" /f >/dev/null 2>&1 || true
    wine reg add "$TB_SETTINGS_KEY" /f >/dev/null || e2e_fail "cannot create $TB_SETTINGS_KEY"
    wine reg delete "$TB_SETTINGS_KEY" /ve /f >/dev/null 2>&1 || true
}

# ---------------------------------------------------------------- the program

# e2e_start_memotak: Memotak.exe under Wine (E2E_MEMOTAK_PID), its output in
# $E2E_DIR/memotak.out.
e2e_start_memotak() {
    [[ -f $TB_MEMOTAK_EXE ]] || e2e_fail "no program at $TB_MEMOTAK_EXE (MEMOTAK_EXE)"
    if [[ -n $E2E_HOSTS ]]; then
        # unshare execs the shell, which execs wine: the process is the
        # program's. Its Wine reaches the session's wineserver through the
        # socket under /tmp, which the namespace shares.
        setsid unshare --mount --propagation private sh -c 'mount --bind "$1" /etc/hosts && exec wine "$2"' \
            sh "$E2E_HOSTS" "$TB_MEMOTAK_EXE" >"$E2E_DIR/memotak.out" 2>&1 </dev/null &
    else
        setsid wine "$TB_MEMOTAK_EXE" >"$E2E_DIR/memotak.out" 2>&1 </dev/null &
    fi
    E2E_MEMOTAK_PID=$!
    tb_track "$E2E_MEMOTAK_PID" Memotak.exe
}

e2e_memotak_running() { [[ -n $E2E_MEMOTAK_PID ]] && tb_alive "$E2E_MEMOTAK_PID"; }

# e2e_wait_exit [SECONDS]: waits (default 10 s) for Memotak.exe to end and
# sets E2E_EXIT_CODE; fails the test when it does not end.
e2e_wait_exit() {
    tb_wait_until "${1:-10}" _e2e_memotak_gone || e2e_fail "Memotak.exe did not end within ${1:-10} s"
    E2E_EXIT_CODE=0
    wait "$E2E_MEMOTAK_PID" 2>/dev/null || E2E_EXIT_CODE=$?
}
_e2e_memotak_gone() { ! e2e_memotak_running; }

# ---------------------------------------------------------------- screen

# e2e_wait_window NAME [SECONDS]: waits (default 10 s) for a window whose
# title matches the regular expression NAME; prints its id.
e2e_wait_window() { tb_wait_window "${2:-10}" "$1"; }

# e2e_visible_windows NAME: ids of the mapped windows whose title matches NAME.
# A search that meets a window going away fails with an X error and an
# incomplete list: it is asked again.
e2e_visible_windows() {
    local ids attempt
    for attempt in 1 2 3 4 5; do
        if ids=$(xdotool search --onlyvisible --name "$1" 2>"$E2E_DIR/xdotool.err") ||
            [[ ! -s $E2E_DIR/xdotool.err ]]; then
            [[ -n $ids ]] && echo "$ids"
            return 0
        fi
        sleep 0.05
    done
    return 1
}

# e2e_wait_tray_icon [SECONDS]: waits (default 10 s) for an icon in the
# notification area; sets E2E_TRAY_X and E2E_TRAY_Y to its centre.
e2e_wait_tray_icon() {
    tb_wait_tray_icons "${1:-10}" || return 1
    local x y w h
    read -r x y w h < <(tb_tray_icons | tail -n 1)
    E2E_TRAY_X=$((x + w / 2))
    E2E_TRAY_Y=$((y + h / 2))
}

# e2e_tray_click BUTTON [REPEAT]: clicks the tray icon (1 left, 3 right);
# REPEAT 2 makes a double click.
e2e_tray_click() {
    [[ -n ${E2E_TRAY_X:-} ]] || e2e_wait_tray_icon || e2e_fail "no tray icon"
    xdotool mousemove "$E2E_TRAY_X" "$E2E_TRAY_Y"
    sleep 0.1
    xdotool click --repeat "${2:-1}" --delay 80 "$1"
}

# e2e_screenshot NAME: $E2E_DIR/NAME.png; prints the path.
e2e_screenshot() {
    tb_screenshot "$E2E_DIR/$1.png" && echo "$E2E_DIR/$1.png"
}
