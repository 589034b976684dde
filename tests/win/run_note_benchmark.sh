#!/usr/bin/env bash
# Runs the note benchmark under the test bed (a private X server with
# trayer, a wineserver bound to it and wine_keepalive.exe, as tools/test.sh
# starts them): note_burst_benchmark.exe, the program's classes, and
# raw_note_baseline.exe, the same note straight on Win32, taking turns.
# Prints the medians of each, their ratios, what a note costs in messages,
# and the stripped sizes of Memotak.exe and of the baseline.
#
#   bash tools/setup.sh win32              # builds both with the Windows tests
#   bash tests/win/run_note_benchmark.sh [ROUNDS]   # default 5 rounds
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tools/testbed.sh
source "$here/../../tools/testbed.sh"
dir=$TB_BUILD/win32/tests/win
framework=$dir/note_burst_benchmark.exe
raw=$dir/raw_note_baseline.exe
for exe in "$framework" "$raw" "$TB_MEMOTAK_EXE"; do
    [[ -f $exe ]] || tb_die "no $exe; run: bash tools/setup.sh win32"
done
rounds=${1:-5}
[[ $rounds =~ ^[1-9][0-9]?$ ]] || tb_die "rounds: a number from 1 to 99"

TB_LOGDIR=$TB_BUILD/logs/note-benchmark
mkdir -p "$TB_LOGDIR"
samples=$TB_LOGDIR/samples.txt
: >"$samples"
tb_export_env
trap tb_cleanup EXIT
trap 'exit 130' INT TERM
unset DISPLAY
tb_start_x && tb_start_tray && tb_start_wine "$TB_KEEPALIVE_EXE" || tb_die "the test bed did not start; see $TB_LOGDIR"

# run WHO EXE MODE: one process; its lines go into the samples as "WHO LINE".
run() {
    wine "$2" "$3" </dev/null 2>>"$TB_LOGDIR/benchmark.err" | tr -d '\r' | sed "s/^/$1 /" >>"$samples"
}

# The two take turns, each mode in its own processes, and which goes first
# changes every round, so that a change in the machine's load (other test
# beds beside this one) weighs on both alike.
for ((round = 1; round <= rounds; round++)); do
    tb_say "round $round of $rounds"
    for mode in burst single startup startup; do
        if ((round % 2)); then
            run framework "$framework" "$mode"
            run raw "$raw" "$mode"
        else
            run raw "$raw" "$mode"
            run framework "$framework" "$mode"
        fi
    done
done
run framework "$framework" counts
run raw "$raw" counts

# median WHO NAME: the median of that program's samples of NAME.
median() {
    awk -v who="$1" -v name="$2" '$1 == who && $2 == name { print $3 }' "$samples" | sort -g |
        awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf (b > 0 ? "%.2f" : "nan"), a / b }'; }

echo
printf '%-34s %12s %12s %7s\n' "median (ms)" "framework" "raw Win32" "ratio"
for name in burst_ms single_ms startup_ms; do
    f=$(median framework "$name")
    r=$(median raw "$name")
    n=$(awk -v name="$name" '$1 == "framework" && $2 == name' "$samples" | wc -l)
    case $name in
        burst_ms) label="burst of 85 notes ($n samples)" ;;
        single_ms) label="single note ($n samples)" ;;
        startup_ms) label="start-up to first note ($n)" ;;
    esac
    printf '%-34s %12.1f %12.1f %7s\n' "$label" "$f" "$r" "$(ratio "$f" "$r")"
done

echo
printf '%-34s %12s %12s\n' "per note in the burst" "framework" "raw Win32"
awk '$2 == "count" { key = $3; if (!(key in seen)) { order[++n] = key; seen[key] = 1 } v[$1, key] = $4 }
     END { for (i = 1; i <= n; i++) printf "%-34s %12s %12s\n", order[i], v["framework", order[i]], v["raw", order[i]] }' "$samples"

# The sizes as shipped: stripped (the release build links with -s; strip
# again in case this build was not a release one).
stripped_size() {
    local copy=$TB_LOGDIR/$(basename "$1")
    i686-w64-mingw32-strip -o "$copy" "$1" 2>/dev/null || cp "$1" "$copy"
    stat -c %s "$copy"
}
m=$(stripped_size "$TB_MEMOTAK_EXE")
b=$(stripped_size "$raw")
echo
printf '%-34s %12s %12s %7s\n' "stripped size (KiB)" "Memotak.exe" "raw Win32" "ratio"
printf '%-34s %12d %12d %7s\n' "" $((m / 1024)) $((b / 1024)) "$(ratio "$m" "$b")"
echo
tb_say "samples: $samples"
