#!/usr/bin/env bash
# The keyboard is where the user looks: with a screenful of notes, one of
# them clicked into, dragged and resized, every dialog that the tray menu
# opens has the keyboard, and keeps it while the pointer crosses the tray
# icon (the quick bar pops up and goes again); Escape then closes that
# dialog and hides no note. The tray icon's tip does not lie over the quick
# bar. And nothing covers an open dialog: a note that arrives, is clicked or
# is resized meanwhile stays below it on the display.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/checks.sh"
e2e_begin
e2e_start_server --user mjones
e2e_settings 127.0.0.1 "$E2E_PORT"
e2e_start_memotak
e2e_wait_log "in - [STX]CONNECT[LF]$USER[LF]" 10 || e2e_fail "no CONNECT"
ready_tray_icon
notes=16
for ((i = 1; i <= notes; i++)); do e2e_send --from mjones "Note $i"; done
tb_wait_until 10 windows_at_least "$notes" '^A Memotak$' || e2e_fail "fewer than $notes notes came"
wait_unmapped '^Memotak by QZ$' 5 || e2e_fail "the splash picture stayed"

# ---- the user works on a note: a click into its text, a drag by its
# hand, a resize by its bottom right corner
note=$(e2e_visible_windows '^A Memotak$' | sed -n 4p)
read -r x y < <(dialog_point "$note" 128 98 60 50)
click_at "$x" "$y"
read -r x y < <(note_point "$note" drag)
xdotool mousemove "$x" "$y" mousedown 1 mousemove $((x + 100)) $((y + 40)) sleep 0.2 mousemove $((x + 200)) $((y + 80)) mouseup 1
read -r x y w h < <(window_rect "$note")
xdotool mousemove $((x + w - 2)) $((y + h - 2)) mousedown 1 mousemove $((x + w + 30)) $((y + h + 30)) sleep 0.2 \
    mousemove $((x + w + 60)) $((y + h + 50)) mouseup 1
tb_wait_until 3 has_keyboard "$note" || e2e_log "the note worked on does not have the keyboard (no matter here)"

root_window=$(printf '%d' "$(xwininfo -root | awk '/Window id:/ { print $4; exit }')")

# ---- each dialog of the tray menu: 4 About, 5 Configure, and New Message
# from a double-click on the icon, the menu's default (a compose dialog is
# nameless like a menu, which would make the wait for the menu to close
# ambiguous)
for entry in 4 5 1; do
    if [[ $entry == 1 ]]; then
        e2e_tray_click 1 2
    else
        tray_menu_choose "$entry"
    fi
    case $entry in
        4) what="the About box" dialog=$(wait_mapped '^About Memotak$' 3) || e2e_fail "no About box" ;;
        5) what="the Configuration dialog" dialog=$(wait_mapped '^Configuration$' 3) || e2e_fail "no Configuration dialog" ;;
        1) what="the compose dialog"
           tb_wait_until 3 compose_shown || e2e_fail "no compose dialog"
           dialog=$(compose_window) ;;
    esac
    if ! tb_wait_until 3 has_keyboard "$dialog"; then
        if [[ $(xdotool getwindowfocus 2>/dev/null) == "$root_window" ]]; then
            # No window of any program has the keyboard: the X server refused
            # Wine's request for it, which carries a time older than the tray
            # icon's click as another process (Wine's explorer) saw it. Seen
            # about once in ten runs; no Windows has this. A click on the
            # dialog gives it the keyboard, and the rest is checked from there.
            e2e_log "the X server kept its focus on the root window when $what opened (the test bed's race); a click gives it to the dialog"
            read -r x y w h < <(window_rect "$dialog")
            click_at $((x + w / 2)) $((y + h - 8))
            tb_wait_until 3 has_keyboard "$dialog" || e2e_problem "$what did not take the keyboard on a click"
        else
            e2e_problem "$what opened without the keyboard (it is on $(xdotool getwindowfocus))"
        fi
    fi
    # On the way back the pointer crosses the icon: the bar comes, then goes.
    hover_tray_icon
    wait_mapped '^Memotak Quick Bar$' 2 >/dev/null || e2e_fail "hovering the tray icon showed no quick bar"
    has_keyboard "$dialog" || e2e_problem "the quick bar took the keyboard from $what"
    xdotool mousemove 900 700
    wait_unmapped '^Memotak Quick Bar$' 4 || e2e_fail "the quick bar stayed once the pointer had left"
    has_keyboard "$dialog" || e2e_problem "once the quick bar went, the keyboard went from $what to $(xdotool getwindowfocus)"
    xdotool key Escape
    if [[ $entry == 1 ]]; then
        tb_wait_until 3 no_compose || e2e_fail "Escape did not close $what"
    else
        tb_wait_until 3 window_unmapped "$dialog" || e2e_fail "Escape did not close $what"
    fi
    shown=$(e2e_visible_windows '^A Memotak$' | wc -l)
    ((shown == notes)) || e2e_fail "Escape meant for $what hid a note ($shown of $notes shown)"
    e2e_log "$what had the keyboard throughout; Escape closed it"
