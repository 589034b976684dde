#!/usr/bin/env bash
# Sign-on between the real Memotak.exe and the real message server over TLS,
# with a throw-away Kerberos realm on loopback (tools/krb5_realm.sh):
# - Kerberos: with the user's ticket the program signs on, a note arrives
#   and its reply is sent as the user;
# - without a ticket: one box that says so, the program goes on trying, and
#   it signs on once kinit has made the ticket;
# - another principal's ticket (bob's) on the same desk cannot log on as the
#   user: the server's refusal, in one box however often it retries;
# - first use, at a second server: the name is bound at the first sign-on,
#   signs on again across a restart of the program and of the server, a
#   replayed secret shows the server's text once, and after the
#   administrator's `users --reset` the next retry binds the name afresh.
# Wine hands KRB5_CONFIG and KRB5CCNAME to the host's Kerberos as the
# program starts, so each start names its ticket cache. Another Windows
# prefix would add nothing for Kerberos: the server believes the ticket,
# not the desk, and bob's ticket on this desk is the other user's desk.
# Skipped (exit 77) while the server offers no --sign-on.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/checks.sh"
# shellcheck source=tools/krb5_realm.sh
source "$TB_ROOT/tools/krb5_realm.sh"
e2e_begin

e2e_require_server_option --sign-on --sign-on
ROOT_STORE=$(dirname "$TB_MEMOTAK_EXE")/tests/win/root_store.exe
[[ -f $ROOT_STORE ]] || e2e_fail "no $ROOT_STORE"

# A CA and a certificate for "localhost", made now.
e2e_make_localhost_pki
pki=$PKI
CA_DER=$(winepath -w "$pki/ca.der")

# The realm: the user, bob, and the server's service principal.
kr_start "$E2E_DIR/realm" || e2e_fail "no Kerberos realm (see $E2E_DIR/realm)"
tb_track "$KR_KDC_PID" krb5kdc
kr_add_user "$USER" "pw-$USER" && kr_add_user bob pw-bob &&
    kr_add_service memotak/localhost "$E2E_DIR/memotak.keytab" || e2e_fail "the realm's principals were not made"
kr_kinit bob pw-bob "$E2E_DIR/bob.cache" || e2e_fail "no ticket for bob"

ca_added=0
secrets_key='HKCU\Software\Tarvenix\Memotak\SignOn'
finish() {
    ((ca_added)) && wine "$ROOT_STORE" remove "$CA_DER" >>"$E2E_DIR/root_store.out" 2>&1
    wine reg delete "$secrets_key" /f >/dev/null 2>&1
    e2e_reset_settings
}
trap 'finish; _e2e_end' EXIT
wine "$ROOT_STORE" add "$CA_DER" >>"$E2E_DIR/root_store.out" 2>&1 || e2e_fail "root_store add failed"
ca_added=1
wine reg delete "$secrets_key" /f >/dev/null 2>&1 || true

TLS=(--tls-certificate "$pki/server.pem" --tls-key "$pki/server.key" --tls required)
e2e_start_server --user mjones "${TLS[@]}" --sign-on kerberos --keytab "$E2E_DIR/memotak.keytab"

# settings PORT: the program set to reach localhost:PORT, encrypted.
settings() {
    e2e_reset_settings
    e2e_settings localhost "$1"
    wine reg add "$TB_SETTINGS_KEY" /v Encryption /t REG_DWORD /d 1 /f >/dev/null
}
# start_with CACHE: Memotak.exe with the Kerberos ticket cache CACHE.
start_with() {
    KRB5CCNAME=FILE:$1 e2e_start_memotak
}
stop_memotak() {
    tb_stop_pid "$E2E_MEMOTAK_PID"
    E2E_MEMOTAK_PID=
    tb_wait_until 10 no_window '^A Memotak$' || true
}
boxes() { local ids; ids=$(e2e_visible_windows '^Memotak$') || true; grep -c . <<<"$ids" || true; }
close_box() {
    xdotool windowactivate --sync "$1" key Return 2>/dev/null || xdotool key Return
    tb_wait_until 5 no_window '^Memotak$' || true
}
# logged LOGFILE TEXT: the server's output holds TEXT.
said() { grep -Fq -- "$1" "$E2E_DIR/server.out"; }
said_count() { grep -Fc -- "$1" "$E2E_DIR/server.out" || true; }

