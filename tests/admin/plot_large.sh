# SPDX-License-Identifier: BSD-2-Clause
# vorlok-plot on logs too long to draw point by point: a normal run of 40 000
# samples with one spike is drawn per column of time, and the spike stays in
# the picture; a replay of 20 000 decisions is drawn (by either
# discipline); --data of a replay of 20 000 samples gives its settled column as the box columns say (rows held
# back while they might be the settled end, more than is kept in memory);
# and --data writes its rows while the log is still being written.
. "$(dirname "$0")/lib.sh"
/usr/bin/python3 -c 'import matplotlib, PIL' 2>/dev/null ||
    skip "no matplotlib or PIL (Debian packages python3-matplotlib, python3-pil)"

# A normal run, as the journal keeps it, one sample every 16 s: offsets of
# 800 +/- 40 us, and at sample 20000 a single spike of +2 s.
awk 'BEGIN {
    srand(20261221)
    for (i = 0; i < 40000; i++) {
        t = 36000 + i * 16
        skew = 800 + (rand() - 0.5) * 80
        if (i == 20000) skew = 2000000
        printf "packet of length 48 received\nSource: INET Port 123 host 192.0.2.10\n"
        printf "%d %.5d.%.3d  %8.1f %8.1f  %8.1f %8.1f %9d\n", 46375 + int(t / 86400), t % 86400, 120,
            1650.2, 40.1, skew, 305.2, 655360
    }
}' >"$scratch/spike.log"
/usr/bin/python3 "$plot" --size 1000x600 -o "$scratch/spike.png" "$scratch/spike.log" 2>"$scratch/err" ||
    fail "the long log was not drawn: $(cat "$scratch/err")"
# The offsets (and their legend's handle) are the panel's only blue. With
# the spike kept, the axis runs to 2 s and the noise is a flat line at its
# foot: only the spike's column has an unbroken run of blue a quarter of the
# picture tall. A spike lost (or averaged away) leaves the noise alone to
# fill the panel, such runs in most columns.
/usr/bin/python3 - "$scratch/spike.png" <<'EOF' || fail "the spike is not in the picture of the long log"
import sys
from PIL import Image
img = Image.open(sys.argv[1]).convert("RGB")
w, h = img.size
px = img.load()
def blue(p):
    return p[2] > 150 and p[0] < 90 and 90 < p[1] < 150
tall = 0
for x in range(w):
    run = longest = 0
    for y in range(h):
        run = run + 1 if blue(px[x, y]) else 0
        longest = max(longest, run)
    tall += longest > h // 4
print("columns with a tall run of blue: %d" % tall)
sys.exit(0 if 1 <= tall <= 4 else 1)
EOF

# A replay of 20 000 samples: boxes that miss the origin until sample 1000
# and at sample 1500, boxes that hold it otherwise, no box at every 7th
# sample and "# inconsistent" at every 500th. The box columns say which rows
# are settled: from the first decision after which every box holds 0 us
# and 0 ppm, here sample 1501, so that 18 500 rows (2 MB) wait for the end.
awk 'BEGIN {
    for (i = 0; i < 20000; i++) {
        t = 36000 + i * 16
        printf "%d %.5d.%.3d  %8.1f %8.1f  %8.1f %8.1f %9d\n", 46375 + int(t / 86400), t % 86400, 120,
            1650.2, 40.1, 812.5 - i * 0.01, 305.2, 655360
        if (i % 500 == 499) print "# inconsistent"
        else if (i < 1000 || i == 1500) print "# box [( 0.100 , 100.0 )  ( 0.200 , 200.0 )]  delta_f 1.000  computed_freq 589824"
        else if (i % 7 != 0) print "# box [( -0.100 , -300.0 )  ( 0.200 , 400.0 )]  delta_f 0.000  computed_freq 20250624"
    }
}' >"$scratch/settles.log"
/usr/bin/python3 "$plot" --data "$scratch/settles.log" >"$scratch/settles.csv" 2>"$scratch/err" ||
    fail "--data of the long replay failed: $(cat "$scratch/err")"
