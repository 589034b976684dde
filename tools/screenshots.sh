#!/usr/bin/env bash
# Takes the README's screenshots: Memotak under Wine on a private X server
# with trayer, against the project's server, as tools/run.sh runs it.
#
#   bash tools/screenshots.sh
#
# Writes docs/screenshots/note.png, compose.png, quickbar.png and
# config.png, each cropped to what it shows and shown at twice its size,
# every pixel as four, so that the 8-point labels read on today's screens.
# Logs: build/screenshots/.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tools/testbed.sh
source "$here/testbed.sh"
tb_export_env
OUT=$TB_ROOT/docs/screenshots
WORK=$TB_BUILD/screenshots
TB_LOGDIR=$WORK
rm -rf "$WORK"
mkdir -p "$OUT" "$WORK"
[[ -f $TB_MEMOTAK_EXE && -x $TB_SERVER_EXE ]] || tb_die "build first: bash tools/setup.sh"

trap tb_cleanup EXIT
trap 'exit 130' INT TERM
unset DISPLAY
tb_start_x
tb_start_tray
tb_start_wine
# A team group beside the built-in @everyone, as the Quick start's run has.
tb_start_server "$WORK" --user "$USER" --user mjones --user asmith --user bwilson \
    --group "team: $USER, mjones, asmith" --log "$WORK/server.log"
tb_settings 127.0.0.1 "$TB_SERVER_PORT" || tb_die "cannot write $TB_SETTINGS_KEY"
setsid wine "$TB_MEMOTAK_EXE" >"$WORK/memotak.out" 2>&1 </dev/null &
memotak=$!
tb_track "$memotak" Memotak.exe

visible() { xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1; }
has_visible() { [[ -n $(visible "$1") ]]; }
gone() { ! has_visible "$1"; }
# The program's mapped windows without a title: menus, the compose dialog
# and its drop-down list; prints "ID X Y W H" for each.
nameless() {
    local id X Y WIDTH HEIGHT
    for id in $(xdotool search --onlyvisible --class '^memotak\.exe$' 2>/dev/null); do
        [[ -z $(xdotool getwindowname "$id" 2>/dev/null) ]] || continue
        eval "$(xdotool getwindowgeometry --shell "$id" | grep -E '^(X|Y|WIDTH|HEIGHT)=')"
        echo "$id $X $Y $WIDTH $HEIGHT"
    done
}
rect() {
    local X Y WIDTH HEIGHT
    eval "$(xdotool getwindowgeometry --shell "$1" | grep -E '^(X|Y|WIDTH|HEIGHT)=')"
    echo "$X $Y $WIDTH $HEIGHT"
}
click() { xdotool mousemove "$1" "$2"; sleep 0.1; xdotool click "${3:-1}"; }
connected() { grep -q "CONNECT" "$WORK/server.log" 2>/dev/null; }
# shot NAME X Y W H: the screen, cropped (clipped to the screen), enlarged
# SCALE times without smoothing, and stripped.
SCALE=2
shot() {
    local x=$2 y=$3 w=$4 h=$5
    ((x < 0)) && { w=$((w + x)); x=0; }
    ((y < 0)) && { h=$((h + y)); y=0; }
    tb_screenshot "$WORK/screen.png"
    /usr/bin/convert "$WORK/screen.png" -crop "${w}x${h}+${x}+${y}" +repage \
        -filter point -resize "$((SCALE * 100))%" -strip "$OUT/$1.png"
    tb_say "screenshot: $OUT/$1.png ($((w * SCALE))x$((h * SCALE)), from ${w}x$h)"
}

tb_wait_until 15 connected || tb_die "Memotak did not connect"
tb_wait_tray_icons 10 || tb_die "no tray icon"
sleep 0.5
tb_refresh_tray
read -r ix iy iw ih < <(tb_tray_icons | tail -n 1)
tx=$((ix + iw / 2)) ty=$((iy + ih / 2))

# A note, with its buttons and logo (template 128 x 98, 1.5 pixels a unit).
tb_send_as mjones "$USER" "The printer on the second floor works again. Thanks for your patience!" \
    "$WORK/server.log" || tb_die "the message from mjones was not stored"
tb_wait_until 5 has_visible '^A Memotak$' || tb_die "no note"
note=$(visible '^A Memotak$')
read -r nx ny nw nh < <(rect "$note")
xdotool mousemove 700 700
sleep 0.5
shot note "$((nx - 4))" "$((ny - 4))" "$((nw + 8))" "$((nh + 8))"

# The compose dialog of a reply, its user list dropped down; first the note
# is dragged by its hand into the screen's middle (the dialog opens over it).
k=$(((nw - nh) * 100 / 30))   # hundredths of a pixel per unit
xdotool mousemove "$((nx + 3 + 9 * k / 100))" "$((ny + 3 + 6 * k / 100))" mousedown 1
for step in 1 2 3 4 5 6 7 8; do
    xdotool mousemove "$((nx + 3 + 9 * k / 100 + step * 40))" "$((ny + 3 + 6 * k / 100 + step * 30))"
    sleep 0.05
