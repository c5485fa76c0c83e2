# SPDX-License-Identifier: BSD-2-Clause
# vorlok-plot renders a valid PNG of the requested size: by default 1200x900
# next to the log, any --size on request, from standard input, to standard
# output with -o - (and nothing else there), for a replay, a live run (of
# either discipline) and a log without discipline lines; and a reader that closes the pipe early
# ends it quietly with status 0.
. "$(dirname "$0")/lib.sh"
need file file
/usr/bin/python3 -c 'import matplotlib, PIL' 2>/dev/null ||
    skip "no matplotlib or PIL (Debian packages python3-matplotlib, python3-pil)"
fixtures=$VLK_SRC/tests/admin/fixtures

png_ok() {   # file width height
    local what
    what=$(file -b "$1")
    case "$what" in
    "PNG image data, $2 x $3,"*) ;;
    *) fail "$1 is not a $2x$3 PNG: $what" ;;
    esac
    /usr/bin/python3 -c 'import sys; from PIL import Image; Image.open(sys.argv[1]).load()' "$1" ||
        fail "$1 does not decode"
    # A plot with panels, labels and points is not a blank page.
    [ "$(stat -c %s "$1")" -gt 20000 ] || fail "$1 is suspiciously small"
}

cp "$fixtures/live.log" "$scratch/live.log"
/usr/bin/python3 "$plot" "$scratch/live.log" || fail "vorlok-plot live.log failed"
png_ok "$scratch/live.png" 1200 900

/usr/bin/python3 "$plot" --size 640x480 --title 'a $title$ with_marks' -o "$scratch/small.png" \
    "$fixtures/replay.log" || fail "vorlok-plot --size 640x480 failed"
png_ok "$scratch/small.png" 640 480

for kind in adaptive_live adaptive_replay; do
    /usr/bin/python3 "$plot" -o "$scratch/$kind.png" "$fixtures/$kind.log" || fail "vorlok-plot $kind.log failed"
    png_ok "$scratch/$kind.png" 1200 900
done

grep -v '^#' "$fixtures/live.log" | /usr/bin/python3 "$plot" -o "$scratch/stdin.png" - ||
    fail "vorlok-plot from standard input, without discipline lines, failed"
png_ok "$scratch/stdin.png" 1200 900
[ -z "$(find "$scratch" -name '*.part')" ] || fail "a .part file was left behind"

# -o -: the picture, and only the picture, on standard output.
cp "$fixtures/replay.log" "$scratch/replay.log"
(cd "$scratch" && /usr/bin/python3 "$plot" --title replay -o - replay.log >out.png 2>err) ||
    fail "vorlok-plot -o - failed: $(cat "$scratch/err")"
png_ok "$scratch/out.png" 1200 900
[ ! -e "$scratch/-" ] && [ ! -e "$scratch/replay.png" ] || fail "-o - wrote a file instead of standard output"
(cd "$scratch" && /usr/bin/python3 "$plot" --title replay -o - - <replay.log) | cmp -s - "$scratch/out.png" ||
    fail "-o - - from standard input gives another picture"

# Readers that stop early: head after the first CSV row and after the PNG
# signature. The long log makes far more output than a pipe holds, so the
# tool is still writing when the pipe closes.
awk 'NR > 16 {exit} /^46375/ {m = $0} {print}
     END {for (i = 0; i < 6000; i++) print "# box [( -0.1 , -5.0 )  ( 0.1 , 5.0 )]  delta_f 0.000  computed_freq 0\n" m}' \
    "$fixtures/replay.log" >"$scratch/long.log"
# The tool's own status, whatever head does.
stops_early() {   # head's arguments, then vorlok-plot's
    local n=$1
    shift
    { status=0; /usr/bin/python3 "$plot" "$@" 2>"$scratch/err" || status=$?; echo $status >"$scratch/status"; } |
        head "$n" >"$scratch/head"
    status=$(cat "$scratch/status")
    [ "$status" -eq 0 ] || fail "$* | head $n: status $status: $(cat "$scratch/err")"
    [ ! -s "$scratch/err" ] || fail "$* | head $n: messages: $(cat "$scratch/err")"
    [ -s "$scratch/head" ] || fail "$* | head $n: nothing came through"
}
[ "$(/usr/bin/python3 "$plot" --data "$scratch/long.log" | wc -c)" -gt 500000 ] || fail "long.log is not long"
stops_early -c8 --data "$scratch/long.log"
stops_early -n1 --data "$scratch/long.log"
grep -qx 'time_utc,.*,settled,window,.*' "$scratch/head" || fail "--data | head -n 1 is not the header: $(cat "$scratch/head")"
stops_early -c8 -o - --size 3000x3000 "$scratch/long.log"
[ "$(/usr/bin/python3 "$plot" -o - --size 3000x3000 "$scratch/long.log" | wc -c)" -gt 200000 ] ||
    fail "the picture of long.log is too small to fill a pipe"
echo "plots render"
