# SPDX-License-Identifier: BSD-2-Clause
# The manual pages render with every groff warning on and without a single
# complaint, both through man(1) as a reader sees them and through groff
# directly, and they have the sections a reader looks for.
. "$(dirname "$0")/lib.sh"
need man man-db
need groff groff-base
# The pages as they are installed: man/ with the release in their .TH lines.

renders() {   # page, then the sections it must have
    local page=$1 name section width
    shift
    name=$(basename "$page")
    for dev in utf8 ascii; do
        LC_ALL=C.UTF-8 groff -ww -man -z -T"$dev" "$page" 2>"$scratch/groff.err" ||
            fail "$name: groff -T$dev failed: $(cat "$scratch/groff.err")"
        [ ! -s "$scratch/groff.err" ] || fail "$name: groff -ww -T$dev warns: $(cat "$scratch/groff.err")"
    done
    LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=w -l "$page" >"$scratch/page.txt" 2>"$scratch/man.err" ||
        fail "$name: man -l failed: $(cat "$scratch/man.err")"
    [ ! -s "$scratch/man.err" ] || fail "$name: man --warnings=w -l warns: $(cat "$scratch/man.err")"
    for section in "$@"; do
        grep -qx "$section" "$scratch/page.txt" || fail "$name: no section $section in the rendered page"
    done
    # Rendered lines fit an 80-column terminal (a long example line would not).
    width=$(LC_ALL=C.UTF-8 wc -L <"$scratch/page.txt")
    [ "$width" -le 80 ] || fail "$name: rendered lines are $width columns wide, more than 80"
}

renders "$VLK_BUILD/release/vorlok.8" NAME SYNOPSIS DESCRIPTION OPTIONS OUTPUT REPLAY PLOTTING DIAGNOSTICS \
    "EXIT STATUS" PRIVILEGES FILES EXAMPLES "SEE ALSO"
renders "$VLK_BUILD/release/vorlok-plot.1" NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" DIAGNOSTICS EXAMPLES \
    NOTES "SEE ALSO"
echo "manual pages render cleanly"
