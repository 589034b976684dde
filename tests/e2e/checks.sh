# shellcheck shell=bash
# What the user sees, as conditions the tests wait for.

# no_window NAME: no mapped window's title matches NAME.
no_window() { local ids; ids=$(e2e_visible_windows "$1") && [[ -z $ids ]]; }

# windows_at_least COUNT NAME: COUNT or more mapped windows match NAME.
windows_at_least() { local ids; ids=$(e2e_visible_windows "$2") && (($(grep -c . <<<"$ids") >= $1)); }

# connects_at_least COUNT: the server has seen COUNT log-ons.
connects_at_least() { (($(e2e_count_log "[STX]CONNECT[LF]") >= $1)); }

# tray_empty: no icon is docked.
tray_empty() { (($(tb_tray_icons | wc -l) == 0)); }

# The tray icon's picture: "stop" while the red stop sign shows, "program"
# while the grey picture does, "blank" for neither.

# tray_picture: prints stop or program for the icon docked last.
tray_picture() {
    local x y w h shot=$E2E_DIR/tray.png
    read -r x y w h < <(tb_tray_icons | tail -n 1)
    [[ -n ${w:-} ]] || { echo none; return; }
    tb_refresh_tray
    sleep 0.2
    tb_screenshot "$shot" || { echo none; return; }
    /usr/bin/convert "$shot" -crop "${w}x${h}+${x}+${y}" +repage -depth 8 txt:- 2>/dev/null |
        sed -nE 's/^[^(]*\(([0-9]+),([0-9]+),([0-9]+).*/\1 \2 \3/p' |
        awk '$1 > 170 && $2 < 90 && $3 < 90 { red++ }
             $1 < 150 && $1 - $3 < 25 && $3 - $1 < 25 { grey++ }
             END { print (red > 20 ? "stop" : grey > 40 ? "program" : "blank") }'
}

# wait_tray_picture PICTURE SECONDS: waits until the icon shows PICTURE.
wait_tray_picture() {
    local deadline=$((SECONDS + $2))
    while ((SECONDS <= deadline)); do
        [[ $(tray_picture) == "$1" ]] && return 0
        sleep 0.2
    done
    return 1
}

# menu_shown: a menu of the program is open. Wine maps its menu windows
# ("#32768") as top-level windows of memotak.exe without a name; the
# program's other windows all have one.
menu_shown() {
    local id name
    for id in $(xdotool search --onlyvisible --class '^memotak\.exe$' 2>/dev/null); do
        name=$(xdotool getwindowname "$id" 2>/dev/null) && [[ -z $name ]] && return 0
    done
    return 1
}
no_menu() { ! menu_shown; }

# open_tray_menu: right-clicks the tray icon and waits for its menu.
open_tray_menu() {
    e2e_tray_click 3
    tb_wait_until 3 menu_shown || e2e_fail "no menu on a right-click of the tray icon"
}

# exit_from_tray_menu: chooses "Exit", the tray menu's last entry, and waits
# for the program to end and its icon to leave the tray. A program that is
# killed instead leaves a dead icon behind in the tray host.
exit_from_tray_menu() {
    open_tray_menu
    xdotool key Up
    xdotool key Return
    e2e_wait_exit 10
    tb_wait_until 5 tray_empty || e2e_fail "the icon stayed in the tray"
}
