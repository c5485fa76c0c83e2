#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Replay throughput and peak memory for 10^4, 10^5 and 10^6 generated
# measurement lines, output to /dev/null, and where the time goes (perf,
# when the machine has it). Prints figures; it is not a test. Replay opens
# no socket and touches neither clock nor frequency; it still runs with
# CAP_SYS_TIME out of reach, as every run of the program here does.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${VLK_BENCH_BUILD:-$root/../build-replay-bench}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target vorlok >/dev/null
vorlok=${VORLOK:-$build/vorlok}
nocap=(setpriv --bounding-set=-sys_time --)

for n in 10000 100000 1000000; do
    python3 "$root/examples/make-log.py" --seed 20261220 --hours $(((n + 5) / 6)) >"$work/log$n.all"
    head -n "$n" "$work/log$n.all" >"$work/log$n"
done

echo "replay of generated measurement lines (examples/make-log.py --seed 20261220), output to /dev/null"
echo "binary: $vorlok"
printf '%10s %8s %12s %14s %10s\n' lines runs "best s" "lines/s" "peak RSS"
gcc -O2 -static -o "$work/timed" "$(dirname "$0")/timed.c"
bare=$("$work/timed" /dev/null /bin/true | awk '{print $2}')
for n in 10000 100000 1000000; do
    runs=5
    [ "$n" -ge 1000000 ] && runs=3
    best=""
    rss=0
    for _ in $(seq $runs); do
        read -r wall kb status < <("$work/timed" "$work/log$n" "$(command -v setpriv)" \
            --bounding-set=-sys_time -- "$vorlok" -r)
        [ "$status" -eq 0 ] || { echo "replay failed: status $status" >&2; exit 1; }
        best=$(awk -v a="$wall" -v b="$best" 'BEGIN { print (b == "" || a < b) ? a : b }')
        [ "$kb" -gt "$rss" ] && rss=$kb
    done
    awk -v n="$n" -v r="$runs" -v t="$best" -v kb="$rss" \
        'BEGIN { printf "%10d %8d %12.4f %14.0f %8d KB\n", n, r, t, n / t, kb }'
done
echo "(peak RSS of /bin/true under the same wrapper: $bare KB; setpriv execs the program in place)"

if command -v perf >/dev/null && perf stat -e instructions true >/dev/null 2>&1; then
    echo
    echo "where the time goes, 10^6 lines (perf record, self time by symbol):"
    perf record -q -o "$work/perf.data" -- "${nocap[@]}" "$vorlok" -r <"$work/log1000000" >/dev/null 2>&1
    perf report -i "$work/perf.data" --stdio --sort symbol 2>/dev/null | grep -v '^#' | grep -v '^$' | head -16
fi
