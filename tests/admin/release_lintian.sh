# SPDX-License-Identifier: BSD-2-Clause
# lintian, with every tag shown (-EvIL +pedantic), finds no error and no
# warning in the packages, and every other tag it reports, overridden ones
# included (debian/vorlok.lintian-overrides), is explained in the document on
# the package, doc/packaging.md.
. "$(dirname "$0")/lib.sh"
need lintian lintian
need_release

lintian -EvIL +pedantic --show-overrides --fail-on none "$release/one.deb" "$release/one-dbgsym.deb" \
    >"$scratch/lintian.out" 2>"$scratch/lintian.err" ||
    fail "lintian failed: $(cat "$scratch/lintian.err")"
grep -E '^[EWIPXO]: ' "$scratch/lintian.out" >"$scratch/tags" || true
bad=$(grep -E '^[EW]: ' "$scratch/tags" || true)
[ -z "$bad" ] || fail "lintian reports errors or warnings:
$bad"

doc=$VLK_SRC/doc/packaging.md
section=$(cat "$doc")
grep -q '^## The Debian package$' "$doc" || fail "doc/packaging.md has no '## The Debian package' section"
while read -r level _ tag _; do
    grep -qF "\`$tag\`" <<<"$section" || fail "lintian's $level $tag is not explained in doc/packaging.md"
done <"$scratch/tags"
echo "lintian: no errors, no warnings; $(wc -l <"$scratch/tags") other tags, each explained in doc/packaging.md"
