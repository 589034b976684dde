#!/usr/bin/env bash
# A throw-away MIT Kerberos realm on loopback for the tests: its own
# configuration, database, KDC process and credential caches in one folder,
# nothing of the machine's own Kerberos set-up read or changed.
#
# As a script:
#   bash tools/krb5_realm.sh DIR [REALM]   makes the realm in DIR, starts its
#                                          KDC and prints the variables to use
# Sourced, for test scripts:
#   kr_start DIR [REALM]          makes the realm, starts the KDC (its pid in
#                                 KR_KDC_PID), exports KRB5_CONFIG and
#                                 KRB5_KDC_PROFILE; KR_REALM, KR_DIR, KR_PORT set
#   kr_add_user NAME PASSWORD     a user principal NAME@REALM
#   kr_add_service PRINCIPAL KEYTAB   a service principal with a random key,
#                                 its key written to KEYTAB (0600)
#   kr_kinit NAME PASSWORD CACHE  a ticket for NAME in the file cache CACHE
#   kr_stop                       ends the KDC
# The realm's KDC listens on 127.0.0.1 only, on a free TCP port; DNS look-ups
# are off, so the realm works without any name service.
set -uo pipefail

kr_free_port() {
    local used=" " address port tries
    while read -r _ address _; do
        [[ $address == *:* ]] && used+="$((16#${address##*:})) "
    done < <(tail -q -n +2 /proc/net/tcp /proc/net/tcp6 /proc/net/udp /proc/net/udp6 2>/dev/null)
    for ((tries = 0; tries < 100; tries++)); do
        port=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
        if [[ $used != *" $port "* ]]; then
            echo "$port"
            return 0
        fi
    done
    return 1
}

kr_start() {
    KR_DIR=$(realpath -m "$1")
    KR_REALM=${2:-MEMOTAK.TEST}
    mkdir -p "$KR_DIR"
    KR_PORT=$(kr_free_port) || { echo "krb5_realm: no free port" >&2; return 1; }
    cat >"$KR_DIR/krb5.conf" <<CONF
[libdefaults]
    default_realm = $KR_REALM
    dns_lookup_kdc = false
    dns_lookup_realm = false
    rdns = false
    dns_canonicalize_hostname = false
    udp_preference_limit = 1
    ignore_acceptor_hostname = false
[realms]
    $KR_REALM = {
        kdc = 127.0.0.1:$KR_PORT
    }
[domain_realm]
    localhost = $KR_REALM
    .localhost = $KR_REALM
CONF
    cat >"$KR_DIR/kdc.conf" <<CONF
[kdcdefaults]
    kdc_listen = 127.0.0.1:$KR_PORT
    kdc_tcp_listen = 127.0.0.1:$KR_PORT
[realms]
    $KR_REALM = {
        database_name = $KR_DIR/principal
        key_stash_file = $KR_DIR/stash
        acl_file = $KR_DIR/kadm5.acl
        max_life = 10h 0m 0s
        max_renewable_life = 1d 0h 0m 0s
    }
[logging]
    kdc = FILE:$KR_DIR/kdc.log
CONF
    : >"$KR_DIR/kadm5.acl"
    export KRB5_CONFIG=$KR_DIR/krb5.conf
    export KRB5_KDC_PROFILE=$KR_DIR/kdc.conf
    kdb5_util create -s -r "$KR_REALM" -P "master-$RANDOM$RANDOM" >"$KR_DIR/create.log" 2>&1 ||
        { cat "$KR_DIR/create.log" >&2; return 1; }
    /usr/sbin/krb5kdc -n -r "$KR_REALM" -P "$KR_DIR/kdc.pid" >"$KR_DIR/kdc.out" 2>&1 &
    KR_KDC_PID=$!
    local tries
    for ((tries = 0; tries < 200; tries++)); do
        if grep -q ":$(printf '%04X' "$KR_PORT") 00000000:0000 0A" /proc/net/tcp 2>/dev/null; then
            return 0
        fi
        kill -0 "$KR_KDC_PID" 2>/dev/null || break
        sleep 0.05
    done
    echo "krb5_realm: the KDC did not start" >&2
    cat "$KR_DIR/kdc.out" "$KR_DIR/kdc.log" >&2 2>/dev/null
    return 1
}

kr_admin() { kadmin.local -r "$KR_REALM" -q "$1" >>"$KR_DIR/kadmin.log" 2>&1; }

kr_add_user() { kr_admin "addprinc -pw $2 $1@$KR_REALM"; }

kr_add_service() {
    kr_admin "addprinc -randkey $1@$KR_REALM" &&
        kr_admin "ktadd -k $2 $1@$KR_REALM" &&
        chmod 600 "$2"
}

kr_kinit() { KRB5CCNAME=FILE:$3 kinit "$1@$KR_REALM" <<<"$2" >>"$KR_DIR/kinit.log" 2>&1; }

kr_stop() {
    [[ -n ${KR_KDC_PID:-} ]] || return 0
    kill "$KR_KDC_PID" 2>/dev/null
    wait "$KR_KDC_PID" 2>/dev/null
    KR_KDC_PID=
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
    [[ $# -ge 1 ]] || { echo "usage: $0 DIR [REALM]" >&2; exit 2; }
    kr_start "$@" || exit 1
    echo "export KRB5_CONFIG=$KRB5_CONFIG KRB5_KDC_PROFILE=$KRB5_KDC_PROFILE  # KDC pid $KR_KDC_PID, port $KR_PORT"
fi