done

# ---- the shell's tip and the quick bar do not cover each other: the bar
# pops up beside the icon, where the shell puts the tip. The tip is a
# nameless window of Wine's explorer.exe, the tray host's process.
tip_over_bar() {
    local id name x y w h
    for id in $(xdotool search --onlyvisible --class '^explorer\.exe$' 2>/dev/null); do
        name=$(xdotool getwindowname "$id" 2>/dev/null) && [[ -z $name ]] || continue
        read -r x y w h < <(window_rect "$id") || continue
        ((x < bx + bw && bx < x + w && y < by + bh && by < y + h)) && return 0
    done
    return 1
}
hover_tray_icon
bar=$(wait_mapped '^Memotak Quick Bar$' 2) || e2e_fail "hovering the tray icon showed no quick bar"
read -r bx by bw bh < <(window_rect "$bar")
# The shell shows a tip after a pause on the icon: it is given its time.
if tb_wait_until 2 tip_over_bar; then
    e2e_problem "the tray icon's tip lies over the quick bar ($bx $by ${bw}x$bh)"
fi
xdotool mousemove 900 700
wait_unmapped '^Memotak Quick Bar$' 4 || e2e_fail "the quick bar stayed once the pointer had left"
e2e_log "no tip over the quick bar"

# ---- nothing covers an open dialog. xwininfo lists the root's children
# from the top of the stack down.
stacked_above() {
    xwininfo -root -children 2>/dev/null | grep -oE '^ +0x[0-9a-f]+' | while read -r w; do printf '%d\n' "$w"; done |
        awk -v a="$1" -v b="$2" '$1 == a { seen = 1 } $1 == b { exit !seen } END { if (!seen) exit 1 }'
}
tray_menu_choose 5
config=$(wait_mapped '^Configuration$' 3) || e2e_fail "no Configuration dialog"
e2e_send --from mjones "Note $((notes + 1))"
tb_wait_until 5 windows_at_least $((notes + 1)) '^A Memotak$' || e2e_fail "the message made no note"
arrived=$(e2e_visible_windows '^A Memotak$' | tail -n 1)
tb_wait_until 2 stacked_above "$config" "$arrived" || e2e_problem "the note that arrived covers the Configuration dialog"
read -r x y < <(dialog_point "$note" 128 98 60 50)
click_at "$x" "$y"
# A moment's cover while the click is handled is let pass; a lasting one is not.
tb_wait_until 2 stacked_above "$config" "$note" || e2e_problem "the note clicked into covers the Configuration dialog"
read -r x y w h < <(window_rect "$note")
xdotool mousemove $((x + w - 2)) $((y + h - 2)) mousedown 1 mousemove $((x + w + 20)) $((y + h + 20)) mouseup 1
tb_wait_until 2 stacked_above "$config" "$note" || e2e_problem "the note resized covers the Configuration dialog"
# The note clicked into has the keyboard: a click on the dialog takes it back.
read -r x y w h < <(window_rect "$config")
click_at $((x + w / 2)) $((y + h - 8))
tb_wait_until 3 has_keyboard "$config" || e2e_fail "a click on the Configuration dialog did not give it the keyboard"
xdotool key Escape
tb_wait_until 3 window_unmapped "$config" || e2e_fail "Escape did not close the Configuration dialog"
e2e_log "a note that arrived, was clicked or resized stayed below the open dialog"
e2e_pass
