#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Figures for one-shot runs of vorlok against a real NTP server on loopback:
# whole-process wall time and peak memory next to a bare C exchange (the
# floor) and rdate, what the difference is made of, heap allocations for one
# probe and for several, and the measurement error of the loopback offset and
# round trip. It prints figures; nothing here passes or fails on a timing.
#
# Everything runs under setpriv --bounding-set=-sys_time, in a network
# namespace of its own (unshare --net) where Debian's chronyd serves
# 127.0.0.1:123 and [::1]:123 with -x, so no clock of this machine can be
# touched.
#
#   bench/probe/run.sh                 builds vorlok in ../build-bench beside the repo
#   VORLOK=path/to/vorlok bench/probe/run.sh          measures that binary as it is
#   VLK_RUNS=50          runs of each program (default 50)
#   VLK_ALLOC_COUNT=3    probes of the longer allocation runs (take (N-1)*15 s)
#   VLK_CPU=3 | none     CPU that chronyd and the timed runs share (default:
#                        the last one this script may use); none: no pinning
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)

if [[ ${1:-} != --inside ]]; then
    [[ $(id -u) == 0 ]] || { echo "run.sh: needs root (network namespace, port 123)" >&2; exit 2; }
    exec setpriv --bounding-set=-sys_time -- unshare --net -- bash "$here/run.sh" --inside
fi

export LC_ALL=C
runs=${VLK_RUNS:-50}
alloc_count=${VLK_ALLOC_COUNT:-3}
warmup=3

