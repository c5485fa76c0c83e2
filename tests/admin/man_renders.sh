# SPDX-License-Identifier: BSD-2-Clause
# The manual page renders with every groff warning on and without a single
# complaint, both through man(1) as a reader sees it and through groff
# directly, and it has the sections an administrator looks for.
. "$(dirname "$0")/lib.sh"
need man man-db
need groff groff-base
# The page as it is installed: man/vorlok.8 with the release in its .TH line.
page=$VLK_BUILD/release/vorlok.8

for dev in utf8 ascii; do
    LC_ALL=C.UTF-8 groff -ww -man -z -T"$dev" "$page" 2>"$scratch/groff.err" ||
        fail "groff -T$dev failed: $(cat "$scratch/groff.err")"
    [ ! -s "$scratch/groff.err" ] || fail "groff -ww -T$dev warns: $(cat "$scratch/groff.err")"
done
LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=w -l "$page" >"$scratch/page.txt" 2>"$scratch/man.err" ||
    fail "man -l failed: $(cat "$scratch/man.err")"
[ ! -s "$scratch/man.err" ] || fail "man --warnings=w -l warns: $(cat "$scratch/man.err")"

for section in NAME SYNOPSIS DESCRIPTION OPTIONS OUTPUT REPLAY PLOTTING "EXIT STATUS" \
               PRIVILEGES FILES EXAMPLES "SEE ALSO"; do
    grep -qx "$section" "$scratch/page.txt" || fail "no section $section in the rendered page"
done
# Rendered lines fit an 80-column terminal (a long example line would not).
width=$(LC_ALL=C.UTF-8 wc -L <"$scratch/page.txt")
[ "$width" -le 80 ] || fail "rendered lines are $width columns wide, more than 80"
echo "manual page renders cleanly"
