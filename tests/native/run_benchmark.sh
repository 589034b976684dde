#!/bin/sh
# Runs the framing benchmark and prints the throughput of the client's
# receive path (reassembly + parsing) as a fraction of a bare memchr scan.
# Usage: tests/native/run_benchmark.sh [path/to/frame_benchmark]
set -eu
bench=${1:-"$(dirname "$0")/../../build/native/tests/native/frame_benchmark"}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
         --benchmark_out="$out" --benchmark_out_format=json >&2
python3 - "$out" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
median = {r["run_name"]: r["bytes_per_second"] for r in runs if r.get("aggregate_name") == "median"}
a = median["BM_AssembleAndParse"]
b = median["BM_MemchrScan"]
print(f"(a) assemble+parse: {a / 1e9:.2f} GB/s")
print(f"(b) memchr scan:    {b / 1e9:.2f} GB/s")
print(f"ratio (a)/(b):      {a / b:.3f}")
PY
