#!/usr/bin/env bash
# A team group as the user meets it: the compose dialog lists the groups
# first; the user picks the team and sends, and a colleague in the team gets
# it from the user with the group's mark before the text; a colleague's
# message to the team comes to the user as a note from that colleague, and
# replying to the note writes to the colleague, not to the team.
#
# The colleague is a scripted client on the wire (e2e_peer_logon): a second
# Memotak.exe in the same Wine prefix would log on under the same user name.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/checks.sh"
# user_lists_at_least COUNT: the server has answered COUNT user lists to USER.
user_lists_at_least() { (($(e2e_count_log "out $USER [STX]USRLIST[LF]") >= $1)); }
# recipient_list_dropped COMPOSE: the recipient list's drop-down is on the
# screen: a nameless window of the program's that begins inside the compose
# dialog, below its top edge.
recipient_list_dropped() {
    local id name x y w h cx cy cw ch
    read -r cx cy cw ch < <(window_rect "$1") || return 1
    for id in $(xdotool search --onlyvisible --class '^memotak\.exe$' 2>/dev/null); do
        [[ $id != "$1" ]] || continue
        name=$(xdotool getwindowname "$id" 2>/dev/null) && [[ -z $name ]] || continue
        read -r x y w h < <(window_rect "$id") || continue
        ((x > cx && x < cx + cw && y > cy && y < cy + ch)) && return 0
    done
    return 1
}
recipient_list_closed() { ! recipient_list_dropped "$1"; }

e2e_begin
e2e_start_server --user mjones --user asmith --group "team: $USER, mjones"
e2e_settings 127.0.0.1 "$E2E_PORT"
e2e_start_memotak
e2e_wait_log "in - [STX]CONNECT[LF]$USER[LF]" 10 || e2e_fail "no CONNECT"
ready_tray_icon
e2e_peer_logon mjones
e2e_wait_log "in - [STX]CONNECT[LF]mjones[LF]" 5 || e2e_fail "mjones did not log on"

# ---- New Message: the list holds the groups first
tray_menu_choose 1
tb_wait_until 5 compose_shown || e2e_fail "New Message opened no compose dialog"
no_menu || e2e_fail "the tray menu is still open beside the compose dialog"
compose=$(compose_window)
e2e_wait_log_re "^out $USER \[STX\]USRLIST\[LF\]" 5 || e2e_fail "no user list came back"
list=$(grep -E "^out $USER \[STX\]USRLIST" "$E2E_DIR/server.log" | tail -n 1)
[[ $list == "out $USER [STX]USRLIST[LF]"?"    @everyone[LF]2    @team[LF]"* ]] ||
    e2e_fail "the user list does not begin with the groups, @team with both members online: $list"

# Pick the second entry, @team: a click drops the list and Esc closes it
# again with the focus on it; Home and Down then choose without a drop-down.
read -r x y < <(dialog_point "$compose" 145 100 100 6)
click_at "$x" "$y"
tb_wait_until 3 recipient_list_dropped "$compose" || e2e_fail "a click on the recipient list dropped no list"
xdotool key Escape
tb_wait_until 3 recipient_list_closed "$compose" || e2e_fail "Esc did not close the recipient list"
tb_wait_until 2 compose_shown || e2e_fail "Esc on the recipient list closed the compose dialog"
xdotool key Home Down
text="Stand-up moves to ten"
compose_send "$compose" "$text"
e2e_wait_log "in $USER [STX]MESSAGE[LF]$USER[LF]@team[LF]$text[ETX]" 5 ||
    e2e_fail "the compose dialog sent no MESSAGE to @team with the typed text"
tb_wait_until 3 no_compose || e2e_fail "the compose dialog stayed open after sending"
e2e_wait_log_re "^out mjones \[STX\]MESSAGE\[LF\][^[]+\[LF\]$USER\[LF\][0-9]+\[LF\]\[to @team\] $text\[ETX\]$" 5 ||
    e2e_fail "mjones did not get the team's message from $USER with the mark"
(($(e2e_count_log "out asmith ") == 0)) || e2e_fail "asmith, no member, was sent something"
e2e_users | grep -Eq "^asmith[[:space:]].*inbox=0" || e2e_fail "a message was stored for asmith"
e2e_users | grep -Eq "^$USER[[:space:]].*inbox=0" || e2e_fail "the sender was given a copy"
e2e_log "sent to @team from the compose dialog; mjones got it marked, from $USER"

# ---- a colleague writes to the team: a note from the colleague; the reply
# goes to the colleague
printf '\002MESSAGE\nmjones\n@team\nWho has the projector?\003' >&"$E2E_PEER_FD"
e2e_wait_log_re "^out $USER \[STX\]MESSAGE\[LF\][^[]+\[LF\]mjones\[LF\][0-9]+\[LF\]\[to @team\] Who has the projector\?\[ETX\]$" 5 ||
    e2e_fail "the colleague's message to the team did not reach $USER"
note=$(wait_mapped '^A Memotak$' 5) || e2e_fail "the team's message made no note"
note_click "$note" reply
tb_wait_until 5 compose_shown || e2e_fail "the reply button opened no compose dialog"
compose=$(compose_window)
tb_wait_until 5 user_lists_at_least 2 || e2e_fail "the reply's compose dialog got no user list"
compose_send "$compose" "I have it"
e2e_wait_log "in $USER [STX]MESSAGE[LF]$USER[LF]mjones[LF]I have it[ETX]" 5 ||
    e2e_fail "the reply to the team's note did not go to mjones: $(grep -F "in $USER [STX]MESSAGE" "$E2E_DIR/server.log" | tail -n 1)"
e2e_wait_log_re "^out mjones \[STX\]MESSAGE\[LF\][^[]+\[LF\]$USER\[LF\][0-9]+\[LF\]I have it\[ETX\]$" 5 ||
    e2e_fail "mjones did not get the reply"
e2e_log "a note from mjones to @team; its reply went to mjones"

e2e_peer_logoff
exit_from_tray_menu
e2e_pass
