# SPDX-License-Identifier: BSD-2-Clause
# lintian, with every tag shown (-EvIL +pedantic), finds no error and no
# warning in the package of a default build, and every other tag it reports
# is explained in the README's packaging section.
. "$(dirname "$0")/lib.sh"
need lintian lintian
out=$VLK_BUILD/release-check
[ -f "$out/one.deb" ] || fail "no package in $out: release_build did not run"

lintian -EvIL +pedantic --fail-on none "$out/one.deb" >"$scratch/lintian.out" 2>"$scratch/lintian.err" ||
    fail "lintian failed: $(cat "$scratch/lintian.err")"
grep -E '^[EWIPX]: ' "$scratch/lintian.out" >"$scratch/tags" || true
# The manual page of vorlok-plot comes with the plot tool's own change; until
# the tree has it, lintian's warning about it is the one expected.
if [ ! -e "$VLK_SRC/man/vorlok-plot.1" ]; then
    expected='W: vorlok: no-manual-page [usr/bin/vorlok-plot]'
    if grep -qxF "$expected" "$scratch/tags"; then
        echo "NOTE: expected while man/vorlok-plot.1 is missing: $expected"
        grep -vxF "$expected" "$scratch/tags" >"$scratch/tags.left" || true
        mv "$scratch/tags.left" "$scratch/tags"
    fi
fi
bad=$(grep -E '^[EW]: ' "$scratch/tags" || true)
[ -z "$bad" ] || fail "lintian reports errors or warnings:
$bad"

section=$(awk '/^## / {on = ($0 == "## Packaging")} on' "$VLK_SRC/README.md")
[ -n "$section" ] || fail "README.md has no '## Packaging' section"
while read -r level _ tag _; do
    grep -qF "\`$tag\`" <<<"$section" || fail "lintian's $level $tag is not explained in the README's packaging section"
done <"$scratch/tags"
echo "lintian: no errors, no warnings; $(wc -l <"$scratch/tags") other tags, each explained in the README"
