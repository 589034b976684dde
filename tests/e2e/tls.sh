#!/usr/bin/env bash
# The encrypted connection of the real Memotak.exe, against the TLS peer of
# tests/shared/tls_peer.py (which plays the server behind a recording
# proxy, with a throw-away CA and certificates made by openssl now):
# - with the test CA in the prefix's machine Root store, a note arrives
#   over TLS, the server reads CONNECT, and the proxy saw neither CONNECT
#   nor the note's text in the clear;
# - the same with the server's self-signed certificate pinned by its
#   fingerprint and no CA in the store;
# - a TLS server of the previous release, which knows no sign-on, gets
#   CONNECT after the five seconds the program gives it to answer HELLO;
# - a certificate of an untrusted CA, one for another name and a wrong pin
#   are each refused with a message box and no CONNECT on the wire, while
#   the program goes on trying.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/checks.sh"
e2e_begin

ROOT_STORE=$(dirname "$TB_MEMOTAK_EXE")/tests/win/root_store.exe
[[ -f $ROOT_STORE ]] || e2e_fail "no $ROOT_STORE"
PEER_DIR=$E2E_DIR/peer
/usr/bin/python3 "$TB_ROOT/tests/shared/tls_peer.py" "$PEER_DIR" --lifetime 170 >"$E2E_DIR/peer.out" 2>&1 </dev/null &
tb_track $! tls-peer
tb_wait_file 60 "$PEER_DIR/peer.info" '^ready=1$' || e2e_fail "the TLS peer did not start (see $E2E_DIR/peer.out)"
info() { sed -n "s/^$1=//p" "$PEER_DIR/peer.info"; }
CA_DER=$(winepath -w "$(info ca_der)")

root_store() {
    wine "$ROOT_STORE" "$1" "$CA_DER" >>"$E2E_DIR/root_store.out" 2>&1 ||
        e2e_fail "root_store $1 failed: $(cat "$E2E_DIR/root_store.out")"
}
ca_added=0
# The CA goes, and the settings key is left without encryption, as the
# other scripts expect it.
finish() {
    ((ca_added)) && wine "$ROOT_STORE" remove "$CA_DER" >>"$E2E_DIR/root_store.out" 2>&1
    touch "$PEER_DIR/stop"
    e2e_reset_settings
}
trap 'finish; _e2e_end' EXIT

# encrypted_settings KIND [PIN]: the program set to reach the peer of KIND
# by the name "localhost", encrypted, with PIN or without one.
encrypted_settings() {
    e2e_reset_settings
    e2e_settings localhost "$(info "port_$1")"
    wine reg add "$TB_SETTINGS_KEY" /v Encryption /t REG_DWORD /d 1 /f >/dev/null
    if [[ -n ${2:-} ]]; then
        wine reg add "$TB_SETTINGS_KEY" /v ServerCertificate /t REG_SZ /d "$2" /f >/dev/null
    fi
}
stop_memotak() {
    tb_stop_pid "$E2E_MEMOTAK_PID"
    E2E_MEMOTAK_PID=
    tb_wait_until 10 no_window '^A Memotak$' || true
}
grown() { (($(wc -c <"$1") > $2)); }
note_over_tls() {
    local kind=$1
    wait_mapped '^A Memotak$' 20 >/dev/null || e2e_fail "no note arrived from the $kind server"
    grep -aq $'\x02CONNECT\n'"$USER"$'\n' "$PEER_DIR/$kind.received" || e2e_fail "the $kind server read no CONNECT"
    grep -aq "CONNECT" "$PEER_DIR/$kind.up" && e2e_fail "CONNECT crossed the wire in the clear"
    grep -aq "secret note" "$PEER_DIR/$kind.down" && e2e_fail "the note's text crossed the wire in the clear"
    [[ -s $PEER_DIR/$kind.down ]] || e2e_fail "the proxy saw nothing"
    e2e_log "a note arrived from the $kind server over TLS; the proxy saw $(wc -c <"$PEER_DIR/$kind.up") bytes up, $(wc -c <"$PEER_DIR/$kind.down") down, none readable"
}

# ---- trusted through the machine's Root store
root_store add
ca_added=1
encrypted_settings good
e2e_start_memotak
note_over_tls good
stop_memotak

# ---- pinned, without the CA
root_store remove
ca_added=0
encrypted_settings selfsigned "$(info fp_selfsigned | tr -d : | tr A-F a-f)"
e2e_start_memotak
note_over_tls selfsigned
stop_memotak

# ---- a server of the previous release: it leaves the sign-on's HELLO
# unanswered, and gets CONNECT once it has had its five seconds
root_store add
ca_added=1
encrypted_settings previous
e2e_start_memotak
note_over_tls previous
grep -aq $'\x02SIGNON\nHELLO\n' "$PEER_DIR/previous.received" || e2e_fail "the previous server read no HELLO"
no_window '^Memotak$' || e2e_fail "a box for the server of the previous release"
stop_memotak
root_store remove
ca_added=0

# ---- refused: one box each, retried without more, nothing sent
root_store add
ca_added=1
refused() {
    local kind=$1 pin=${2:-} before_up before_accepts before_received
    before_up=$(wc -c <"$PEER_DIR/$kind.up")
    before_received=$(wc -c <"$PEER_DIR/$kind.received")
    before_accepts=$(wc -c <"$PEER_DIR/$kind.accepts")
    encrypted_settings "$kind" "$pin"
    e2e_start_memotak
    box=$(e2e_wait_window '^Memotak$' 15) || e2e_fail "no message box for the refused $kind server"
    # Three more attempts meanwhile, and still one box.
    tb_wait_until 20 grown "$PEER_DIR/$kind.accepts" $((before_accepts + 3)) ||
        e2e_fail "the program stopped trying the $kind server"
    local boxes
    boxes=$(e2e_visible_windows '^Memotak$' | grep -c .) || true
    ((boxes == 1)) || e2e_fail "$boxes boxes for the refused $kind server"
    tail -c +$((before_up + 1)) "$PEER_DIR/$kind.up" | grep -aq CONNECT && e2e_fail "CONNECT went to the $kind server"
    (($(wc -c <"$PEER_DIR/$kind.received") == before_received)) || e2e_fail "the $kind server decrypted something"
    no_window '^A Memotak$' || e2e_fail "a note came from the refused $kind server"
    e2e_log "the $kind server was refused with one box over $(($(wc -c <"$PEER_DIR/$kind.accepts") - before_accepts)) attempts"
    xdotool windowactivate --sync "$box" key Return 2>/dev/null || xdotool key Return
    stop_memotak
}
refused untrusted
refused wrongname
refused good "$(info fp_selfsigned)"
e2e_pass
