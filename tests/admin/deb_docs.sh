# SPDX-License-Identifier: BSD-2-Clause
# What the package says about the release, against the files it is made
# from: the copyright file is LICENSE in Debian's machine-readable form; the
# changelog is debian/changelog, which is what NEWS.md gives: one entry per
# release, the newest with the project's version, the release date, its
# items word for word, signed by debian/control's maintainer; the manual
# page's .TH line carries the version and the date, the rest of the page as
# written.
. "$(dirname "$0")/lib.sh"
need dpkg-deb dpkg
need dpkg-parsechangelog dpkg-dev
need_release

version=$(project_version)
date=$(release_date)
[ -n "$version" ] && [ -n "$date" ] || fail "no version in CMakeLists.txt ('$version') or no release in NEWS.md ('$date')"
dpkg-deb -x "$release/one.deb" "$scratch/root"
doc=$scratch/root/usr/share/doc/vorlok

# The copyright file: a Files paragraph for the whole tree, and the
# licence's own paragraph, whose text is LICENSE's below the copyright line.
copyright=$doc/copyright
cmp -s "$copyright" "$VLK_SRC/debian/copyright" || fail "the packaged copyright file is not debian/copyright"
[ "$(head -1 "$copyright")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
    fail "copyright: no machine-readable Format line: $(head -1 "$copyright")"
holder=$(sed -n 's/^Copyright (c) //p' "$VLK_SRC/LICENSE")
[ -n "$holder" ] || fail "LICENSE has no 'Copyright (c)' line"
paragraph() { awk -v RS= -v n="$1" 'NR == n' "$copyright"; }
[ "$(paragraph 2)" = "$(printf 'Files: *\nCopyright: %s\nLicense: BSD-2-Clause' "$holder")" ] ||
    fail "copyright: the Files paragraph is: $(paragraph 2)"
awk -v RS= 'NR == 3' "$copyright" >"$scratch/licence.par"
[ "$(head -1 "$scratch/licence.par")" = "License: BSD-2-Clause" ] ||
    fail "copyright: the third paragraph is not the licence: $(head -1 "$scratch/licence.par")"
# In the paragraph every line is indented by one space; an empty line is " .".
sed '1d' "$scratch/licence.par" >"$scratch/licence.got"
sed '1,/^Copyright (c) /d' "$VLK_SRC/LICENSE" | sed '1{/^$/d}' | sed 's/^$/./; s/^/ /' >"$scratch/licence.want"
diff -u "$scratch/licence.want" "$scratch/licence.got" >&2 || fail "copyright: the licence text is not LICENSE's"

# The changelog: debian/changelog, compressed.
gzip -dc "$doc/changelog.gz" >"$scratch/changelog"
cmp -s "$scratch/changelog" "$VLK_SRC/debian/changelog" || fail "the packaged changelog is not debian/changelog"
cl() { dpkg-parsechangelog -l "$scratch/changelog" "$@"; }
[ "$(cl -S Version)" = "$version" ] || fail "changelog: version $(cl -S Version), the project's is $version"
[ "$(cl -S Maintainer)" = "$(control_field Maintainer)" ] || fail "changelog: maintainer $(cl -S Maintainer)"
# Midnight, and a second later for each older release of the same day.
same_day=$(($(grep -c "^## [0-9.]* ($date)\$" "$VLK_SRC/NEWS.md") - 1))
want_date=$(LC_ALL=C TZ=UTC date -R -d "$date 00:00:$(printf %02d "$same_day")")
[ "$(cl -S Date)" = "$want_date" ] || fail "changelog: date $(cl -S Date), not $want_date"
entries=$(cl --all --format rfc822 | grep -c '^Version: ')
releases=$(grep -c '^## ' "$VLK_SRC/NEWS.md")
[ "$entries" -eq "$releases" ] || fail "changelog: $entries entries for the $releases releases of NEWS.md"
awk '/^## / {n++; next} n == 1 && NF' "$VLK_SRC/NEWS.md" | sed 's/^- /* /' >"$scratch/items.want"
awk 'NR > 2 && /^ -- / {exit} NR > 2 && NF' "$scratch/changelog" | sed 's/^  //' >"$scratch/items.got"
diff -u "$scratch/items.want" "$scratch/items.got" >&2 || fail "changelog: the newest entry's items are not NEWS.md's"

# The manual pages: the release in their .TH lines, the rest as written.
gzip -dc "$scratch/root/usr/share/man/man8/vorlok.8.gz" >"$scratch/vorlok.8"
th=$(grep '^\.TH ' "$scratch/vorlok.8")
[ "$th" = ".TH VORLOK 8 $date \"vorlok $version\" \"System Manager's Manual\"" ] ||
    fail "manual page: $th"
diff <(grep -v '^\.TH ' "$VLK_SRC/man/vorlok.8") <(grep -v '^\.TH ' "$scratch/vorlok.8") >&2 ||
    fail "the packaged manual page differs from man/vorlok.8 beyond its .TH line"
gzip -dc "$scratch/root/usr/share/man/man1/vorlok-plot.1.gz" >"$scratch/vorlok-plot.1"
grep -q "^\.TH VORLOK-PLOT 1 $date \"vorlok $version\" " "$scratch/vorlok-plot.1" ||
    fail "vorlok-plot(1): $(grep '^\.TH ' "$scratch/vorlok-plot.1")"
echo "copyright, changelog and manual pages as the release says; version $version of $date"
