# SPDX-License-Identifier: BSD-2-Clause
# Every option of the built program's --help (which has a row for each
# option of its usage text, and the long words) is in the manual page, in
# the synopsis and as an entry of OPTIONS with its argument name, and
# OPTIONS documents no option that --help does not list.
. "$(dirname "$0")/lib.sh"
need man man-db

status=0
"$VLK_BIN" 2>"$scratch/usage" >/dev/null || status=$?
[ "$status" -eq 1 ] || fail "vorlok without arguments exited $status, not 1"
grep -q '^Usage: ' "$scratch/usage" || fail "no usage text: $(cat "$scratch/usage")"

# "[-c count]", "-h hostname", "[-d]" ... as "-c count", "-h hostname", "-d".
sed 's/^Usage: [^ ]*//' "$scratch/usage" | tr -d '[]' | tr '\t' ' ' |
    grep -oE -- '-[a-z]( [a-z_]+)?' | sed 's/ -$//' | sort -u >"$scratch/usage.opts"
[ "$(wc -l <"$scratch/usage.opts")" -ge 12 ] || fail "usage text parsed badly: $(cat "$scratch/usage.opts")"

# The rows of --help: "  -c count      text", "  --help        text".
"$VLK_BIN" --help >"$scratch/help" || fail "vorlok --help exited $?"
sed -nE 's/^  (--?[a-z][a-z-]*( [a-z_]+)?)  .*/\1/p' "$scratch/help" | sort -u >"$scratch/help.opts"
missing=$(comm -23 "$scratch/usage.opts" "$scratch/help.opts")
[ -z "$missing" ] || fail "options of the usage text without a row in --help: $missing"

LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$VLK_SRC/man/vorlok.8" 2>/dev/null | col -bx >"$scratch/page.txt"
# The entries of OPTIONS: the tag line after each .TP, up to the next
# section, as ".BI \-c " count"" or ".B \-d".
awk '/^\.SH / {on = ($2 == "OPTIONS"); next} on && tag {print; tag = 0} on && /^\.TP/ {tag = 1}' \
    "$VLK_SRC/man/vorlok.8" | sed -E 's/^\.BI? +//; s/\\-/-/g; s/"//g; s/ +/ /g; s/ $//' |
    sort -u >"$scratch/page.opts"
synopsis=$(awk '/^SYNOPSIS$/ {on = 1; next} /^[A-Z]/ {on = 0} on' "$scratch/page.txt" | tr -s ' \n' ' ')

while read -r opt; do
    grep -qxF -- "$opt" "$scratch/page.opts" || fail "option '$opt' of --help has no entry in OPTIONS"
    case "$synopsis" in
    *"$opt"*) ;;
    *) fail "option '$opt' of --help is not in the SYNOPSIS" ;;
    esac
done <"$scratch/help.opts"
extra=$(comm -13 "$scratch/help.opts" "$scratch/page.opts" | tr '\n' ' ')
[ -z "$extra" ] || fail "OPTIONS documents what --help does not have: $extra"
echo "all $(wc -l <"$scratch/help.opts") options of --help are documented"
