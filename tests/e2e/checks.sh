# shellcheck shell=bash
# What the user sees, as conditions the tests wait for.

# no_window NAME: no mapped window's title matches NAME.
no_window() { local ids; ids=$(e2e_visible_windows "$1") && [[ -z $ids ]]; }

# windows_at_least COUNT NAME: COUNT or more mapped windows match NAME.
windows_at_least() { local ids; ids=$(e2e_visible_windows "$2") && (($(grep -c . <<<"$ids") >= $1)); }

# connects_at_least COUNT: the server has seen COUNT log-ons of USER (the
# colleagues' sessions of e2e_send_as do not count).
connects_at_least() { (($(e2e_count_log "[STX]CONNECT[LF]$USER[LF]") >= $1)); }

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

# Wine maps its menu windows ("#32768") as top-level windows of memotak.exe
# without a name; of the program's other windows only the compose dialog
# and a dropped-down list have none. So a menu is told by when it came: the
# nameless window that a right-click added (open_tray_menu remembers it),
# and it has closed once that window is gone. Asking "is any nameless
# window up" instead takes a compose dialog that New Message opens for a
# menu that stayed open, or for one that opened, depending only on how soon
# the dialog comes up after the menu goes.

# nameless_windows: the ids of the program's mapped windows without a name.
nameless_windows() {
    local id name
    for id in $(xdotool search --onlyvisible --class '^memotak\.exe$' 2>/dev/null); do
        name=$(xdotool getwindowname "$id" 2>/dev/null) && [[ -z $name ]] && echo "$id"
    done
    return 0
}

# E2E_MENU: the window of the menu open_tray_menu opened last.
E2E_MENU=
# _menu_came BEFORE: a nameless window that is not among BEFORE (a list of
# ids) is mapped; it becomes E2E_MENU.
_menu_came() {
    local id
    for id in $(nameless_windows); do
        [[ " $1 " == *" $id "* ]] && continue
        E2E_MENU=$id
        return 0
    done
    return 1
}
# menu_shown: the menu that open_tray_menu opened is still on the screen.
menu_shown() { [[ -n $E2E_MENU ]] && window_mapped "$E2E_MENU"; }
no_menu() { ! menu_shown; }

# open_tray_menu: right-clicks the tray icon and waits for its menu. A
# docked icon's window sometimes takes no mouse events until it is mapped
# anew (see ready_tray_icon; seen once in dozens of runs after a
# tb_refresh_tray, too): when no menu comes, the window is mapped anew and
# the click given once more, and that is logged; a program that opens no
# menu on either click still fails.
open_tray_menu() {
    local before
    before=$(nameless_windows | tr '\n' ' ')
    E2E_MENU=
    e2e_tray_click 3
    tb_wait_until 2 _menu_came "$before" && return 0
    e2e_log "no menu 2 s after a right-click of the tray icon: mapping the icon anew, clicking once more"
    tb_refresh_tray
    e2e_tray_click 3
    tb_wait_until 3 _menu_came "$before" || e2e_fail "no menu on a right-click of the tray icon"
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

# ---------------------------------------------------------------- windows

# wait_mapped NAME [SECONDS]: waits (default 5 s) until a mapped window's
# title matches NAME; prints the id of the first.
wait_mapped() {
    tb_wait_until "${2:-5}" windows_at_least 1 "$1" || return 1
    e2e_visible_windows "$1" | head -n 1
}

# wait_unmapped NAME [SECONDS]: waits (default 5 s) until no mapped window's
# title matches NAME.
wait_unmapped() { tb_wait_until "${2:-5}" no_window "$1"; }

# window_mapped ID: the window is mapped (viewable).
window_mapped() { xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable'; }
window_unmapped() { ! window_mapped "$1"; }

# window_rect ID: prints "X Y WIDTH HEIGHT" in root coordinates.
window_rect() {
    local X Y WIDTH HEIGHT
    eval "$(xdotool getwindowgeometry --shell "$1" 2>/dev/null | grep -E '^(X|Y|WIDTH|HEIGHT)=')"
    [[ -n ${WIDTH:-} ]] && echo "$X $Y $WIDTH $HEIGHT"
}

# on_screen ID: the whole window lies inside the screen.
on_screen() {
    local x y w h sw sh
    read -r x y w h < <(window_rect "$1") || return 1
    read -r sw sh < <(xdotool getdisplaygeometry)
    ((x >= 0 && y >= 0 && x + w <= sw && y + h <= sh))
}

# ---------------------------------------------------------------- dialog units

# Dialog units become pixels through the font's base units, the same in both
# directions for the program's dialog font (1.5 pixels a unit under Wine).
# A window without a caption has the same frame on every side, so its size
# alone gives both the scale and the frame:
#   WIDTH = TW * scale + 2 * frame, HEIGHT = TH * scale + 2 * frame.
# For a window with a caption the scale is taken as E2E_DLU_SCALE, the one
# the captionless note and quick bar show.
E2E_DLU_SCALE=${E2E_DLU_SCALE:-1.5}

# dialog_point ID TW TH DX DY: the root coordinates of the point (DX, DY),
# in dialog units, of a captionless window made from a TW x TH template.
dialog_point() {
    local x y w h
    read -r x y w h < <(window_rect "$1") || return 1
    awk -v x="$x" -v y="$y" -v w="$w" -v h="$h" -v tw="$2" -v th="$3" -v dx="$4" -v dy="$5" '
        BEGIN { k = (w - h) / (tw - th); b = (w - tw * k) / 2; printf "%d %d\n", x + b + dx * k + 0.5, y + b + dy * k + 0.5 }'
}

# captioned_dialog_point ID TW TH DX DY: the same for a window with a caption,
# counted from its bottom right corner (left, right and bottom frames alike).
captioned_dialog_point() {
    local x y w h
    read -r x y w h < <(window_rect "$1") || return 1
    awk -v x="$x" -v y="$y" -v w="$w" -v h="$h" -v tw="$2" -v th="$3" -v dx="$4" -v dy="$5" -v k="$E2E_DLU_SCALE" '
        BEGIN { b = (w - tw * k) / 2; printf "%d %d\n", x + w - b - (tw - dx) * k + 0.5, y + h - b - (th - dy) * k + 0.5 }'
}

# point_on_screen X Y
point_on_screen() {
    local sw sh
    read -r sw sh < <(xdotool getdisplaygeometry)
    (($1 >= 0 && $2 >= 0 && $1 < sw && $2 < sh))
}

# click_at X Y: moves the pointer there, then clicks the left button.
click_at() {
    xdotool mousemove "$1" "$2"
    sleep 0.1
    xdotool click 1
}

# The note (template 128 x 98) and its buttons, each 19 x 13 units along the
# top; the logo at (81,0), 44 x 12.
note_point() {
    local dx
    case $2 in
        drag) dx=9 ;; reply) dx=29 ;; hide) dx=49 ;; delete) dx=69 ;; logo) dx=103 ;;
        *) e2e_fail "no note button '$2'" ;;
    esac
    dialog_point "$1" 128 98 "$dx" 6
}
# note_click ID BUTTON: clicks a button of the note ID. The quick bar pops up
# beside the tray icon, above the notes, where the first notes have their
# buttons (the pointer may rest on the icon since a tray click, or since an
# earlier test): the click waits until the bar has gone.
note_click() {
    local x y
    if ! no_window '^Memotak Quick Bar$'; then
        xdotool mousemove 900 700
        wait_unmapped '^Memotak Quick Bar$' 4 || e2e_fail "the quick bar stayed once the pointer had left it"
    fi
    read -r x y < <(note_point "$1" "$2") || e2e_fail "the note $1 has gone"
    click_at "$x" "$y"
}

