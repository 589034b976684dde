#!/usr/bin/env bash
# Runs Memotak against the project's own message server on this machine.
#
#   bash tools/run.sh
#
# Sets up and builds what is missing (tools/setup.sh), starts the message
# server on 127.0.0.1, stores its address in the installer's registry key and
# starts Memotak.exe under Wine:
#   - with DISPLAY set, on that desktop;
#   - without, on a private X server with a notification area (trayer); the
#     server then delivers a welcome message and a screenshot is saved.
# Runs until Ctrl+C, or until Memotak.exe ends (tray menu, Exit); then stops
# everything it started. Logs and screenshots: build/run/.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bash "$here/setup.sh"

# shellcheck source=tools/testbed.sh
source "$here/testbed.sh"
tb_export_env
RUN=$TB_BUILD/run
TB_LOGDIR=$RUN
mkdir -p "$RUN"
rm -f "$RUN"/*.png

trap tb_cleanup EXIT
trap 'echo; tb_say "stopping"; exit 0' INT TERM

[[ -f $TB_MEMOTAK_EXE ]] || tb_die "no $TB_MEMOTAK_EXE: the Windows build does not make it yet"

own_display=0
if [[ -z ${DISPLAY:-} ]]; then
    own_display=1
    tb_start_x
    tb_start_tray
    tb_say "display: private X server $DISPLAY (1280x1024) with trayer"
else
    tb_say "display: $DISPLAY"
fi
tb_start_wine

# Two colleagues besides the local user, so that the compose dialog has
# someone to offer, and a team of the three (@team in the list, with the
# built-in @everyone); the welcome note comes from one of them.
tb_start_server "$RUN" --user "$USER" --user alice --user bob --group "team: $USER, alice, bob" \
    --log "$RUN/server.log"
tb_say "server: 127.0.0.1:$TB_SERVER_PORT, user $USER (database: $RUN/memotak.db, frames: $RUN/server.log)"
tb_settings 127.0.0.1 "$TB_SERVER_PORT" || tb_die "cannot write $TB_SETTINGS_KEY"

setsid wine "$TB_MEMOTAK_EXE" >"$RUN/memotak.out" 2>&1 </dev/null &
memotak=$!
tb_track "$memotak" Memotak.exe
started=$(tb_now)
tb_say "memotak: started (output: $RUN/memotak.out)"

# sleep_until SECONDS: sleeps until SECONDS after the start, or until
# Memotak.exe has ended.
sleep_until() {
    local deadline=$((started + ${1%.*} * 1000000))
    while (($(tb_now) < deadline)) && tb_alive "$memotak"; do
        sleep 0.1
    done
    tb_alive "$memotak"
}

# The client logs on as soon as it has connected; a frame from it in the
# server's log means it is there.
connected() { grep -q '^in ' "$RUN/server.log" 2>/dev/null; }

if ((own_display)); then
    if sleep_until 1; then
        tb_refresh_tray
        tb_screenshot "$RUN/splash.png" && tb_say "screenshot (splash): $RUN/splash.png"
    fi
    tb_wait_until 8 connected || tb_warn "no frame from Memotak yet; sending the welcome message anyway"
    sent=$(tb_now)
    if tb_send_as alice "$USER" \
        "Welcome to Memotak! This note came from the message server on 127.0.0.1:$TB_SERVER_PORT." \
        "$RUN/server.log"; then
        tb_say "server: welcome message sent to $USER"
    else
        tb_warn "the welcome message was not stored; see $RUN/server.log"
    fi
    # The note is up about a second after the message is sent.
    shot_at=$(((sent - started) / 1000000 + 2))
    ((shot_at >= 5)) || shot_at=5
    if sleep_until "$shot_at"; then
        tb_refresh_tray
        tb_screenshot "$RUN/screenshot.png" && tb_say "screenshot: $RUN/screenshot.png"
    fi
fi

tb_alive "$memotak" && tb_say "running; Ctrl+C stops Memotak, the server and the test bed"
status=0
wait "$memotak" || status=$?
tb_say "memotak: ended by itself (exit code $status); stopping"
exit "$status"
