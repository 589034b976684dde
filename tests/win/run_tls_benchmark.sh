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
