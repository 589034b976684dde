#!/usr/bin/env bash
# Runs the note benchmark under the test bed (a private X server with
# trayer, a wineserver bound to it and wine_keepalive.exe, as tools/test.sh
# starts them): note_burst_benchmark.exe, the program's classes, and
# raw_note_baseline.exe, the same note straight on Win32. Prints the
# medians of each, their ratios, what a note costs in messages, and the
# stripped sizes of Memotak.exe and of the baseline. The burst and the
# single note are also timed as the user sees them: until the display has
# the notes' windows mapped, watched from outside.
#
#   bash tools/setup.sh win32              # builds both with the Windows tests
#   bash tests/win/run_note_benchmark.sh [PAIRS]   # default 12 pairs
#
# The two run in pairs, one process each, straight after one another, and
# which goes first changes from pair to pair. The machine's speed changes
# from one second to the next when other test beds run beside this one (a
# burst takes 0.7 s or 2 s alike in either program), so the ratio given is
# the median of the pairs' ratios, each taken over a few seconds; beside the
# times on the clock, the processor time each process used, which leaves
# out the waits for the wineserver and the X server.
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
pairs=${1:-12}
[[ $pairs =~ ^[1-9][0-9]?$ ]] || tb_die "pairs: a number from 1 to 99"

TB_LOGDIR=$TB_BUILD/logs/note-benchmark
mkdir -p "$TB_LOGDIR"
samples=$TB_LOGDIR/samples.txt
: >"$samples"
tb_export_env
trap tb_cleanup EXIT
trap 'exit 130' INT TERM
unset DISPLAY
tb_start_x && tb_start_tray && tb_start_wine "$TB_KEEPALIVE_EXE" || tb_die "the test bed did not start; see $TB_LOGDIR"

# run PAIR WHO EXE MODE: one process; its lines go into the samples as
# "PAIR WHO NAME VALUE".
run() {
    wine "$3" "$4" </dev/null 2>>"$TB_LOGDIR/benchmark.err" | tr -d '\r' | sed "s/^/$1 $2 /" >>"$samples"
}

for mode in burst single startup; do
    tb_say "$mode: $pairs pairs"
    for ((pair = 1; pair <= pairs; pair++)); do
        if ((pair % 2)); then
            run "$pair" framework "$framework" "$mode"
            run "$pair" raw "$raw" "$mode"
        else
            run "$pair" raw "$raw" "$mode"
            run "$pair" framework "$framework" "$mode"
        fi
    done
done
run 0 framework "$framework" counts
run 0 raw "$raw" counts

# As the user sees it: from the moment the process starts on its messages
# (the wall clock it prints) until the display has every note's window
# mapped, polled from outside with xdotool; the process meanwhile runs its
# message loop as a program does. Each poll takes a few milliseconds, the
# same for both programs.
# run_shown PAIR WHO EXE MODE COUNT
run_shown() {
    local out=$TB_LOGDIR/shown.out flag=$TB_LOGDIR/shown.flag pid start end deadline
    rm -f "$flag"
    : >"$out"
    wine "$3" "$4" "Z:$flag" </dev/null >"$out" 2>>"$TB_LOGDIR/benchmark.err" &
    pid=$!
    deadline=$(($(tb_now) + 30000000))
    end=
    while (($(tb_now) < deadline)); do
        if (($(xdotool search --onlyvisible --name '^A Memotak$' 2>/dev/null | wc -l) >= $5)); then
            end=$(tb_now)
            break
        fi
    done
    touch "$flag"
    wait "$pid" 2>/dev/null
    start=$(tr -d '\r' <"$out" | sed -n 's/^shown_start //p')
    [[ -n $end && -n $start ]] || { tb_warn "$2 $4: no time (see $out)"; return 0; }
    echo "$1 $2 ${4/-/_}_ms $(awk -v e="$end" -v s="$start" 'BEGIN { printf "%.3f", e / 1000 - s }')" >>"$samples"
}
for mode in burst-shown single-shown; do
    count=1
    [[ $mode == burst-shown ]] && count=85
    tb_say "$mode: $pairs pairs"
    for ((pair = 1; pair <= pairs; pair++)); do
        if ((pair % 2)); then
            run_shown "$pair" framework "$framework" "$mode" "$count"
            run_shown "$pair" raw "$raw" "$mode" "$count"
        else
            run_shown "$pair" raw "$raw" "$mode" "$count"
            run_shown "$pair" framework "$framework" "$mode" "$count"
        fi
    done
done

# summary NAME: "framework-median raw-median median-of-pair-ratios pairs",
# each process's samples taken by their median first.
summary() {
    awk -v name="$1" '
        function median(list,    n, v, i, j, t) {
            n = split(list, v, " ")
            for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
            return n == 0 ? 0 : (n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2)
        }
        $3 == name { values[$1, $2] = values[$1, $2] " " $4; pairs[$1] = 1 }
        END {
            for (p in pairs) {
                f = median(values[p, "framework"]); r = median(values[p, "raw"])
                if (f > 0 && r > 0) { fs = fs " " f; rs = rs " " r; qs = qs " " f / r; n++ }
            }
            printf "%.1f %.1f %.2f %d\n", median(fs), median(rs), median(qs), n
        }' "$samples"
}

echo
printf '%-30s %11s %11s %13s\n' "median (ms)" "framework" "raw Win32" "ratio"
for name in burst_ms single_ms startup_ms burst_shown_ms single_shown_ms burst_cpu_ms single_cpu_ms startup_cpu_ms; do
    read -r f r q n < <(summary "$name")
    case $name in
        burst_ms) label="burst of 85 notes" ;;
        single_ms) label="single note" ;;
        startup_ms) label="start-up to first note" ;;
        burst_shown_ms) echo "until the windows are on the display:"; label="  burst of 85 notes" ;;
        single_shown_ms) label="  single note" ;;
        burst_cpu_ms) echo "processor time of the process:"; label="  burst of 85 notes" ;;
        single_cpu_ms) label="  single note" ;;
        startup_cpu_ms) label="  start-up to first note" ;;
    esac
    printf '%-30s %11.1f %11.1f %6s (%d pairs)\n' "$label" "$f" "$r" "$q" "$n"
done

echo
printf '%-30s %11s %11s\n' "per note in the burst" "framework" "raw Win32"
awk '$3 == "count" { key = $4; if (!(key in seen)) { order[++n] = key; seen[key] = 1 } v[$2, key] = $5 }
     END { for (i = 1; i <= n; i++) printf "%-30s %11s %11s\n", order[i], v["framework", order[i]], v["raw", order[i]] }' "$samples"

# The sizes as shipped: stripped (the release build links with -s; strip
# again in case this build was not a release one).
stripped_size() {
    local copy
    copy=$TB_LOGDIR/$(basename "$1")
    i686-w64-mingw32-strip -o "$copy" "$1" 2>/dev/null || cp "$1" "$copy"
    stat -c %s "$copy"
}
m=$(stripped_size "$TB_MEMOTAK_EXE")
b=$(stripped_size "$raw")
echo
printf '%-30s %11s %11s %6s\n' "stripped size (bytes)" "Memotak.exe" "raw Win32" "ratio"
printf '%-30s %11d %11d %6s\n' "" "$m" "$b" "$(awk -v a="$m" -v b="$b" 'BEGIN { printf "%.2f", a / b }')"
echo
tb_say "samples: $samples"
