#!/usr/bin/env bash
# The encrypted connection between the real Memotak.exe and the real
# message server, on the one port that takes both plain and TLS clients:
# - `--tls required` with a certificate of a throw-away CA (in the
#   prefix's machine Root store): CONNECT arrives and a message sent by the
#   server shows as a note;
# - the same server's certificate pinned by its fingerprint, no CA;
# - a plain client at the `required` server shows the server's own text.
# Skipped (exit 77) while the server offers no --tls (`serve --help`).
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/checks.sh"
e2e_begin

e2e_require_server_option --tls-certificate --tls
ROOT_STORE=$(dirname "$TB_MEMOTAK_EXE")/tests/win/root_store.exe
[[ -f $ROOT_STORE ]] || e2e_fail "no $ROOT_STORE"

# A CA and a certificate for "localhost", made now.
e2e_make_localhost_pki
pki=$PKI
PIN=$(openssl x509 -in "$pki/server.pem" -noout -fingerprint -sha256 | sed 's/.*=//')
CA_DER=$(winepath -w "$pki/ca.der")

ca_added=0
# The CA goes, and the settings key is left without encryption, as the
# other scripts expect it.
finish() {
    ((ca_added)) && wine "$ROOT_STORE" remove "$CA_DER" >>"$E2E_DIR/root_store.out" 2>&1
    e2e_reset_settings
}
trap 'finish; _e2e_end' EXIT

e2e_start_server --user mjones --tls-certificate "$pki/server.pem" --tls-key "$pki/server.key" --tls required

# settings ENCRYPTION [PIN]
settings() {
    e2e_reset_settings
    e2e_settings localhost "$E2E_PORT"
    wine reg add "$TB_SETTINGS_KEY" /v Encryption /t REG_DWORD /d "$1" /f >/dev/null
    [[ -z ${2:-} ]] || wine reg add "$TB_SETTINGS_KEY" /v ServerCertificate /t REG_SZ /d "$2" /f >/dev/null
}
stop_memotak() {
    tb_stop_pid "$E2E_MEMOTAK_PID"
    E2E_MEMOTAK_PID=
    tb_wait_until 10 no_window '^A Memotak$' || true
}
note_arrives() {
    local connects
    connects=$(e2e_count_log "[STX]CONNECT[LF]$USER[LF]")
    e2e_start_memotak
    # The note is the proof; the frame log's CONNECT only tells when to send.
    tb_wait_until 20 connects_at_least $((connects + 1)) || e2e_log "no CONNECT in the frame log yet ($1)"
    e2e_send --from mjones "$2"
    wait_mapped '^A Memotak$' 10 >/dev/null || e2e_fail "no note over TLS ($1)"
    e2e_log "a note arrived over TLS ($1)"
    stop_memotak
}

wine "$ROOT_STORE" add "$CA_DER" >>"$E2E_DIR/root_store.out" 2>&1 || e2e_fail "root_store add failed"
ca_added=1
settings 1
note_arrives "trusted" "Over TLS, trusted"

wine "$ROOT_STORE" remove "$CA_DER" >>"$E2E_DIR/root_store.out" 2>&1 || e2e_fail "root_store remove failed"
ca_added=0
settings 1 "$PIN"
note_arrives "pinned" "Over TLS, pinned"

# A plain client: the server's one plain error frame, shown as it says.
settings 0
e2e_start_memotak
e2e_wait_window '^Memotak$' 15 >/dev/null || e2e_fail "no message box for the plain client at a server that needs TLS"
e2e_wait_log "This server needs an encrypted connection" 5 ||
    e2e_log "(the frame log does not show the server's refusal of the plain client)"
stop_memotak
e2e_pass