# CAP_SYS_TIME is bit 25 of the bounding set; refuse to go on with it.
capbnd=$(awk '/^CapBnd:/ {print $2}' /proc/self/status)
if (( (16#$capbnd >> 25) & 1 )); then
    echo "run.sh: CAP_SYS_TIME is still in the bounding set; not running" >&2
    exit 2
fi
for tool in chronyd gcc ip taskset; do
    command -v "$tool" >/dev/null ||
        { echo "run.sh: $tool missing (apt-get install chrony gcc iproute2 util-linux)" >&2; exit 2; }
done

tmp=$(mktemp -d /tmp/vlk-probe-bench.XXXXXX)
chrony_pid=
cleanup() {
    if [[ -n $chrony_pid ]]; then
        kill "$chrony_pid" 2>/dev/null || true
        wait "$chrony_pid" 2>/dev/null || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT

ip link set lo up

# One CPU for the server and the client: a wake-up then never waits for
# another (possibly idle, possibly virtual) CPU, which is most of the spread.
cpu=${VLK_CPU:-$(awk '/^Cpus_allowed_list:/ {n = split($2, r, /[,-]/); print r[n]}' /proc/self/status)}
pin=()
[[ $cpu == none ]] || pin=(taskset -c "$cpu")

# --- the programs ------------------------------------------------------------
if [[ -n ${VORLOK:-} ]]; then
    vorlok=$(realpath "$VORLOK")
else
    build=${VLK_BENCH_BUILD:-$(dirname "$root")/build-bench}
    { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF &&
        cmake --build "$build" -j8 --target vorlok; } >"$tmp/build.log" 2>&1 ||
        { cat "$tmp/build.log" >&2; exit 2; }
    vorlok=$build/vorlok
fi
cflags=(-O2 -Wall -Wextra)
gcc "${cflags[@]}" -o "$tmp/floor" "$here/floor.c"
# The floor with one of vorlok's extras each: libm loaded (nothing used),
# and the address found by gethostbyname.
gcc "${cflags[@]}" -o "$tmp/floor_libm" "$here/floor.c" -Wl,--no-as-needed -lm
gcc "${cflags[@]}" -DFLOOR_RESOLVER -o "$tmp/floor_resolver" "$here/floor.c"
gcc "${cflags[@]}" -static -o "$tmp/spawn" "$here/spawn.c"
rdate=$(command -v rdate || true)

# --- the server ----------------------------------------------------------------
cat >"$tmp/chrony.conf" <<EOF
local stratum 10
allow 127.0.0.1
allow ::1
bindaddress 127.0.0.1
bindaddress ::1
port 123
cmdport 0
pidfile $tmp/chronyd.pid
driftfile $tmp/chrony.drift
EOF
"${pin[@]}" chronyd -x -d -u root -f "$tmp/chrony.conf" >"$tmp/chronyd.log" 2>&1 &
chrony_pid=$!
ready=0
for _ in $(seq 50); do
    if "$tmp/floor" >/dev/null 2>&1; then ready=1; break; fi
    sleep 0.1
done
if (( !ready )); then
    echo "run.sh: chronyd did not answer within 5 s" >&2
    cat "$tmp/chronyd.log" >&2
    exit 2
fi

# --- statistics ------------------------------------------------------------------
# median and 90th percentile (nearest rank) of the numbers on stdin
med_p90() {
    sort -g | awk '{ v[NR] = $1 }
        END {
            if (NR == 0) { print "-", "-"; exit }
            med = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
            r = int(0.9 * NR); if (r < 0.9 * NR) r++
            print med, v[r]
        }'
}
ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b + 0 == 0) print "-"; else printf "%.2f", a / b }'
}

# --- timed runs, interleaved -------------------------------------------------------
names=(floor vorlok vorlok6)
declare -A cmd label
cmd[floor]="$tmp/floor";                     label[floor]="floor (floor.c)"
cmd[vorlok]="$vorlok -c 1 -h 127.0.0.1";     label[vorlok]="vorlok -c 1 -h 127.0.0.1"
cmd[vorlok6]="$vorlok -c 1 -h ::1";          label[vorlok6]="vorlok -c 1 -h ::1"
if [[ -n $rdate ]]; then
    names+=(rdate)
    cmd[rdate]="$rdate -n -p 127.0.0.1";     label[rdate]="rdate -n -p 127.0.0.1"
fi
names+=(floor_libm floor_resolver)
cmd[floor_libm]="$tmp/floor_libm";           label[floor_libm]="floor + libm loaded"
cmd[floor_resolver]="$tmp/floor_resolver";   label[floor_resolver]="floor + gethostbyname"

for n in "${names[@]}"; do
    for _ in $(seq "$warmup"); do
        # shellcheck disable=SC2086
        "${pin[@]}" "$tmp/spawn" /dev/null /dev/null ${cmd[$n]} >/dev/null
    done
done
for _ in $(seq "$runs"); do
    for n in "${names[@]}"; do
        # shellcheck disable=SC2086
        "${pin[@]}" "$tmp/spawn" "$tmp/$n.out" "$tmp/$n.err" ${cmd[$n]} >>"$tmp/$n.runs"
    done
done
bare_rss=$("${pin[@]}" "$tmp/spawn" --bare | awk '{print $2}')

if [[ -n ${VORLOK:-} ]]; then
    source_of="given as VORLOK"
else
    source_of="built from $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo "an unknown commit")"
    [[ -z $(git -C "$root" status --porcelain -- src CMakeLists.txt 2>/dev/null) ]] ||
        source_of="$source_of with uncommitted changes in src/ or CMakeLists.txt"
fi
echo "vorlok one-shot figures: $runs runs of each program, interleaved, after $warmup warm-up runs each"
echo "  server: chronyd $(chronyd --version | awk '{print $4}') -x, local stratum 10, 127.0.0.1:123 and [::1]:123, own network namespace"
echo "  binary: $vorlok ($source_of)"
echo "  host:   $(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo), Linux $(uname -r)," \
     "$(nproc) CPUs; chronyd and timed runs on CPU ${cpu}"
echo

echo "1. Whole process, fork to reap, and peak RSS (ru_maxrss from wait4)"
printf "   %-30s %5s  %11s %11s  %10s %9s\n" program ok "wall median" "wall p90" "RSS median" "RSS max"
declare -A wmed wp90 rmed
row() {
    local n=$1 ok rmax
    ok=$(awk '$3 == 0' "$tmp/$n.runs" | wc -l)
    read -r "wmed[$n]" "wp90[$n]" < <(awk '$3 == 0 {print $1}' "$tmp/$n.runs" | med_p90)
    read -r "rmed[$n]" _ < <(awk '$3 == 0 {print $2}' "$tmp/$n.runs" | med_p90)
    rmax=$(awk '$3 == 0 {print $2}' "$tmp/$n.runs" | sort -g | tail -1)
    printf "   %-30s %2d/%-2d  %8s us %8s us  %7s KB %6s KB\n" "${label[$n]}" "$ok" "$runs" \
        "${wmed[$n]}" "${wp90[$n]}" "${rmed[$n]}" "${rmax:--}"
}
ratio_row() {   # program, text after the row, name in place of the label's first word
    local name=${3:-${label[$1]%% -*}}
    printf "   %-30s        %11s %11s  %10s%s\n" "$name / floor" \
        "$(ratio "${wmed[$1]}" "${wmed[floor]}")" "$(ratio "${wp90[$1]}" "${wp90[floor]}")" \
        "$(ratio "${rmed[$1]}" "${rmed[floor]}")" "${2:-}"
}
for n in floor vorlok vorlok6 rdate; do [[ -n ${cmd[$n]:-} ]] && row "$n"; done
ratio_row vorlok "    goal: wall <= 1.15, RSS <= 1.25"
ratio_row vorlok6 "" "vorlok over IPv6"
[[ -n ${cmd[rdate]:-} ]] && ratio_row rdate
echo "   (a child of the harness that exits without exec: $bare_rss KB, the least ru_maxrss can show)"
for n in "${names[@]}"; do
    if [[ -s $tmp/$n.err ]]; then
        echo "   ${label[$n]} wrote on stderr (first lines):"
        head -3 "$tmp/$n.err" | sed 's/^/     /'
    fi
done
echo

echo "1b. What vorlok does beyond the floor"
needed() { readelf -d "$1" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' '; }
echo "   libraries loaded: floor: $(needed "$tmp/floor")"
echo "                     vorlok: $(needed "$vorlok")"
libm=$(ldd "$vorlok" | awk '$1 ~ /^libm\.so/ {print $3}')
if [[ -n $libm ]] && command -v nm >/dev/null; then
    syms() { nm -D "$@" | awk '{print $NF}' | sed 's/@.*//' | sort -u; }
    echo "   what vorlok takes from libm: $(comm -12 <(syms --undefined-only "$vorlok") \
        <(syms --defined-only "$libm") | tr '\n' ' ')"
fi
if command -v strace >/dev/null; then
    for n in floor vorlok; do
        # shellcheck disable=SC2086
        strace -f -o "$tmp/$n.strace" ${cmd[$n]} >/dev/null 2>&1 || true
    done
    echo "   system calls of one run: floor $(wc -l <"$tmp/floor.strace"), vorlok $(wc -l <"$tmp/vorlok.strace")"
    echo "   files vorlok opens or looks at beyond the floor's:"
    files() { grep -oE '^[0-9]+ +(openat|newfstatat|stat|access)\([^"]*"[^"]+"' "$1" | sed 's/.*"\(.*\)"/\1/' | sort -u; }
    extra=$(comm -13 <(files "$tmp/floor.strace") <(files "$tmp/vorlok.strace"))
    echo "${extra:-(none)}" | sed 's/^/     /'
    echo "   system calls vorlok makes beyond the floor's (name: count in vorlok, in floor):"
    calls() { awk '$2 !~ /^(\+\+\+|---)/ { split($2, a, "("); print a[1] }' "$1" | sort | uniq -c; }
    join -1 2 -2 2 -a 2 -e 0 -o 0,2.1,1.1 <(calls "$tmp/floor.strace" | sort -k2) \
        <(calls "$tmp/vorlok.strace" | sort -k2) | awk '$2 > $3 { printf "     %s: %d, %d\n", $1, $2, $3 }'
fi
echo "   the floor with one extra each (same runs as above):"
for n in floor_libm floor_resolver; do row "$n"; done
for n in floor_libm floor_resolver; do ratio_row "$n"; done
echo

echo "2. Heap allocations of vorlok (valgrind memcheck heap summary; callers from gdb)"
if command -v valgrind >/dev/null; then
    # The runs of several probes take (count - 1) * 15 s; they run side by side.
    alloc_run() {   # tag, then vorlok's arguments
        local tag=$1; shift
        valgrind --tool=memcheck --log-file="$tmp/vg.$tag.log" "$vorlok" "$@" \
            >"$tmp/vg.$tag.out" 2>"$tmp/vg.$tag.err" || true
    }
    pids=()
    alloc_run one -c 1 -h 127.0.0.1 & pids+=($!)
    alloc_run dbg -d -c 1 -h 127.0.0.1 & pids+=($!)
    alloc_run many -c "$alloc_count" -i 15 -h 127.0.0.1 & pids+=($!)
    alloc_run six -c 1 -h ::1 & pids+=($!)
    if command -v gdb >/dev/null; then
        gdb -q -batch -x "$here/alloc_sites.py" --args "$vorlok" -c "$alloc_count" -i 15 -h 127.0.0.1 \
            >"$tmp/sites.log" 2>&1 &
        pids+=($!)
    fi
    wait "${pids[@]}"   # these, not chronyd
    declare -A alabel=([one]="vorlok -c 1 -h 127.0.0.1" [dbg]="vorlok -d -c 1 -h 127.0.0.1"
                       [many]="vorlok -c $alloc_count -i 15 -h 127.0.0.1" [six]="vorlok -c 1 -h ::1")
    for tag in one dbg many six; do
        usage=$(sed -n 's/^==[0-9]*== *total heap usage: //p' "$tmp/vg.$tag.log")
        lines=$(grep -c '^[0-9]* [0-9]*\.[0-9]*  ' "$tmp/vg.$tag.out" || true)
        printf "   %-32s %s  (%s measurement lines)\n" "${alabel[$tag]}" "${usage:-no heap summary}" "$lines"
    done
    if [[ -s $tmp/sites.log ]]; then
        echo "   every malloc/calloc/realloc of ${alabel[many]}, by the program's caller (gdb):"
        sed -n 's/^alloc: /     /p' "$tmp/sites.log"
    fi
else
    echo "   valgrind missing (apt-get install valgrind)"
fi
echo

echo "3. Loopback accuracy of the one-shot runs of section 1 (us; columns of the measurement line)"
printf "   %-30s %5s  %13s %10s  %20s %8s\n" program lines "|skew| median" "|skew| p90" "elapsed-stall median" p90
declare -A smed sp90 emed ep90
meas='NF == 7 && $2 ~ /^[0-9]+\.[0-9]+$/'
for n in floor vorlok vorlok6; do
    cnt=$(awk "$meas" "$tmp/$n.out" | wc -l)
    read -r "smed[$n]" "sp90[$n]" < <(awk "$meas"' { print ($5 < 0 ? -$5 : $5) }' "$tmp/$n.out" | med_p90)
    read -r "emed[$n]" "ep90[$n]" < <(awk "$meas"' { printf "%.1f\n", $3 - $4 }' "$tmp/$n.out" | med_p90)
    printf "   %-30s %5d  %13s %10s  %20s %8s\n" "${label[$n]}" "$cnt" \
        "${smed[$n]}" "${sp90[$n]}" "${emed[$n]}" "${ep90[$n]}"
done
printf "   %-30s %5s  %13s %10s  %20s %8s\n" "vorlok / floor" "" \
    "$(ratio "${smed[vorlok]}" "${smed[floor]}")" "$(ratio "${sp90[vorlok]}" "${sp90[floor]}")" \
    "$(ratio "${emed[vorlok]}" "${emed[floor]}")" "$(ratio "${ep90[vorlok]}" "${ep90[floor]}")"
echo "   elapsed: send stamp to kernel receive stamp; stall: server receive to transmit stamp;"
echo "   skew: ((receive - send) - (arrival - transmit)) / 2, zero on one machine but for error"
