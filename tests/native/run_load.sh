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
#   bash tests/native/run_load.sh --server-options  (the limits it serves with)
set -euo pipefail

# Every flood limit lifted: the load comes from one address and a few
# hundred users, far beyond what the defaults let one office computer send.
limits=(--requests-per-second 0 --max-inbox 100000000 --max-connections 20000
    --max-connections-per-address 20000 --max-users 100000 --max-sessions-per-user 100
    --user-messages-per-minute 0 --address-messages-per-minute 0 --self-made-users-per-hour 0
    --max-user-store-bytes 0 --tls-handshakes-per-minute 0)
if [[ ${1:-} == --server-options ]]; then
    echo "${limits[@]}"
    exit 0
fi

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
    "$server_exe" serve --port 0 --port-file "$work/$1.port" --database "$work/$1.db" "${limits[@]}" \
        --tls-certificate "$work/certificate.pem" --tls-key "$work/key.pem" >"$work/$1.out" 2>&1 &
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
    wait "$gen" || return 1
    echo "rss before ${before} kB, holding 5000: ${after} kB, $(((after - before) * 1024 / 5000)) bytes per connection"
}
# show LABEL COMMAND...: one figure; a run that is no measurement (the
# generator says why on stderr) ends the benchmark with its failure.
show() {
    local label=$1 out
    shift
    if ! out=$("$@"); then
        echo "$label: FAILED ${out:+($out)}; the last of the server's events:" >&2
        tail -n 5 "$work/server.out" >&2
        exit 1
    fi
    echo "$label $out"
}

echo "== closed loop, 50 senders + 50 receivers, 100-byte texts, 5 s"
show "relay: " run "$relay_port" --pairs 50 --seconds 5
show "server:" run "$server_port" --pairs 50 --seconds 5 --prefix loop
echo "== fixed rate 10000 msg/s, 100 clients, 5 s"
show "relay: " run "$relay_port" --pairs 50 --rate 10000 --seconds 5
show "server:" run "$server_port" --pairs 50 --rate 10000 --seconds 5 --prefix fixed
echo "== connections held"
show "relay: " hold "$relay_pid" "$relay_port"
show "server:" hold "$server_pid" "$server_port"
echo "== TLS beside plain, the same server"
show "closed loop plain:" run "$server_port" --pairs 50 --seconds 5 --prefix tplain
show "closed loop TLS:  " run "$server_port" --pairs 50 --seconds 5 --prefix ttls --tls 1
show "10000 msg/s plain:" run "$server_port" --pairs 50 --rate 10000 --seconds 5 --prefix fplain
show "10000 msg/s TLS:  " run "$server_port" --pairs 50 --rate 10000 --seconds 5 --prefix ftls --tls 1
# Each in a fresh server, so that neither reuses what the other freed.
serve_load holdplain
holdplain_pid=$!
pids+=("$holdplain_pid")
serve_load holdtls
holdtls_pid=$!
pids+=("$holdtls_pid")
holdplain_port=$(wait_port "$work/holdplain.port")
holdtls_port=$(wait_port "$work/holdtls.port")
show "held plain:" run "$holdplain_port" --hold 2000 --seconds 2 --rss-of "$holdplain_pid"
show "held TLS:  " run "$holdtls_port" --hold 2000 --seconds 2 --rss-of "$holdtls_pid" --tls 1
show "handshakes:" run "$server_port" --tls 1 --handshakes 3000 --threads 4
