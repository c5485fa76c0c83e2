# SPDX-License-Identifier: BSD-2-Clause
# vorlok-plot renders a valid PNG of the requested size from a small log: by
# default 1200x900 next to the log, any --size on request, from standard
# input too; and a log without box lines draws as well.
. "$(dirname "$0")/lib.sh"
need file file
/usr/bin/python3 -c 'import matplotlib' 2>/dev/null || skip "no matplotlib (Debian package python3-matplotlib)"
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
    # A plot with two panels, labels and points is not a blank page.
    [ "$(stat -c %s "$1")" -gt 20000 ] || fail "$1 is suspiciously small"
}

cp "$fixtures/live.log" "$scratch/live.log"
/usr/bin/python3 "$plot" "$scratch/live.log" || fail "vorlok-plot live.log failed"
png_ok "$scratch/live.png" 1200 900

/usr/bin/python3 "$plot" --size 640x480 --title 'a $title$ with_marks' -o "$scratch/small.png" \
    "$fixtures/live.log" || fail "vorlok-plot --size 640x480 failed"
png_ok "$scratch/small.png" 640 480

grep -v '^#' "$fixtures/live.log" | /usr/bin/python3 "$plot" -o "$scratch/stdin.png" - ||
    fail "vorlok-plot from standard input, without box lines, failed"
png_ok "$scratch/stdin.png" 1200 900
[ -z "$(find "$scratch" -name '*.part')" ] || fail "a .part file was left behind"
echo "plots render"