# ---- Kerberos with the user's ticket: signs on, receives, sends
kr_kinit "$USER" "pw-$USER" "$E2E_DIR/user.cache" || e2e_fail "no ticket for $USER"
settings "$E2E_PORT"
start_with "$E2E_DIR/user.cache"
e2e_wait_log "in $USER [STX]CONNECT[LF]$USER[LF]" 20 || e2e_wait_log "[STX]CONNECT[LF]$USER[LF]" 1 ||
    e2e_fail "the program did not sign on by Kerberos and log on"
tb_wait_until 5 said "signed on '$USER'" || e2e_problem "the server's log does not say $USER signed on"
ready_tray_icon
e2e_send --from mjones "Kerberos says it is you"
wait_mapped '^A Memotak$' 10 >/dev/null || e2e_fail "no note after the Kerberos sign-on"
# A message of the user's own, to the user (New Message presets the name).
e2e_tray_click 1 2
tb_wait_until 5 compose_shown || e2e_fail "no compose dialog from the tray"
compose_send "$(compose_window)" "Signed on and writing"
e2e_wait_log "in $USER [STX]MESSAGE[LF]$USER[LF]$USER[LF]Signed on and writing[ETX]" 5 ||
    e2e_fail "the message did not go out as $USER"
tb_wait_until 10 windows_at_least 2 '^A Memotak$' || e2e_fail "the user's own message did not come back as a note"
((boxes_now = $(boxes))) || true
((boxes_now == 0)) || e2e_fail "$boxes_now boxes after a good sign-on"
e2e_log "signed on by Kerberos as $USER: a note arrived and the reply went out"
stop_memotak

# ---- no ticket: one box, retried, connects once kinit has made one
connects=$(e2e_count_log "[STX]CONNECT[LF]$USER[LF]")
rm -f "$E2E_DIR/later.cache"
start_with "$E2E_DIR/later.cache"
box=$(e2e_wait_window '^Memotak$' 20) || e2e_fail "no box for a user without a ticket"
# The program goes on trying meanwhile (each attempt says HELLO), with no
# second box.
hellos=$(e2e_count_log "[STX]SIGNON[LF]HELLO[LF]")
more_hellos() { (($(e2e_count_log "[STX]SIGNON[LF]HELLO[LF]") >= hellos + 3)); }
tb_wait_until 15 more_hellos || e2e_fail "the program stopped trying without a ticket"
((boxes_now = $(boxes))) || true
((boxes_now == 1)) || e2e_fail "$boxes_now boxes for the user without a ticket"
(($(e2e_count_log "[STX]CONNECT[LF]$USER[LF]") == connects)) || e2e_fail "a CONNECT went out without a ticket"
kr_kinit "$USER" "pw-$USER" "$E2E_DIR/later.cache" || e2e_fail "kinit failed"
tb_wait_until 10 connects_at_least $((connects + 1)) || e2e_fail "no log-on once the ticket was there"
((boxes_now = $(boxes))) || true
((boxes_now == 1)) || e2e_fail "$boxes_now boxes once the ticket came"
e2e_log "without a ticket: one box, retried quietly, logged on once kinit had made the ticket"
close_box "$box"
stop_memotak

# ---- bob's ticket on this desk cannot log on as the user
connects=$(e2e_count_log "[STX]CONNECT[LF]$USER[LF]")
start_with "$E2E_DIR/bob.cache"
box=$(e2e_wait_window '^Memotak$' 20) || e2e_fail "no box when bob's ticket asks for $USER's name"
tb_wait_until 10 said "'bob' asked for '$USER'" || e2e_problem "the server's log does not name the refusal"
# The event log coalesces its lines; the frame log has every refusal.
refusals=$(e2e_count_log "Signed on as bob; cannot log on as $USER")
more() { (($(e2e_count_log "Signed on as bob; cannot log on as $USER") >= refusals + 2)); }
tb_wait_until 15 more || e2e_fail "the program stopped trying"
((boxes_now = $(boxes))) || true
((boxes_now == 1)) || e2e_fail "$boxes_now boxes for the refused log-on"
e2e_users | grep -Eq "^$USER[[:space:]].*sessions=0" || e2e_problem "bob's ticket gave $USER a session: $(e2e_users | tr '\n' ';')"
e2e_log "bob's ticket could not log on as $USER: one box over $(e2e_count_log "Signed on as bob; cannot log on as $USER") refusals"
close_box "$box"
stop_memotak

