#!/usr/bin/env bash
# The load benchmark measures load, not the server's limits: against a
# server with its default flood limits the generator refuses to give a
# figure and fails loudly; with the limits run_load.sh serves with, a short
# run is a measurement. One second each; no figure is judged here.
#
#   bash tests/native/load_generator_test.sh SERVER LOAD_GENERATOR RUN_LOAD_SH
set -uo pipefail

server=$1 generator=$2 run_load=$3
work=$(mktemp -d)
pid=
cleanup() {
    [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
failures=0

# case NAME WANT OPTIONS...: a server with OPTIONS, one second of load.
case_() {
    local name=$1 want=$2 got i
    shift 2
    rm -f "$work/port" "$work/db"*
    "$server" serve --port 0 --port-file "$work/port" --database "$work/db" "$@" 2>"$work/events" &
    pid=$!
    for ((i = 0; i < 100; i++)); do
        [[ -s $work/port ]] && break
        sleep 0.05
    done
    "$generator" --port "$(tr -dc 0-9 <"$work/port")" --pairs 20 --seconds 1 >"$work/out" 2>"$work/err"
    got=$?
    kill "$pid"
    wait "$pid" 2>/dev/null
    pid=
    if ((got != want)); then
        echo "FAIL: $name: exit $got, expected $want" >&2
        cat "$work/out" "$work/err" >&2
        failures=$((failures + 1))
    elif ((want != 0)) && ! grep -q "NOT A MEASUREMENT" "$work/err"; then
        echo "FAIL: $name: failed without saying why" >&2
        cat "$work/err" >&2
        failures=$((failures + 1))
    else
        echo "ok: $name (exit $got)"
    fi
}

case_ "the default limits refuse most of the load" 1
# shellcheck disable=SC2046
case_ "the benchmark's limits carry it" 0 $(bash "$run_load" --server-options)
((failures == 0))
