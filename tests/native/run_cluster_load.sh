#!/usr/bin/env bash
# Measures two memotak-server nodes on one PostgreSQL database beside one
# server on its SQLite file, in one run, with the load_generator of
# run_load.sh and the same lifted limits: closed-loop throughput
# (saturation), latency at a fixed 10,000 messages a second with every
# message crossing from one node to the other, the delivery latency across
# the nodes at a light load, idle connections held by both nodes at once
# with the memory each costs, and the gap a client sees when a node is
# killed or the database's standby is promoted (postgres_failover_tests'
# own figures). Each figure is printed beside its baseline and as a ratio
# to it. The nodes listen on 127.0.0.2 and 127.0.0.3, the database on
# 127.0.0.1: loopback only. Every step is bounded in time; nothing here is
# a test. Needs PostgreSQL 15 (bash tools/setup.sh packages) and, as
# root, an unprivileged user to run it as (postgres, or nobody).
#
#   bash tests/native/run_cluster_load.sh [BUILD_DIR]     (default build/native)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${1:-build/native}
server_exe=$build/server/memotak-server
bin=$build/tests/native
pg_bin=/usr/lib/postgresql/15/bin
[[ -x $pg_bin/initdb ]] || { echo "PostgreSQL 15 is not installed (bash tools/setup.sh packages)" >&2; exit 1; }
[[ -x $server_exe && -x $bin/load_generator ]] || { echo "no build in $build (bash tools/setup.sh native)" >&2; exit 1; }
read -r -a limits < <(bash "$here/run_load.sh" --server-options)

work=$(mktemp -d /tmp/memotak-cluster-load-XXXXXX)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
# Each connection is a descriptor of its server and one of the generator;
# the hard limit of the machine bounds how many one process may hold.
ulimit -n "$(ulimit -Hn)"
fd_limit=$(ulimit -n)

wait_port() {
    local i
    for ((i = 0; i < 200; i++)); do
        [[ -s $1 ]] && { tr -dc 0-9 <"$1"; return 0; }
        sleep 0.05
    done
    echo "no port in $1" >&2
    return 1
}

# ---- the database: a private cluster with PostgreSQL's defaults
pg_user=$(id -un postgres 2>/dev/null || echo nobody)
as_pg() { (cd "$work/pg" && exec setpriv --reuid="$pg_user" --regid="$pg_user" --clear-groups -- "$@"); }
if (($(id -u) != 0)); then as_pg() { (cd "$work/pg" && exec "$@"); }; fi
mkdir -p "$work/pg"
chmod 711 "$work"  # the cluster's user walks through to its folder
(($(id -u) != 0)) || chown "$pg_user:" "$work/pg"
pg_failed() { echo "PostgreSQL: $1 failed:" >&2; cat "$work/pg.out" >&2; exit 1; }
as_pg "$pg_bin/initdb" -D "$work/pg/data" -U memotak --auth=trust -N -E UTF8 --locale=C >"$work/pg.out" 2>&1 ||
    pg_failed initdb
pg_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
(cd "$work/pg" && exec setpriv --reuid="$pg_user" --regid="$pg_user" --clear-groups -- "$pg_bin/postgres" \
    -D "$work/pg/data" -c listen_addresses=127.0.0.1 -c port="$pg_port" -c unix_socket_directories="$work/pg" \
    >>"$work/pg.out" 2>&1 </dev/null) &
pids+=("$!")
for ((i = 0; i < 300; i++)); do as_pg "$pg_bin/pg_isready" -q -h 127.0.0.1 -p "$pg_port" && break; sleep 0.1; done
as_pg "$pg_bin/createdb" -h 127.0.0.1 -p "$pg_port" -U memotak memotak >>"$work/pg.out" 2>&1 || pg_failed createdb
uri=postgresql://memotak@127.0.0.1:$pg_port/memotak

# serve NAME ADDRESS PORT ARGS...: a server for the load, its flood limits
# off and as many connections as its descriptors allow.
serve() {
    local name=$1 address=$2 port=$3
    shift 3
    "$server_exe" serve --listen "$address" --port "$port" --port-file "$work/$name.port" "${limits[@]}" \
        --max-connections "$fd_limit" --max-connections-per-address "$fd_limit" "$@" >"$work/$name.out" 2>&1 &
    pids+=("$!")
    eval "${name}_pid=$!"
}
serve sqlite 127.0.0.1 0 --database "$work/sqlite.db"
sqlite_port=$(wait_port "$work/sqlite.port")
serve node1 127.0.0.2 0 --database "$uri" --node node1
node_port=$(wait_port "$work/node1.port")
serve node2 127.0.0.3 "$node_port" --database "$uri" --node node2
wait_port "$work/node2.port" >/dev/null

