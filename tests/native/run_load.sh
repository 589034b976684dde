#!/usr/bin/env bash
# Measures memotak-server beside the bare relay (the same frames, nothing
# stored) in one run: closed-loop throughput with 100 clients, latency at a
# fixed rate, and connections held with the memory they cost; then the same
# server's TLS clients beside its plain ones (the server takes both on its one
# port), and TLS handshakes per second. The server runs on one thread, so
# its handshakes per second are those of one core. Every step is bounded in
# time; nothing here is a test.
#
#   bash tests/native/run_load.sh [BUILD_DIR]     (default build/native)
set -euo pipefail

build=${1:-build/native}
server_exe=$build/server/memotak-server
bin=$build/tests/native
work=$(mktemp -d)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
ulimit -n 20000 2>/dev/null || ulimit -n 8192 2>/dev/null || true

wait_port() {
    local i
    for ((i = 0; i < 100; i++)); do
        [[ -s $1 ]] && { tr -dc 0-9 <"$1"; return 0; }
        sleep 0.05
    done
    echo "no port in $1" >&2
    return 1
}
rss_kb() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }

openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout "$work/key.pem" \
    -out "$work/certificate.pem" >/dev/null 2>&1
chmod 600 "$work/key.pem"
# serve_load NAME: a server for the load, its flood limits off, TLS optional.
serve_load() {
    "$server_exe" serve --port 0 --port-file "$work/$1.port" --database "$work/$1.db" \
        --requests-per-second 0 --max-inbox 100000000 --max-connections 20000 \
        --max-connections-per-address 20000 --max-users 100000 --max-sessions-per-user 100 \
        --user-messages-per-minute 0 --address-messages-per-minute 0 --max-user-store-bytes 0 \
        --self-made-users-per-hour 0 \
        --tls-certificate "$work/certificate.pem" --tls-key "$work/key.pem" --tls-handshakes-per-minute 0 \
        >"$work/$1.out" 2>&1 &
}
serve_load server
server_pid=$!
pids+=("$server_pid")
"$bin/relay_baseline" "$work/relay.port" &
relay_pid=$!
pids+=("$relay_pid")
server_port=$(wait_port "$work/server.port")
relay_port=$(wait_port "$work/relay.port")

run() { "$bin/load_generator" --port "$1" "${@:2}"; }
hold() {
    local pid=$1 port=$2 before after
    before=$(rss_kb "$pid")
    "$bin/load_generator" --port "$port" --hold 5000 --seconds 2 &
    local gen=$!
    sleep 1.5
    after=$(rss_kb "$pid")
    wait "$gen" || true
    echo "rss before ${before} kB, holding 5000: ${after} kB, $(((after - before) * 1024 / 5000)) bytes per connection"
}

echo "== closed loop, 50 senders + 50 receivers, 100-byte texts, 5 s"
echo "relay:  $(run "$relay_port" --pairs 50 --seconds 5)"
echo "server: $(run "$server_port" --pairs 50 --seconds 5 --prefix loop)"
echo "== fixed rate 10000 msg/s, 100 clients, 5 s"
echo "relay:  $(run "$relay_port" --pairs 50 --rate 10000 --seconds 5)"
echo "server: $(run "$server_port" --pairs 50 --rate 10000 --seconds 5 --prefix fixed)"
echo "== connections held"
echo "relay:  $(hold "$relay_pid" "$relay_port")"
echo "server: $(hold "$server_pid" "$server_port")"
echo "== TLS beside plain, the same server"
echo "closed loop plain: $(run "$server_port" --pairs 50 --seconds 5 --prefix tplain)"
echo "closed loop TLS:   $(run "$server_port" --pairs 50 --seconds 5 --prefix ttls --tls 1)"
echo "10000 msg/s plain: $(run "$server_port" --pairs 50 --rate 10000 --seconds 5 --prefix fplain)"
echo "10000 msg/s TLS:   $(run "$server_port" --pairs 50 --rate 10000 --seconds 5 --prefix ftls --tls 1)"
# Each in a fresh server, so that neither reuses what the other freed.
serve_load holdplain
holdplain_pid=$!
pids+=("$holdplain_pid")
serve_load holdtls
holdtls_pid=$!
pids+=("$holdtls_pid")
holdplain_port=$(wait_port "$work/holdplain.port")
holdtls_port=$(wait_port "$work/holdtls.port")
echo "held plain: $(run "$holdplain_port" --hold 2000 --seconds 2 --rss-of "$holdplain_pid")"
echo "held TLS:   $(run "$holdtls_port" --hold 2000 --seconds 2 --rss-of "$holdtls_pid" --tls 1)"
echo "handshakes: $(run "$server_port" --tls 1 --handshakes 3000 --threads 4)"