# ---- first use, at a server of its own. The program retries each second,
# so its refusals would soon reach the server's bound of failed secrets per
# name, which outlasts a release: the bound is off here.
FU=("${TLS[@]}" --sign-on first-use --sign-on-failures-per-hour 0)
e2e_start_node firstuse 127.0.0.1 0 "${FU[@]}"
FU_DIR=$E2E_DIR/firstuse
FU_PORT=$E2E_NODE_PORT
fu_admin() { "$TB_SERVER_EXE" "$@" --socket "$E2E_NODE_SOCKET" >>"$E2E_DIR/admin.out" 2>&1; }
fu_connects() { grep -Fc "[STX]CONNECT[LF]$USER[LF]" "$FU_DIR/server.log" 2>/dev/null || true; }
fu_connects_at_least() { (($(fu_connects) >= $1)); }
# The value ("localhost:PORT NAME") and its bytes, as reg query shows them.
kept_secret() { wine reg query "$secrets_key" 2>/dev/null | tr -d '\r' | sed -nE 's/^ +.* +REG_BINARY +([0-9A-Fa-f]+)$/\1/p'; }
kept_value() { wine reg query "$secrets_key" 2>/dev/null | tr -d '\r' | sed -nE 's/^ +(.*[^ ]) +REG_BINARY +.*$/\1/p'; }
settings "$FU_PORT"
start_with "$E2E_DIR/user.cache"
tb_wait_until 20 fu_connects_at_least 1 || e2e_fail "no first-use sign-on"
first=$(kept_secret)
[[ -n $first ]] || e2e_fail "no secret kept in $secrets_key"
stop_memotak
# A restart of the program: it brings the secret, and keeps the next.
start_with "$E2E_DIR/user.cache"
tb_wait_until 20 fu_connects_at_least 2 || e2e_fail "no sign-on after the program's restart"
second=$(kept_secret)
[[ $second != "$first" ]] || e2e_fail "the secret was not replaced at the second sign-on"
# A restart of the server: the program signs on again on its own.
tb_stop_pid "$E2E_NODE_PID"
e2e_start_node firstuse 127.0.0.1 "$FU_PORT" "${FU[@]}"
tb_wait_until 20 fu_connects_at_least 3 || e2e_fail "no sign-on after the server's restart"
((boxes_now = $(boxes))) || true
((boxes_now == 0)) || e2e_fail "$boxes_now boxes during the first-use sign-ons"
e2e_log "first use: bound at the first sign-on, signed on across a restart of the program and of the server"
stop_memotak
# A replayed secret (two sign-ons old): the server's text, once.
value=$(kept_value)
[[ $value == "localhost:$FU_PORT $USER" ]] || e2e_fail "the secret is kept as '$value', not for localhost:$FU_PORT $USER"
wine reg add "$secrets_key" /v "$value" /t REG_BINARY /d "$first" /f >/dev/null || e2e_fail "cannot plant the old secret"
connects=$(fu_connects)
start_with "$E2E_DIR/user.cache"
box=$(e2e_wait_window '^Memotak$' 20) || e2e_fail "no box for a replayed secret"
refused() { grep -Fc "users --reset $USER" "$FU_DIR/server.log" 2>/dev/null || true; }
refused_twice() { (($(refused) >= 2)); }
tb_wait_until 10 refused_twice || e2e_problem "fewer than two refusals in the frame log"
((boxes_now = $(boxes))) || true
((boxes_now == 1)) || e2e_fail "$boxes_now boxes for the replayed secret"
(($(fu_connects) == connects)) || e2e_fail "a CONNECT went out with a replayed secret"
# The administrator releases the name: the next retry binds it afresh.
fu_admin users --reset "$USER" || e2e_fail "users --reset $USER failed (see $E2E_DIR/admin.out)"
tb_wait_until 20 fu_connects_at_least $((connects + 1)) || e2e_fail "no sign-on after users --reset"
((boxes_now = $(boxes))) || true
((boxes_now == 1)) || e2e_fail "$boxes_now boxes after the reset"
e2e_log "a replayed secret: the server's text in one box; signed on again after users --reset"
close_box "$box"
stop_memotak
e2e_pass