exec 3>&1
# figure LABEL COMMAND...: one line of the generator's; a run that is no
# measurement ends the benchmark with its failure.
figure() {
    local label=$1 out
    shift
    if ! out=$("$@"); then
        echo "$label: FAILED ${out:+($out)}; the last of the nodes' events:" >&2
        tail -n 5 "$work/node1.out" "$work/node2.out" >&2
        exit 1
    fi
    echo "$label $out" >&3
    echo "$out"
}
field() { sed -nE "s/.* $1 ([0-9.]+).*/\1/p" <<<"$2"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
run() { "$bin/load_generator" --port "$@"; }
# known PREFIX PAIRS: the run's users made on each node first. A node reads
# the user directory at its start only, so a user made by its first log-on
# at one node is "No such user" to the other until then; a short run on
# each node makes them known to both.
known() {
    local address
    for address in 127.0.0.2 127.0.0.3; do
        "$bin/load_generator" --port "$node_port" --pairs "$2" --seconds 0.1 --prefix "$1" --host "$address" \
            >/dev/null || { echo "cannot make the users $1* on $address" >&2; exit 1; }
    done
}

echo "== saturation: closed loop, 50 senders + 50 receivers, 100-byte texts, 5 s"
base=$(figure "sqlite, one server:         " run "$sqlite_port" --pairs 50 --seconds 5 --prefix loop)
known xloop 50
across=$(figure "cluster, node1 -> node2:    " run "$node_port" --pairs 50 --seconds 5 --prefix xloop \
    --sender-host 127.0.0.2 --receiver-host 127.0.0.3)
one=$(figure "cluster, within node1:      " run "$node_port" --pairs 50 --seconds 5 --prefix oloop --host 127.0.0.2)
echo "   ratio to sqlite: across the nodes $(ratio "$(field rate "$across")" "$(field rate "$base")")," \
    "within one node $(ratio "$(field rate "$one")" "$(field rate "$base")")"

echo "== fixed 10000 msg/s, 100 clients, 5 s, every message across the nodes"
base=$(figure "sqlite, one server:         " run "$sqlite_port" --pairs 50 --rate 10000 --seconds 5 --prefix fixed)
known xfixed 50
if across=$(figure "cluster, node1 -> node2:    " run "$node_port" --pairs 50 --rate 10000 --seconds 5 --prefix xfixed \
    --sender-host 127.0.0.2 --receiver-host 127.0.0.3); then
    echo "   ratio to sqlite: p50 $(ratio "$(field p50 "$across")" "$(field p50 "$base")")," \
        "p99 $(ratio "$(field p99 "$across")" "$(field p99 "$base")")"
fi

echo "== delivery latency at 200 msg/s, 20 clients, 5 s"
base=$(figure "sqlite, one server:         " run "$sqlite_port" --pairs 10 --rate 200 --seconds 5 --prefix light)
one=$(figure "cluster, within node1:      " run "$node_port" --pairs 10 --rate 200 --seconds 5 --prefix olight \
    --host 127.0.0.2)
known xlight 10
across=$(figure "cluster, node1 -> node2:    " run "$node_port" --pairs 10 --rate 200 --seconds 5 --prefix xlight \
    --sender-host 127.0.0.2 --receiver-host 127.0.0.3)
echo "   p50 across / within one node $(ratio "$(field p50 "$across")" "$(field p50 "$one")")," \
    "across / sqlite $(ratio "$(field p50 "$across")" "$(field p50 "$base")")"

# Each node as many as the descriptors of one process allow (its own and
# the generator's), both at once; the SQLite server the same, alone.
hold=$((fd_limit - 500))
hold=$((hold > 25000 ? 25000 : hold))
echo "== idle connections: $hold on each node at once ($((2 * hold)) in all; a process may open $fd_limit" \
    "descriptors here), $hold on the sqlite server"
base=$(figure "sqlite, one server:         " run "$sqlite_port" --hold "$hold" --seconds 3 --rss-of "$sqlite_pid" \
    --prefix idle)
"$bin/load_generator" --port "$node_port" --hold "$hold" --seconds 6 --rss-of "$node1_pid" --host 127.0.0.2 \
    --prefix idle >"$work/hold1.txt" &
hold1=$!
"$bin/load_generator" --port "$node_port" --hold "$hold" --seconds 6 --rss-of "$node2_pid" --host 127.0.0.3 \
    --prefix idle >"$work/hold2.txt" &
hold2=$!
wait "$hold1" && wait "$hold2" || { echo "the nodes did not hold $hold each:" >&2; cat "$work"/hold?.txt >&2; exit 1; }
echo "cluster, node1:              $(cat "$work/hold1.txt")"
echo "cluster, node2:              $(cat "$work/hold2.txt")"
per() { sed -nE 's/.*, ([0-9-]+) bytes per connection.*/\1/p' <<<"$1"; }
echo "   bytes per connection: node1 $(per "$(cat "$work/hold1.txt")"), node2 $(per "$(cat "$work/hold2.txt")")," \
    "sqlite $(per "$base"); ratio node1 / sqlite $(ratio "$(per "$(cat "$work/hold1.txt")")" "$(per "$base")")"

echo "== the gap a client sees (postgres_failover_tests' figures; the steady stream sends every 2-3 ms)"
"$bin/postgres_failover_tests" --gtest_filter='*Promoted*:*Killed*' 2>&1 |
    grep -E "^(promotion|kill -9): .*(longest|logged on at the other)|FAILED" || true
