# shellcheck shell=bash
# Memotak's test bed: a private X server with a notification-area host
# (trayer), a Wine session bound to that display, and the processes that
# scripts start on top of it.
#
# Sourced by tools/setup.sh, tools/run.sh, tools/test.sh and tests/e2e/lib.sh.
# Sourcing only defines variables and functions; nothing is started.
#
#   tb_export_env             WINEPREFIX, WINEARCH, WINEDEBUG, WINEDLLOVERRIDES,
#                             USER (the name the program logs on with)
#   tb_start_x                Xvfb on a free display; exports DISPLAY
#   tb_start_tray             trayer on $DISPLAY, waits for its panel
#   tb_start_wine [EXE]       persistent wineserver on $DISPLAY, then EXE
#                             (normally wine_keepalive.exe) until it says ready
#   tb_start_server DIR ARGS  the message server on 127.0.0.1, a free port
#   tb_send_as FROM TO TEXT LOG  a message from FROM's own client session
#   tb_settings HOST PORT     the installer's registry settings
#   tb_tray_icons             the icons docked in trayer's panel
#   tb_track PID NAME         have tb_cleanup stop a process started elsewhere
#   tb_cleanup                stop everything above, newest first; safe to call
#                             twice and from an EXIT trap
#
# Every process that outlives a function call gets its output sent to a log
# in $TB_LOGDIR and its input from /dev/null, so that none of them holds the
# caller's pipes open (ctest and CI runners wait for end-of-file on those),
# and a session of its own (setsid), so that Ctrl+C reaches only the script,
# whose cleanup then takes everything down in order.

TB_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TB_BUILD=$TB_ROOT/build
TB_PREFIX=$TB_BUILD/wineprefix
TB_PREFIX_OWNER=$TB_BUILD/wineprefix.owner
TB_LOGDIR=${TB_LOGDIR:-$TB_BUILD/logs}
# shellcheck disable=SC2034 # (used by the scripts that source this file)
TB_SERVER_EXE=${MEMOTAK_SERVER:-$TB_BUILD/native/server/memotak-server}
TB_MEMOTAK_EXE=${MEMOTAK_EXE:-$TB_BUILD/win32/Memotak.exe}
TB_KEEPALIVE_EXE=$TB_BUILD/win32/tests/win/wine_keepalive.exe
# The installer's registry key: the program reads it and never creates it.
TB_SETTINGS_KEY='HKLM\Software\Tarvenix\Memotak'

# What tb_cleanup stops, oldest first: "PID NAME" or "wineserver".
TB_STACK=()
TB_PREFIX_CLAIMED=0

tb_say() { printf '[memotak] %s\n' "$*"; }
tb_warn() { printf '[memotak] %s\n' "$*" >&2; }
tb_die() { tb_warn "error: $*"; exit 1; }

# Timings: microseconds since the epoch, and a readable difference.
tb_now() { echo "${EPOCHREALTIME//[!0-9]/}"; }
tb_since() {
    local d=$(($(tb_now) - $1))
    printf '%d.%d s' $((d / 1000000)) $((d % 1000000 / 100000))
}

tb_export_env() {
    # Wine's GetUserNameA answers $USER, or the passwd name when it is unset:
    # pin it, so that scripts and the program agree on the local user.
    export USER=${USER:-$(id -un)}
    export WINEPREFIX=$TB_PREFIX
    export WINEARCH=win32
    export WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree,mshtml="
}

# ---------------------------------------------------------------- waiting

