#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The fuzz targets under libFuzzer, built with clang 14, ASan and UBSan (no
# recovery: the first report ends the run), each run for a bounded time from
# a scratch copy of its seed corpus. Any finding fails this step: a crash, a
# sanitizer report, a failed check in a target, a timeout or a leak. The
# input that found it is kept in $out/artifacts/<target>/; add it to
# fuzz/corpus/<target>/ as a regression input once the fault is fixed.
#
# Run from the repository root (test-all does). Settings from the environment:
#   VLK_FUZZ_SECONDS  time per target; default 60 when CI=true, else 10
#   VLK_FUZZ_BUILD    build and work directory; default $VLK_BUILD/libfuzzer
#   VLK_FUZZ_TARGETS  targets to run; default "datagram keep metrics options replay source nts_ke nts_fields adaptive"
set -euo pipefail

root=$(pwd)
[ -f "$root/fuzz/fuzz_datagram.cc" ] || { echo "20-fuzz.sh: run me from the repository root" >&2; exit 1; }
if [ "${CI:-}" = true ]; then secs=${VLK_FUZZ_SECONDS:-60}; else secs=${VLK_FUZZ_SECONDS:-10}; fi
out=${VLK_FUZZ_BUILD:-${VLK_BUILD:-$root/build}/libfuzzer}
targets=${VLK_FUZZ_TARGETS:-datagram keep metrics options replay source nts_ke nts_fields adaptive}
cxx=clang++-14
mkdir -p "$out/obj"

common=(-std=c++20 -O1 -g -fno-omit-frame-pointer -ffp-contract=off -Wall -Wextra -Wconversion
        -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all
        -I"$root/src/vorlok" -I"$root/src/phaselock" -I"$root/src/adaptive" -I"$root/tests/fakes"
        -I"$root/fuzz" -DVLK_VERSION='"fuzz"')   # the version the metrics file names, as CMake passes it

# Everything above the platform seam, as the program builds it, and the
# recording fakes in place of the seam: no clock, frequency, socket or random
# source calls.
product=()
for f in "$root"/src/phaselock/*.cc "$root"/src/adaptive/*.cc "$root"/src/vorlok/*.cc; do
    case ${f##*/} in main.cc | kernel_clock.cc | probe_socket.cc | random_source.cc | state_store.cc | stop_signal.cc | nts_tls.cc | nts_off.cc) continue ;; esac
    product+=("$f")
done
support=("$root"/tests/fakes/*.cc)

compile() {   # source object flags...
    local src=$1 obj=$2
    shift 2
    "$cxx" "${common[@]}" "$@" -c "$src" -o "$obj"
}

objs=()
pids=()
for f in "${product[@]}"; do
    o=$out/obj/$(echo "${f#"$root"/}" | tr / _).o
    compile "$f" "$o" -fsanitize=fuzzer-no-link -fno-exceptions -fno-rtti &
    pids+=($!)
    objs+=("$o")
done
for f in "${support[@]}"; do
    o=$out/obj/$(echo "${f#"$root"/}" | tr / _).o
    compile "$f" "$o" -fsanitize=fuzzer-no-link &
    pids+=($!)
    objs+=("$o")
done
for t in $targets; do
    compile "$root/fuzz/fuzz_$t.cc" "$out/obj/fuzz_$t.o" -fsanitize=fuzzer-no-link &
    pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done
for t in $targets; do
    "$cxx" -fsanitize=fuzzer,address,undefined,float-cast-overflow "$out/obj/fuzz_$t.o" \
        "${objs[@]}" -o "$out/fuzz_$t"
done

max_len() {
    case $1 in
    datagram) echo 1500 ;;   # 21 bytes of settings and a datagram of up to 1400
    keep) echo 128 ;;        # a saved line is 43 bytes at most; the reader takes 64
    options) echo 512 ;;
    source) echo 256 ;;   # two address records of 28 bytes and a -h text
    metrics) echo 8192 ;;   # a metrics file is some 4 KiB
    nts_ke) echo 4096 ;;   # a key exchange's answer: eight cookies and more
    nts_fields) echo 1401 ;;   # a flag byte and a datagram of up to 1400
    *) echo 4096 ;;
    esac
}

status=0
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
symbolizer=/usr/lib/llvm-14/bin/llvm-symbolizer   # source lines in the reports
[ -x "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$symbolizer}
for t in $targets; do
    work=$out/work/$t
    art=$out/artifacts/$t
    mkdir -p "$work" "$art"
    opts=(-max_total_time="$secs" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1
          -max_len="$(max_len "$t")" -artifact_prefix="$art/")
    [ -f "$root/fuzz/$t.dict" ] && opts+=(-dict="$root/fuzz/$t.dict")
    log=$out/$t.log
    rc=0
    "$out/fuzz_$t" "${opts[@]}" "$work" "$root/fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    size=$(find "$work" -type f | wc -l)
    if [ $rc -eq 0 ]; then
        echo "fuzz_$t: ok, ${execs:-?} executions in ${secs} s (${rate:-?} exec/s), corpus ${size} inputs"
    else
        echo "fuzz_$t: FAILED (status $rc); inputs in $art/; the end of $log:"
        tail -n 60 "$log"
        status=1
    fi
done
exit $status