# compose_window: prints the id of the compose dialog (template 145 x 100,
# no caption and no title) while it is mapped. Menus are nameless too; the
# dialog's proportions tell them apart.
compose_window() {
    local id name x y w h
    for id in $(xdotool search --onlyvisible --class '^memotak\.exe$' 2>/dev/null); do
        name=$(xdotool getwindowname "$id" 2>/dev/null) && [[ -z $name ]] || continue
        read -r x y w h < <(window_rect "$id") || continue
        awk -v w="$w" -v h="$h" 'BEGIN { k = (w - h) / 45; b = (w - 145 * k) / 2; exit !(k >= 1 && k <= 3 && b >= -1 && b <= 6) }' &&
            { echo "$id"; return 0; }
    done
    return 1
}
compose_shown() { compose_window >/dev/null; }

# compose_send ID TEXT: types TEXT into the compose dialog ID's message edit
# (below the button row) and sends it with Ctrl+Enter to whoever is chosen.
# The keys go where the keyboard is: it types once the dialog has it.
compose_send() {
    local x y
    read -r x y < <(dialog_point "$1" 145 100 72 50)
    click_at "$x" "$y"
    tb_wait_until 3 has_keyboard "$1" || e2e_fail "the compose dialog did not take the keyboard on a click"
    xdotool type --delay 15 "$2"
    has_keyboard "$1" || e2e_fail "the compose dialog lost the keyboard while the text was typed"
    xdotool key ctrl+Return
}
no_compose() { ! compose_shown; }

# has_keyboard ID: the window ID has the keyboard (X's input focus).
has_keyboard() { [[ $(xdotool getwindowfocus 2>/dev/null) == "$1" ]]; }

# ---------------------------------------------------------------- tray

# ready_tray_icon: waits for the docked icon and maps its window anew, after
# which it takes the pointer's events (a freshly docked icon sometimes shows
# blank and gets no mouse events until then).
ready_tray_icon() {
    e2e_wait_tray_icon || e2e_fail "no tray icon"
    wait_tray_picture program 3 || e2e_fail "the tray shows $(tray_picture) while connected"
}

# tray_menu_choose N: opens the tray menu and chooses its Nth entry from the
# top (separators do not count): 1 New Message..., 2 Restore All Memotak's,
# 3 Hide All Memotak's, 4 About Memotak..., 5 Configure..., 6 Exit.
tray_menu_choose() {
    local i
    open_tray_menu
    for ((i = 0; i < $1; i++)); do xdotool key Down; done
    xdotool key Return
    tb_wait_until 3 no_menu || e2e_fail "the tray menu stayed open"
}

# hover_tray_icon: the pointer comes onto the tray icon from elsewhere and
# rests there (two small moves: the icon then sees a WM_MOUSEMOVE).
# Elsewhere is near the screen's top-right corner, clear of the splash
# picture and of anything the program centres on the screen, and of the
# notes, which cascade from the top-left corner.
hover_tray_icon() {
    [[ -n ${E2E_TRAY_X:-} ]] || e2e_wait_tray_icon || e2e_fail "no tray icon"
    local sw sh
    read -r sw sh < <(xdotool getdisplaygeometry)
    xdotool mousemove "$((sw - 60))" 60
    sleep 0.1
    xdotool mousemove "$((E2E_TRAY_X - 1))" "$E2E_TRAY_Y"
    sleep 0.05
    xdotool mousemove "$E2E_TRAY_X" "$E2E_TRAY_Y"
}