/usr/bin/python3 - "$scratch/settles.csv" <<'EOF' || fail "the settled column of the long replay is wrong"
import csv, sys
rows = list(csv.DictReader(open(sys.argv[1])))
settled = [r["settled"] for r in rows]
want = ["0"] * 1501 + ["1"] * 18499
inconsistent = [i for i, r in enumerate(rows) if r["inconsistent"] == "1"]
print("%d rows, %d settled, %d inconsistent" % (len(rows), settled.count("1"), len(inconsistent)))
ok = (settled == want and inconsistent == list(range(499, 20000, 500)) and
      rows[1501]["band_low_us"] == "-300.0" and rows[1500]["band_low_us"] == "100.0" and
      rows[7000]["band_low_us"] == "" and rows[-1]["time_utc"] == "2026-12-25T02:53:04.120Z")
sys.exit(0 if ok else 1)
EOF

# The discipline's own decisions over 20 000 samples, drawn per column.
/usr/bin/python3 "$VLK_SRC/examples/make-log.py" --interval 16 --hours 89 >"$scratch/measured.log"
"$VLK_BIN" -r <"$scratch/measured.log" >"$scratch/replay.log" || fail "the replay failed"
/usr/bin/python3 "$plot" -o "$scratch/replay.png" "$scratch/replay.log" 2>"$scratch/err" ||
    fail "the long replay was not drawn: $(cat "$scratch/err")"
file -b "$scratch/replay.png" | grep -q '^PNG image data, 1200 x 900' || fail "replay.png is not a picture"
# And the adaptive discipline's (-a) over the same samples, drawn per
# column, with the ends of its corrections; its window, in the data, never
# beyond the 64 samples it keeps, and every sample decided.
"$VLK_BIN" -a -r <"$scratch/measured.log" >"$scratch/adaptive.log" || fail "the adaptive replay failed"
grep -q '^# adaptive hold ' "$scratch/adaptive.log" || fail "the adaptive replay ended no correction"
/usr/bin/python3 "$plot" -o "$scratch/adaptive.png" "$scratch/adaptive.log" 2>"$scratch/err" ||
    fail "the long adaptive replay was not drawn: $(cat "$scratch/err")"
file -b "$scratch/adaptive.png" | grep -q '^PNG image data, 1200 x 900' || fail "adaptive.png is not a picture"
/usr/bin/python3 "$plot" --data "$scratch/adaptive.log" | awk -F, '
    NR > 1 { n++; if ($15 == "" || $15 < 0 || $15 > 64) bad++ }
    END { exit !(n > 20000 && bad == 0) }' || fail "the adaptive replay's windows are not all within 0 to 64"

# --data while the log grows: three measurement lines go in, and the first
# two rows (and the header) come out before the writer goes on; the third
# waits for the line that could carry its outcome, and comes at the end.
mkfifo "$scratch/growing"
# (PYTHONUNBUFFERED would flush every write: the tool must do it itself.)
env -u PYTHONUNBUFFERED /usr/bin/python3 "$plot" --data - <"$scratch/growing" >"$scratch/growing.csv" 2>"$scratch/err" &
reader=$!
exec 3>"$scratch/growing"
head -n 3 "$scratch/measured.log" >&3
for _ in $(seq 100); do
    [ "$(wc -l <"$scratch/growing.csv")" -ge 3 ] && break
    sleep 0.1
done
rows=$(wc -l <"$scratch/growing.csv")
exec 3>&-
wait "$reader" || fail "--data of the growing log failed: $(cat "$scratch/err")"
[ "$rows" -eq 3 ] || fail "--data gave $rows lines while the log was still open, not the header and 2 rows"
[ "$(wc -l <"$scratch/growing.csv")" -eq 4 ] || fail "the last row did not come at the end of the log"
echo "long logs drawn with their spikes; --data rows as the log is read"
