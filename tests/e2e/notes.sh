#!/usr/bin/env bash
# A message's whole road: it arrives from mjones as a note; the note's reply
# button opens the compose dialog with the server's users and mjones chosen;
# Ctrl+Enter sends the typed text to mjones, whom the server gives it; the
# delete button removes the message for good (not delivered again after a
# re-connection); the hide button hides a note and the tray menu's
# "Restore All Memotak's" brings it back.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/checks.sh"
e2e_begin
e2e_start_server --user mjones --user asmith
e2e_settings 127.0.0.1 "$E2E_PORT"
e2e_start_memotak
e2e_wait_log "in - [STX]CONNECT[LF]$USER[LF]" 10 || e2e_fail "no CONNECT"
ready_tray_icon

# ---- the message arrives as a note
e2e_send_as mjones "Can you check the printer?"
e2e_wait_log_re "^out $USER \[STX\]MESSAGE\[LF\][^[]+\[LF\]mjones\[LF\][0-9]+\[LF\]Can you check the printer\?\[ETX\]$" 5 ||
    e2e_fail "the message was not delivered"
id=$(sed -nE "s/^out $USER \[STX\]MESSAGE\[LF\][^[]+\[LF\]mjones\[LF\]([0-9]+)\[LF\]Can you check.*/\1/p" "$E2E_DIR/server.log" | head -n 1)
note=$(wait_mapped '^A Memotak$' 5) || e2e_fail "the message made no note"
e2e_log "message $id is note $note at $(window_rect "$note")"

# ---- reply: the compose dialog asks for the users and shows them
note_click "$note" reply
e2e_wait_log "in $USER [STX]USRLIST[LF][ETX]" 5 || e2e_fail "the reply button asked for no user list"
e2e_wait_log_re "^out $USER \[STX\]USRLIST\[LF\]" 5 || e2e_fail "no user list came back"
list=$(grep -E "^out $USER \[STX\]USRLIST" "$E2E_DIR/server.log" | head -n 1)
for user in asmith mjones "$USER"; do
    [[ $list == *"[LF]"?????"$user"* ]] || e2e_fail "the user list lacks $user: $list"
done
tb_wait_until 5 compose_shown || e2e_fail "no compose dialog"
compose=$(compose_window)
e2e_log "compose dialog $compose at $(window_rect "$compose")"
on_screen "$compose" || e2e_problem "the compose dialog lies partly off the screen: $(window_rect "$compose") (x y width height)"

# The text goes below the button row; Ctrl+Enter sends to whoever is chosen,
# which must be the sender of the note without the user choosing.
text="Done, it prints again"
compose_send "$compose" "$text"
e2e_wait_log "in $USER [STX]MESSAGE[LF]$USER[LF]mjones[LF]$text[ETX]" 5 ||
    e2e_fail "Ctrl+Enter sent no MESSAGE from $USER to mjones with the typed text"
tb_wait_until 3 no_compose || e2e_fail "the compose dialog stayed open after sending"
e2e_log "reply: USRLIST asked and answered, MESSAGE $USER -> mjones with the typed text"

# The server keeps it for mjones, who has no session, and gives it to mjones
# at log-on.
e2e_users | grep -Eq '^mjones[[:space:]].*inbox=1' || e2e_fail "the server holds no message for mjones: $(e2e_users | tr '\n' ';')"
e2e_peer_logon mjones
e2e_wait_log_re "^out mjones \[STX\]MESSAGE\[LF\][^[]+\[LF\]$USER\[LF\][0-9]+\[LF\]$text\[ETX\]$" 5 ||
    e2e_fail "the reply did not reach mjones"
e2e_peer_logoff
e2e_log "the reply was stored for mjones and given to mjones at log-on"

# ---- delete: DELMESS with the id, the note goes away
note_click "$note" delete
e2e_wait_log_re "^in $USER \[STX\]DELMESS\[LF\]$(printf '%-10s' "$id")(\[LF\])?\[ETX\]$" 5 ||
    e2e_fail "the delete button sent no DELMESS for message $id"
wait_unmapped '^A Memotak$' 3 || e2e_fail "the deleted note stayed on the screen"
e2e_users | grep -Eq "^$USER[[:space:]].*inbox=0" || e2e_fail "the server still holds the deleted message: $(e2e_users | tr '\n' ';')"

# ---- after a re-connection the deleted message does not come back. The
# server replays a user's messages at log-on, before anything new: once a
# message sent after the re-connection is there, a replay would have been.
e2e_kick
tb_wait_until 5 connects_at_least 2 || e2e_fail "no re-connection"
e2e_send_as mjones "After the re-connection"
second=$(wait_mapped '^A Memotak$' 5) || e2e_fail "the message after the re-connection made no note"
replayed=$(awk -v id="$id" -v user="$USER" '
    index($0, "[STX]CONNECT[LF]" user "[LF]") { connects++ }
    connects >= 2 && index($0, "out " user " [STX]MESSAGE[LF]") && index($0, "[LF]" id "[LF]") { n++ }
    END { print n + 0 }' "$E2E_DIR/server.log")
((replayed == 0)) || e2e_fail "message $id was delivered again after the re-connection"
windows=$(e2e_visible_windows '^A Memotak$' | grep -c .)
((windows == 1)) || e2e_fail "$windows notes after the re-connection, not one"
e2e_log "delete: DELMESS '$(printf '%-10s' "$id")', the note gone, not delivered again after the re-connection"

# ---- hide, then the tray menu's Restore All
note_click "$second" hide
tb_wait_until 3 window_unmapped "$second" || e2e_fail "the hide button did not hide the note"
e2e_count_log "DELMESS" | grep -qx 1 || e2e_fail "hiding the note sent a DELMESS"
tray_menu_choose 2
tb_wait_until 3 window_mapped "$second" || e2e_fail "\"Restore All Memotak's\" did not bring the hidden note back"
e2e_log "hide button and the tray menu's Restore All: done"

exit_from_tray_menu
e2e_pass
