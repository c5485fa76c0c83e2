# SPDX-License-Identifier: BSD-2-Clause
# NEWS.md of several releases becomes a debian/changelog of as many entries,
# newest first, each with its own version, date and items, signed by the
# maintainer of debian/control, which configuring writes anew and says so;
# of two releases on one day the later is a second later in the changelog
# (Debian wants each entry later than the one below it);
# and a newest entry that is not the project's version stops the
# configuration with a message. Both on a copy of the source tree with
# NEWS.md and the maintainer replaced.
. "$(dirname "$0")/lib.sh"
: "${VLK_CMAKE:?set by CTest}"
need dpkg-parsechangelog dpkg-dev
version=$(project_version)
src=$scratch/src
copy_tree "$src"

cat >"$src/NEWS.md" <<NEWS
# vorlok release notes

## $version (2027-03-01)

- Second item list; with [brackets], a semicolon and \${dollars}.
  Continued.

## 0.0.9 (2027-03-01)

- The one before, on the same day.

## 0.0.8 (2026-02-28)

- The first.
NEWS
custom="Pat Packager <pat@example.org>"
sed -i "s/^Maintainer: .*/Maintainer: $custom/" "$src/debian/control"
"$VLK_CMAKE" -S "$src" -B "$scratch/build" -DBUILD_TESTING=OFF >"$scratch/log" 2>&1 ||
    fail "configuring with three releases failed: $(tail -5 "$scratch/log")"
grep -q 'debian/changelog made anew from NEWS.md' "$scratch/log" ||
    fail "configuring did not say that it made debian/changelog anew: $(cat "$scratch/log")"
changelog=$src/debian/changelog
dpkg-parsechangelog -l "$changelog" --all --format rfc822 >"$scratch/entries" ||
    fail "dpkg-parsechangelog cannot read the changelog: $(cat "$changelog")"
got=$(awk '/^(Version|Date): / {sub(/^[A-Za-z]+: /, ""); printf "%s|", $0}' "$scratch/entries")
want="$version|Mon, 01 Mar 2027 00:00:01 +0000|0.0.9|Mon, 01 Mar 2027 00:00:00 +0000|0.0.8|Sat, 28 Feb 2026 00:00:00 +0000|"
[ "$got" = "$want" ] || fail "changelog entries: $got, not $want"
grep -qxF '  * Second item list; with [brackets], a semicolon and ${dollars}.' "$changelog" &&
    grep -qxF '    Continued.' "$changelog" && grep -qxF '  * The one before, on the same day.' "$changelog" ||
    fail "changelog items: $(cat "$changelog")"
[ "$(grep -c "^ -- $custom  " "$changelog")" -eq 3 ] ||
    fail "not one trailer line by $custom per entry: $(cat "$changelog")"
# In step: configuring again writes nothing.
"$VLK_CMAKE" -S "$src" -B "$scratch/build" >"$scratch/log" 2>&1 || fail "configuring again failed"
grep -q 'debian/changelog made anew' "$scratch/log" && fail "configuring again wrote debian/changelog again"

sed -i "s/^## $version (/## 9.9.9 (/" "$src/NEWS.md"
status=0
"$VLK_CMAKE" -S "$src" -B "$scratch/build2" -DBUILD_TESTING=OFF >"$scratch/log2" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "configured although NEWS.md's newest entry is 9.9.9"
grep -q "The newest entry of NEWS.md is 9.9.9, the project's version is $version" "$scratch/log2" ||
    fail "no message on the version: $(cat "$scratch/log2")"
echo "three releases, three changelog entries, two of one day a second apart; a wrong newest version is refused"