done
xdotool mouseup 1
sleep 0.3
read -r nx ny nw nh < <(rect "$note")
click "$((nx + 3 + 29 * k / 100))" "$((ny + 3 + 6 * k / 100))"
compose_up() { [[ $(nameless | wc -l) -ge 1 ]]; }
tb_wait_until 5 compose_up || tb_die "no compose dialog"
sleep 0.5
read -r compose cx cy cw ch < <(nameless | head -n 1)
click "$((cx + 3 + 72 * k / 100))" "$((cy + 3 + 50 * k / 100))"
xdotool type --delay 20 "Great, thank you!"
click "$((cx + 3 + 102 * k / 100))" "$((cy + 3 + 6 * k / 100))"
dropped() { [[ $(nameless | wc -l) -ge 2 ]]; }
tb_wait_until 3 dropped || tb_warn "the user list did not drop down"
sleep 0.3
# The list drops below the dialog and may reach past its right edge.
right=$((cx + cw)) bottom=$((cy + ch))
while read -r _ lx ly lw lh; do
    ((lx + lw > right)) && right=$((lx + lw))
    ((ly + lh > bottom)) && bottom=$((ly + lh))
done < <(nameless)
shot compose "$((cx - 4))" "$((cy - 4))" "$((right - cx + 8))" "$((bottom - cy + 8))"
xdotool key Escape
sleep 0.3
xdotool key Escape
no_compose() { [[ $(nameless | wc -l) -eq 0 ]]; }
tb_wait_until 3 no_compose || tb_warn "the compose dialog stayed open"

# The quick bar beside the tray icon.
xdotool mousemove 640 600
sleep 0.1
xdotool mousemove "$((tx - 1))" "$ty"
sleep 0.05
xdotool mousemove "$tx" "$ty"
tb_wait_until 2 has_visible '^Memotak Quick Bar$' || tb_die "no quick bar"
read -r bx by bw bh < <(rect "$(visible '^Memotak Quick Bar$')")
# The pointer onto the bar's right end (the bar stays while it rests there),
# so that the icon's tip, which comes after a while on the icon, goes.
xdotool mousemove "$((bx + bw - 3))" "$((by + bh - 3))"
# tip_shown: a mapped window of the tray's host process over the bar.
tip_shown() {
    local id X Y WIDTH HEIGHT
    for id in $(xdotool search --onlyvisible --class '^explorer\.exe$' 2>/dev/null); do
        eval "$(xdotool getwindowgeometry --shell "$id" | grep -E '^(X|Y|WIDTH|HEIGHT)=')"
        ((X < bx + bw && X + WIDTH > bx && Y < by + bh && Y + HEIGHT > by)) && return 0
    done
    return 1
}
no_tip() { ! tip_shown; }
tb_wait_until 3 no_tip || tb_warn "the tray icon's tip stays over the quick bar"
sleep 0.3
shot quickbar 0 0 "$((bx + bw + 40))" "$((by + bh + 16))"

# open_menu: right-clicks the tray icon until the menu is up (a nameless
# window that was not there before the click). A docked icon sometimes takes
# no click until its window is mapped anew.
menu_up() { nameless | awk -v before="$1" 'index(before, " " $1 " ") == 0 { found = 1 } END { exit !found }'; }
open_menu() {
    local before
    before=" $(nameless | awk '{ printf "%s ", $1 }')"
    for _ in 1 2; do
        click "$tx" "$ty" 3
        tb_wait_until 2 menu_up "$before" && return 0
        tb_refresh_tray
    done
    return 1
}

# The configuration dialog, opened once the bar has gone again.
tb_wait_until 4 gone '^Memotak Quick Bar$' || true
open_menu || tb_die "no tray menu"
xdotool key Down Down Down Down Down Return
tb_wait_until 3 has_visible '^Configuration$' || tb_die "no Configuration dialog"
sleep 0.3
read -r fx fy fw fh < <(rect "$(visible '^Configuration$')")
xdotool mousemove 5 700
shot config "$((fx - 4))" "$((fy - 4))" "$((fw + 8))" "$((fh + 8))"
xdotool key Escape
tb_wait_until 3 gone '^Configuration$' || tb_warn "the Configuration dialog stayed open"

# Exit from the tray menu, so that no dead icon stays behind.
if open_menu; then
    xdotool key Up Return
else
    tb_warn "no tray menu for Exit; the cleanup stops Memotak"
fi
ended() { ! tb_alive "$memotak" && ! tb_tray_icons | grep -q .; }
tb_wait_until 10 ended || tb_warn "Memotak did not end from the tray menu"
ls -l "$OUT"
