#!/usr/bin/env bash
# Runs the encrypted connection's latency benchmark (tls_latency_benchmark.exe)
# under the test bed, as tools/test.sh starts it. Prints what it measures:
# TLS beside plain frames, and their ratio.
#
#   bash tools/setup.sh win32              # builds it with the Windows tests
#   bash tests/win/run_tls_benchmark.sh
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tools/testbed.sh
source "$here/../../tools/testbed.sh"
exe=$TB_BUILD/win32/tests/win/tls_latency_benchmark.exe
[[ -f $exe ]] || tb_die "no $exe; run: bash tools/setup.sh win32"

TB_LOGDIR=$TB_BUILD/logs/tls-benchmark
mkdir -p "$TB_LOGDIR"
trap tb_cleanup EXIT
trap 'exit 130' INT TERM
unset DISPLAY
tb_start_x && tb_start_tray && tb_start_wine "$TB_KEEPALIVE_EXE" || tb_die "the test bed did not start; see $TB_LOGDIR"
wine "$exe" </dev/null 2>"$TB_LOGDIR/benchmark.err" | tr -d '\r'

# The program's start: Memotak.exe started until its CONNECT reaches the
# peer, plain frames beside TLS (the test CA in the machine's Root store),
# alternating, five each. The settings key is left empty, as the installer
# of the test bed leaves it.
peer=$TB_LOGDIR/peer
rm -rf "$peer"
/usr/bin/python3 "$TB_ROOT/tests/shared/tls_peer.py" "$peer" --lifetime 240 >"$TB_LOGDIR/peer.out" 2>&1 </dev/null &
tb_track $! tls-peer
tb_wait_file 60 "$peer/peer.info" '^ready=1$' || tb_die "the TLS peer did not start"
info() { sed -n "s/^$1=//p" "$peer/peer.info"; }
root_store=$TB_BUILD/win32/tests/win/root_store.exe
ca=$(winepath -w "$(info ca_der)")
wine reg delete "$TB_SETTINGS_KEY" /v ServerCertificate /f >/dev/null 2>&1 || true
wine "$root_store" add "$ca" >/dev/null
connects() { grep -ac $'\x02CONNECT\n' "$peer/$1.received" 2>/dev/null || true; }
start_once() {  # KIND ENCRYPTION: milliseconds until CONNECT
    local kind=$1 before started now pid
    wine reg add "$TB_SETTINGS_KEY" /v ServerName /t REG_SZ /d localhost /f >/dev/null
    wine reg add "$TB_SETTINGS_KEY" /v PortNumber /t REG_DWORD /d "$(info "port_$kind")" /f >/dev/null
    wine reg add "$TB_SETTINGS_KEY" /v Encryption /t REG_DWORD /d "$2" /f >/dev/null
    before=$(connects "$kind")
    started=$(date +%s%N)
    setsid wine "$TB_MEMOTAK_EXE" >/dev/null 2>&1 </dev/null &
    pid=$!
    while (($(connects "$kind") == before)); do
        sleep 0.005
        (($(date +%s%N) - started < 30000000000)) || break
    done
    now=$(date +%s%N)
    tb_stop_pid "$pid"
    echo $(((now - started) / 1000000))
}
plain=() tls=()
for round in 1 2 3 4 5; do
    plain+=("$(start_once plainecho 0)")
    tls+=("$(start_once good 1)")
done
wine "$root_store" remove "$ca" >/dev/null
touch "$peer/stop"
wine reg delete "$TB_SETTINGS_KEY" /f >/dev/null 2>&1
wine reg add "$TB_SETTINGS_KEY" /f >/dev/null 2>&1
median() { printf '%s\n' "$@" | sort -n | sed -n 3p; }
p=$(median "${plain[@]}") t=$(median "${tls[@]}")
printf 'program start to CONNECT plain median %5d ms | TLS median %5d ms | ratio %s (plain: %s; TLS: %s)\n' \
    "$p" "$t" "$(awk -v a="$t" -v b="$p" 'BEGIN { printf "%.2f", a / b }')" "${plain[*]}" "${tls[*]}"