# tb_wait_until SECONDS COMMAND...: runs COMMAND every 0.1 s until it
# succeeds; fails once SECONDS (may have a fraction) have passed.
tb_wait_until() {
    local whole=${1%%.*} fraction=
    [[ $1 == *.* ]] && fraction=${1#*.}
    fraction=${fraction}000000
    local deadline=$(($(tb_now) + ${whole:-0} * 1000000 + 10#${fraction:0:6}))
    shift
    until "$@"; do
        (($(tb_now) < deadline)) || return 1
        sleep 0.1
    done
}

# tb_wait_file SECONDS FILE PATTERN: waits until FILE holds a line matching
# the extended regular expression PATTERN.
tb_wait_file() {
    tb_wait_until "$1" grep -Eq -- "$3" "$2" 2>/dev/null
}

# tb_wait_window SECONDS NAME: waits until a window whose name matches the
# regular expression NAME exists on $DISPLAY; prints its id.
tb_wait_window() {
    local limit=$1 name=$2
    tb_wait_until "$limit" _tb_has_window "$name" || return 1
    xdotool search --name "$name" 2>/dev/null | head -n 1
}
_tb_has_window() { xdotool search --name "$1" >/dev/null 2>&1; }

# ---------------------------------------------------------------- processes

# True while PID runs (a zombie does not count).
tb_alive() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    [[ ${stat%% *} != Z ]]
}

tb_track() { TB_STACK+=("$1 $2"); }

# tb_stop_pid PID [SECONDS]: SIGTERM, then SIGKILL once SECONDS (default 5)
# have passed; reaps the process when it is a child of this shell.
tb_stop_pid() {
    local pid=$1 limit=${2:-5}
    if tb_alive "$pid"; then
        kill -TERM "$pid" 2>/dev/null || true
        if ! tb_wait_until "$limit" _tb_gone "$pid"; then
            kill -KILL "$pid" 2>/dev/null || true
            tb_wait_until 2 _tb_gone "$pid" || true
        fi
    fi
    wait "$pid" 2>/dev/null || true
}
_tb_gone() { ! tb_alive "$1"; }

# A free TCP port on this machine (no socket bound to it), picked at random
# so that tests running side by side rarely pick the same one.
tb_free_port() {
    local used=" " address port tries
    while read -r _ address _; do
        [[ $address == *:* ]] && used+="$((16#${address##*:})) "
    done < <(tail -q -n +2 /proc/net/tcp /proc/net/tcp6 2>/dev/null)
    for ((tries = 0; tries < 100; tries++)); do
        port=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
        if [[ $used != *" $port "* ]]; then
            echo "$port"
            return 0
        fi
    done
    return 1
}

# ---------------------------------------------------------------- X and tray

tb_start_x() {
    mkdir -p "$TB_LOGDIR"
    local fdfile=$TB_LOGDIR/xvfb.display
    : >"$fdfile"
    # -displayfd lets the server pick the first free display itself and tell
    # us which one once it accepts connections.
    setsid Xvfb -displayfd 9 -screen 0 1280x1024x24 -nolisten tcp -noreset \
        9>"$fdfile" >"$TB_LOGDIR/xvfb.log" 2>&1 </dev/null &
    local pid=$!
    tb_track "$pid" Xvfb
    if ! tb_wait_file 15 "$fdfile" '^[0-9]+$'; then
        tb_warn "Xvfb did not start; see $TB_LOGDIR/xvfb.log"
        return 1
    fi
    DISPLAY=":$(head -n 1 "$fdfile")"
    export DISPLAY
    if ! tb_wait_until 10 _tb_x_answers; then
        tb_warn "Xvfb on $DISPLAY does not answer"
        return 1
    fi
}
_tb_x_answers() { xdpyinfo >/dev/null 2>&1; }

tb_start_tray() {
    setsid trayer --edge top --align left --widthtype request --height 24 \
        --SetDockType true --transparent false \
        >"$TB_LOGDIR/trayer.log" 2>&1 </dev/null &
    tb_track "$!" trayer
    # trayer names its window "panel"; Wine docks icons once it exists.
    if ! tb_wait_until 10 _tb_has_panel; then
        tb_warn "trayer did not come up on $DISPLAY; see $TB_LOGDIR/trayer.log"
        return 1
    fi
}
_tb_has_panel() { xwininfo -root -tree 2>/dev/null | grep -q '"panel"'; }

# The icons docked in trayer's panel, one line each: "X Y WIDTH HEIGHT", the
# top left corner in root coordinates. Wine's explorer docks an icon about a
# second after Shell_NotifyIcon(NIM_ADD) (sooner once explorer runs).
tb_tray_icons() {
    xwininfo -root -tree 2>/dev/null | awk '
        /"panel": \("panel" "trayer"\)/ { match($0, /^ */); depth = RLENGTH; inside = 1; next }
        inside {
            match($0, /^ */)
            if (RLENGTH <= depth && $0 ~ /0x/) { inside = 0; next }
            if ($0 ~ /\("explorer\.exe" "explorer\.exe"\)/) {
                size = $(NF - 1); where = $NF
                split(size, s, /[x+-]/); split(where, w, /[+]/)
                print w[2], w[3], s[1], s[2]
            }
        }'
}

# tb_refresh_tray: maps every docked icon window anew. Wine paints a docked
# icon before the tray host has mapped its window, and an icon whose picture
# changes soon after docking can stay blank until its window is exposed.
tb_refresh_tray() {
    local window
    for window in $(xwininfo -root -tree 2>/dev/null | awk '
        /"panel": \("panel" "trayer"\)/ { inside = 1; next }
        inside && /\("explorer\.exe" "explorer\.exe"\)/ { print $1 }
        inside && /^     0x/ { inside = 0 }'); do
        # Wine must see the unmap before the map comes, or nothing is exposed.
        xdotool windowunmap --sync "$window" 2>/dev/null || true
        sleep 0.2
        xdotool windowmap --sync "$window" 2>/dev/null || true
    done
}

# tb_wait_tray_icons SECONDS [COUNT]: waits until at least COUNT (default 1)
# icons are docked.
tb_wait_tray_icons() {
    tb_wait_until "$1" _tb_tray_count_at_least "${2:-1}"
}
_tb_tray_count_at_least() { (($(tb_tray_icons | wc -l) >= $1)); }

# ---------------------------------------------------------------- Wine

# One session at a time may drive the prefix: a wineserver stays bound to the
# X display its first client used, so a second session would both steal and
# break the first one. The owner file names the process that holds it.
tb_prefix_owner() {
    local pid
    pid=$(cut -d' ' -f1 "$TB_PREFIX_OWNER" 2>/dev/null) || return 1
    [[ $pid =~ ^[0-9]+$ ]] && tb_alive "$pid" && [[ $pid != "$$" ]] && echo "$pid"
}

tb_claim_prefix() {
    ((TB_PREFIX_CLAIMED)) && return 0
    local owner
    if owner=$(tb_prefix_owner); then
        tb_warn "the Wine prefix is in use by process $owner ($(cut -d' ' -f2- "$TB_PREFIX_OWNER")); stop it first"
        return 1
    fi
    mkdir -p "$TB_BUILD"
    echo "$$ $(basename "$0")" >"$TB_PREFIX_OWNER"
    TB_PREFIX_CLAIMED=1
}

tb_release_prefix() {
    if ((TB_PREFIX_CLAIMED)); then
        rm -f "$TB_PREFIX_OWNER"
        TB_PREFIX_CLAIMED=0
    fi
}

# Ends the prefix's wineserver and every Wine process in it, and waits until
# the registry has been written back. SIGINT makes the server kill its
# processes, but it then lingers for two seconds; SIGTERM ends it at once
# after saving the registry, but on its own leaves the processes behind,
# stuck. So: the one, then the other.
tb_wineserver_stop() {
    if wineserver -k2 >/dev/null 2>&1; then
        sleep 0.2
        wineserver -k15 >/dev/null 2>&1 || true
        if ! timeout 10 wineserver -w >/dev/null 2>&1; then
            wineserver -k9 >/dev/null 2>&1 || true
            timeout 5 wineserver -w >/dev/null 2>&1 || true
        fi
    fi
    local pid
    for pid in $(_tb_prefix_leftovers); do
        kill -KILL "$pid" 2>/dev/null || true
    done
}

# Wine processes of this prefix that outlived their server.
_tb_prefix_leftovers() {
    local exe dir
    for exe in $(find /proc -mindepth 2 -maxdepth 2 -name exe -lname '*/wine*' 2>/dev/null); do
        dir=${exe%/exe}
        tr '\0' '\n' <"$dir/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$TB_PREFIX" && echo "${dir#/proc/}"
    done
    return 0
}

# tb_start_wine [EXE]: a persistent wineserver bound to $DISPLAY, then EXE
# under Wine until it prints "ready" (wine_keepalive.exe does).
tb_start_wine() {
    local exe=${1:-}
    tb_export_env
    [[ -f $TB_PREFIX/system.reg ]] || { tb_warn "no Wine prefix at $TB_PREFIX; run tools/setup.sh"; return 1; }
    tb_claim_prefix || return 1
    mkdir -p "$TB_LOGDIR"
    # A server left from an earlier run may be bound to another display.
    tb_wineserver_stop
    wineserver -p >"$TB_LOGDIR/wineserver.log" 2>&1 </dev/null ||
        { tb_warn "wineserver did not start"; return 1; }
    TB_STACK+=(wineserver)
    # The session's first Wine program starts Wine's helper processes, which
    # inherit its standard error and keep it for the whole session: make that
    # a log file, never the caller's terminal or pipe.
    if [[ -z $exe ]]; then
        wine cmd.exe /c exit >>"$TB_LOGDIR/wineserver.log" 2>&1 </dev/null ||
            { tb_warn "Wine does not run in $TB_PREFIX; see $TB_LOGDIR/wineserver.log"; return 1; }
    else
        local out
        out=$TB_LOGDIR/$(basename "$exe" .exe).out
        : >"$out"
        setsid wine "$exe" >"$out" 2>&1 </dev/null &
        tb_track "$!" "$(basename "$exe")"
        if ! tb_wait_file 60 "$out" '^ready'; then
            tb_warn "$(basename "$exe") did not start under Wine; see $out"
            return 1
        fi
    fi
}

# tb_settings HOST PORT: the installer's settings for the program.
tb_settings() {
    wine reg add "$TB_SETTINGS_KEY" /v ServerName /t REG_SZ /d "$1" /f >/dev/null &&
        wine reg add "$TB_SETTINGS_KEY" /v PortNumber /t REG_DWORD /d "$2" /f >/dev/null
}

# tb_start_server DIR [ARGS...]: the message server on 127.0.0.1 (or the
# loopback address in TB_SERVER_LISTEN) and a port of its choosing, its
# database DIR/memotak.db, its admin socket DIR/admin.sock and its output in
# DIR/server.out; ARGS may override any of these but the address. Sets
# TB_SERVER_PID, TB_SERVER_PORT and TB_SERVER_SOCKET once it listens.
tb_start_server() {
    local dir=$1
    shift
    [[ -x $TB_SERVER_EXE ]] || { tb_warn "no message server at $TB_SERVER_EXE; run tools/setup.sh"; return 1; }
    mkdir -p "$dir"
    rm -f "$dir/server.port"
    TB_SERVER_SOCKET=$dir/admin.sock
    setsid "$TB_SERVER_EXE" serve --listen "${TB_SERVER_LISTEN:-127.0.0.1}" --port 0 --port-file "$dir/server.port" \
        --database "$dir/memotak.db" --admin-socket "$TB_SERVER_SOCKET" "$@" \
        >"$dir/server.out" 2>&1 </dev/null &
    TB_SERVER_PID=$!
    tb_track "$TB_SERVER_PID" memotak-server
    if ! tb_wait_until 15 _tb_server_settled "$dir/server.port" || [[ ! -s $dir/server.port ]]; then
        tb_warn "the message server did not start; see $dir/server.out"
        return 1
    fi
    TB_SERVER_PORT=$(tr -dc 0-9 <"$dir/server.port")
}
_tb_server_settled() { [[ -s $1 ]] || ! tb_alive "$TB_SERVER_PID"; }

# tb_send_as FROM TO TEXT FRAMELOG: a message from FROM, sent as a
# colleague's Memotak sends it, through a client session of FROM on the
# server of tb_start_server (one sent with the admin command shows as the
# administrator's). Returns once the server has stored it: FRAMELOG, the
# server's --log, shows it (written after the turn's commit).
tb_send_as() {
    local from=$1 to=$2 text=$3 log=$4 fd before status=0
    local line="in $from [STX]MESSAGE[LF]$from[LF]$to[LF]"
    before=$(grep -Fc -- "$line" "$log" 2>/dev/null || true)
    exec {fd}<>"/dev/tcp/127.0.0.1/$TB_SERVER_PORT" || return 1
    printf '\002CONNECT\n%s\ntestbed\n0000\003\002MESSAGE\n%s\n%s\n%s\003' "$from" "$from" "$to" "$text" >&"$fd"
    tb_wait_until 5 _tb_logged_more "$log" "$line" "${before:-0}" || status=1
    exec {fd}>&-
    return "$status"
}
_tb_logged_more() { (($(grep -Fc -- "$2" "$1" 2>/dev/null || true) > $3)); }

# tb_screenshot FILE: the whole screen of $DISPLAY as a PNG.
tb_screenshot() {
    /usr/bin/import -display "$DISPLAY" -window root "$1"
}

# ---------------------------------------------------------------- cleanup

# Stops what this shell started, newest first. Keeps the exit status of the
# command that ran before it, so that `trap tb_cleanup EXIT` changes nothing.
tb_cleanup() {
    local status=$? i entry
    for ((i = ${#TB_STACK[@]} - 1; i >= 0; i--)); do
        entry=${TB_STACK[i]}
        if [[ $entry == wineserver ]]; then
            tb_wineserver_stop
        else
            tb_stop_pid "${entry%% *}"
        fi
    done
    TB_STACK=()
    tb_release_prefix
    return "$status"
}
