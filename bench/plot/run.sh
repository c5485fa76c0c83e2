#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Wall time and peak RSS of tools/vorlok-plot on a million samples: a
# replay (examples/make-log.py, one probe every 16 s, through vorlok -r) and
# the same decisions as a live run prints them and the journal keeps them
# (datagram and Source lines, each discipline line before its measurement
# line, journalctl's short prefixes), drawn and with --data; next to a log
# of 20 lines, whose figures are Python's and matplotlib's own. Prints
# figures; it is not a test. vorlok -r opens no socket and touches neither
# clock nor frequency; it still runs with CAP_SYS_TIME out of reach.
#
# usage: bench/plot/run.sh [samples]      (default 1000000)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
n=${1:-1000000}
build=${VLK_BENCH_BUILD:-$root/build-plot-bench}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
nocap=(setpriv --bounding-set=-sys_time --)
if [ -z "${VORLOK:-}" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$build" -j6 --target vorlok >/dev/null
fi
vorlok=${VORLOK:-$build/vorlok}
plot=$root/tools/vorlok-plot
gcc -O2 -static -o "$work/timed" "$root/bench/replay/timed.c"

hours=$(awk -v n="$n" 'BEGIN { printf "%.4f", (n + 0.5) * 16 / 3600 }')
/usr/bin/python3 "$root/examples/make-log.py" --interval 16 --hours "$hours" >"$work/measured.log"
"${nocap[@]}" "$vorlok" -r <"$work/measured.log" >"$work/replay.log"
awk 'function out() {
        if (m == "") return
        print p "packet of length 48 received"
        print p "Source: INET Port 123 host 192.0.2.10"
        if (b != "") print p b
        print p m
        m = b = ""
     }
     BEGIN { p = "Dec 21 10:00:00 host vorlok[812]: " }
     /^[0-9]/ { out(); m = $0; next }
     /^# / { b = $0; next }
     END { out() }' "$work/replay.log" >"$work/live.log"
head -n 20 "$work/replay.log" >"$work/short.log"

echo "vorlok-plot: $(/usr/bin/python3 "$plot" --version); $(/usr/bin/python3 --version)"
printf '%-44s %9s %9s %9s %10s\n' log samples lines "wall s" "peak RSS"
run() {   # what, log, then vorlok-plot's arguments (standard output to /dev/null)
    local what=$1 log=$2 wall kb status
    shift 2
    # timed gives the log as standard input and /dev/null as standard output.
    read -r wall kb status < <(env -u PYTHONUNBUFFERED "$work/timed" "$log" /usr/bin/python3 "$plot" "$@")
    [ "$status" -eq 0 ] || { echo "vorlok-plot $* failed: status $status" >&2; exit 1; }
    printf '%-44s %9d %9d %9.2f %7d KB\n' "$what" "$(grep -c '[0-9] [0-9]*\.[0-9]*  ' "$log")" \
        "$(wc -l <"$log")" "$wall" "$kb"
}
run "replay of 20 lines, picture" "$work/short.log" -o "$work/short.png" -
run "replay of 20 lines, --data" "$work/short.log" --data -
run "replay, picture" "$work/replay.log" -o "$work/replay.png" -
run "replay, --data" "$work/replay.log" --data -
run "live run in the journal's format, picture" "$work/live.log" -o "$work/live.png" -
run "live run in the journal's format, --data" "$work/live.log" --data -
