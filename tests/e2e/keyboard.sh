#!/usr/bin/env bash
# The keyboard is where the user looks: with a screenful of notes, one of
# them clicked into, dragged and resized, every dialog that the tray menu
# opens has the keyboard, and keeps it while the pointer crosses the tray
# icon (the quick bar pops up and goes again); Escape then closes that
# dialog and hides no note.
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

# ---- each dialog of the tray menu: 4 About, 5 Configure, 1 New Message
for entry in 4 5 1; do
    tray_menu_choose "$entry"
    case $entry in
        4) what="the About box" dialog=$(wait_mapped '^About Memotak$' 3) || e2e_fail "no About box" ;;
        5) what="the Configuration dialog" dialog=$(wait_mapped '^Configuration$' 3) || e2e_fail "no Configuration dialog" ;;
        1) what="the compose dialog"
           tb_wait_until 3 compose_shown || e2e_fail "no compose dialog"
           dialog=$(compose_window) ;;
    esac
    tb_wait_until 3 has_keyboard "$dialog" || e2e_problem "$what opened without the keyboard (it is on $(xdotool getwindowfocus))"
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
e2e_pass
