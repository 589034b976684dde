#!/usr/bin/env bash
# The quick bar and the tray menu's commands: hovering the docked icon shows
# the bar beside it; its Hide All and Restore All hide and bring back a note;
# "About Memotak..." opens the About box, whose OK closes it; "Configure..."
# stores a new port (REG_NONE, 4 bytes) after the restart notice, and the
# next start connects to that port; "Exit" leaves no window and no icon.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/checks.sh"
e2e_begin
e2e_start_server --user mjones
e2e_settings 127.0.0.1 "$E2E_PORT"
e2e_start_memotak
e2e_wait_log "in - [STX]CONNECT[LF]$USER[LF]" 10 || e2e_fail "no CONNECT"
ready_tray_icon
e2e_send_as mjones "Lunch at one?"
note=$(wait_mapped '^A Memotak$' 5) || e2e_fail "the message made no note"

# ---- hovering the icon shows the bar beside it, inside the screen. The
# splash picture must be gone first: a hover while it is up is another case.
wait_unmapped '^Memotak by QZ$' 5 || e2e_fail "the splash picture stayed"
hover_tray_icon
bar=$(wait_mapped '^Memotak Quick Bar$' 2) || e2e_fail "hovering the tray icon showed no quick bar"
read -r bx by bw bh < <(window_rect "$bar")
read -r ix iy iw ih < <(tb_tray_icons | tail -n 1)
e2e_log "quick bar at $bx $by ${bw}x$bh, tray icon at $ix $iy ${iw}x$ih"
on_screen "$bar" || e2e_problem "the quick bar lies partly off the screen: $bx $by ${bw}x$bh"
# Beside: it does not cover the icon, and no more than 32 pixels lie between.
overlap=$((bx < ix + iw && ix < bx + bw && by < iy + ih && iy < by + bh))
gap_x=$((bx >= ix + iw ? bx - ix - iw : ix >= bx + bw ? ix - bx - bw : 0))
gap_y=$((by >= iy + ih ? by - iy - ih : iy >= by + bh ? iy - by - bh : 0))
((!overlap)) || e2e_problem "the quick bar ($bx $by ${bw}x$bh) covers part of the tray icon ($ix $iy ${iw}x$ih)"
((gap_x <= 32 && gap_y <= 32)) || e2e_problem "the quick bar ($bx $by ${bw}x$bh) is not beside the tray icon ($ix $iy ${iw}x$ih)"

# ---- Hide All, then Restore All, from the bar (template 77 x 13, buttons
# 19 units wide at x = 0, 19, 38, 57)
read -r x y < <(dialog_point "$bar" 77 13 47 6)
click_at "$x" "$y"
tb_wait_until 3 window_unmapped "$note" || e2e_fail "the quick bar's Hide All did not hide the note"
hover_tray_icon
bar=$(wait_mapped '^Memotak Quick Bar$' 2) || e2e_fail "the quick bar did not show again"
read -r x y < <(dialog_point "$bar" 77 13 66 6)
click_at "$x" "$y"
tb_wait_until 3 window_mapped "$note" || e2e_fail "the quick bar's Restore All did not bring the note back"
e2e_log "Hide All and Restore All from the bar: done"

# ---- About (template 181 x 65, OK at 124,41, 50 x 14)
tray_menu_choose 4
about=$(wait_mapped '^About Memotak$' 3) || e2e_fail "\"About Memotak...\" opened no About box"
on_screen "$about" || e2e_problem "the About box lies partly off the screen: $(window_rect "$about") (x y width height)"
read -r x y < <(captioned_dialog_point "$about" 181 65 149 48)
point_on_screen "$x" "$y" || e2e_fail "the About box's OK is off the screen"
click_at "$x" "$y"
wait_unmapped '^About Memotak$' 3 || e2e_fail "OK did not close the About box"

# ---- Configure: another port (template 235 x 93; the port edit at 85,9,
# 43 x 12; OK at 177,70, 50 x 14)
e2e_hold_port   # nobody can take it before the second server does
new_port=$E2E_HELD_PORT
tray_menu_choose 5
config=$(wait_mapped '^Configuration$' 3) || e2e_fail "\"Configure...\" opened no Configuration dialog"
on_screen "$config" || e2e_problem "the Configuration dialog lies partly off the screen: $(window_rect "$config") (x y width height)"
read -r x y < <(captioned_dialog_point "$config" 235 93 106 15)
if point_on_screen "$x" "$y"; then
    click_at "$x" "$y"
else
    # Out of the pointer's reach: the keyboard goes there from OK, which has
    # the focus when the dialog opens (OK, Cancel, the port).
    xdotool key Tab Tab
fi
xdotool key Home shift+End
xdotool type "$new_port"
read -r x y < <(captioned_dialog_point "$config" 235 93 202 77)
point_on_screen "$x" "$y" || e2e_fail "the Configuration dialog's OK is off the screen"
click_at "$x" "$y"
notice=$(wait_mapped '^Change Configuration$' 3) || e2e_fail "OK showed no restart notice"
xdotool key Return
wait_unmapped '^Change Configuration$' 3 || e2e_fail "the restart notice did not close"
wait_unmapped '^Configuration$' 3 || e2e_fail "the Configuration dialog stayed open"
stored=$(wine reg query "$TB_SETTINGS_KEY" /v PortNumber 2>/dev/null | tr -d '\r' | awk '$1 == "PortNumber" { print $2, $3 }')
expected=$(printf '%02x%02x%02x%02x' $((new_port & 255)) $((new_port >> 8 & 255)) 0 0)
[[ ${stored,,} == "reg_none $expected" ]] ||
    e2e_fail "PortNumber is '$stored', not REG_NONE $expected (port $new_port)"
e2e_log "Configure stored PortNumber REG_NONE $expected (port $new_port)"

exit_from_tray_menu
e2e_visible_windows 'Memotak' | grep -q . && e2e_fail "windows stayed after Exit"

# ---- the next start connects to the new port; the old server stays up and
# sees no log-on
connects_before=$(e2e_count_log "[STX]CONNECT[LF]$USER[LF]")
second=$E2E_DIR/second
tb_start_server "$second" --user "$USER" --log "$second/server.log" --port "$new_port" ||
    e2e_fail "no server on port $new_port"
e2e_release_port
e2e_start_memotak
tb_wait_until 10 grep -Fq "in - [STX]CONNECT[LF]$USER[LF]" "$second/server.log" ||
    e2e_fail "the program did not connect to port $new_port"
(($(e2e_count_log "[STX]CONNECT[LF]$USER[LF]") == connects_before)) ||
    e2e_fail "the program logged on at the old port $E2E_PORT"
e2e_log "the next start connected to port $new_port"

E2E_TRAY_X=
ready_tray_icon
exit_from_tray_menu
e2e_visible_windows 'Memotak' | grep -q . && e2e_fail "windows stayed after Exit"
e2e_pass
