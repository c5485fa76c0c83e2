# SPDX-License-Identifier: BSD-2-Clause
# What the package says about the release, against the files it is made
# from: the copyright file is LICENSE in Debian's machine-readable form; the
# changelog has one entry per release of NEWS.md, the newest with the
# project's version, the release date, its items word for word and the
# maintainer; the manual page's .TH line carries the version and the date;
# every time stamp in the package is the last commit's, or SOURCE_DATE_EPOCH
# when that is given; and VLK_DEB_MAINTAINER, set when configuring, is the
# maintainer of the control file and of the changelog.
. "$(dirname "$0")/lib.sh"
: "${VLK_CMAKE:?set by CTest}" "${VLK_CPACK:?set by CTest}"
need dpkg-deb dpkg
need dpkg-parsechangelog dpkg-dev
need git git

version=$(project_version)
date=$(release_date)
[ -n "$version" ] && [ -n "$date" ] || fail "no version in CMakeLists.txt ('$version') or no release in NEWS.md ('$date')"
default_maintainer="The vorlok authors <authors@vorlok.invalid>"

package() {   # build directory, name, then VAR=value settings for cpack
    local build=$1 name=$2
    shift 2
    env -u SOURCE_DATE_EPOCH "$@" "$VLK_CPACK" -G DEB --config "$build/CPackConfig.cmake" \
        -B "$scratch/$name" >"$scratch/$name.log" 2>&1 || fail "cpack failed: $(cat "$scratch/$name.log")"
    local debs=("$scratch/$name"/*.deb)
    [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb, got: ${debs[*]}"
    mv "${debs[0]}" "$scratch/$name.deb"
    dpkg-deb -x "$scratch/$name.deb" "$scratch/$name.root"
}
stamps_are() {   # package name, seconds since 1970
    local want got
    want=$(TZ=UTC date -d "@$2" '+%Y-%m-%d %H:%M')
    got=$(TZ=UTC dpkg-deb -c "$scratch/$1.deb" | awk '{print $4, $5}' | sort -u | tr '\n' ' ')
    [ "$got" = "$want " ] || fail "$1: time stamps are $got, not $want"
}

package "$VLK_BUILD" default
doc=$scratch/default.root/usr/share/doc/vorlok

# The copyright file: a Files paragraph for the whole tree, and the
# licence's own paragraph, whose text is LICENSE's below the copyright line.
copyright=$doc/copyright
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

# The changelog.
gzip -dc "$doc/changelog.gz" >"$scratch/changelog"
cl() { dpkg-parsechangelog -l "$scratch/changelog" "$@"; }
[ "$(cl -S Version)" = "$version" ] || fail "changelog: version $(cl -S Version), the project's is $version"
[ "$(cl -S Maintainer)" = "$default_maintainer" ] || fail "changelog: maintainer $(cl -S Maintainer)"
want_date=$(LC_ALL=C TZ=UTC date -R -d "$date 00:00")
[ "$(cl -S Date)" = "$want_date" ] || fail "changelog: date $(cl -S Date), not $want_date"
entries=$(cl --all --format rfc822 | grep -c '^Version: ')
releases=$(grep -c '^## ' "$VLK_SRC/NEWS.md")
[ "$entries" -eq "$releases" ] || fail "changelog: $entries entries for the $releases releases of NEWS.md"
awk '/^## / {n++; next} n == 1 && NF' "$VLK_SRC/NEWS.md" | sed 's/^- /* /' >"$scratch/items.want"
awk 'NR > 2 && /^ -- / {exit} NR > 2 && NF' "$scratch/changelog" | sed 's/^  //' >"$scratch/items.got"
diff -u "$scratch/items.want" "$scratch/items.got" >&2 || fail "changelog: the newest entry's items are not NEWS.md's"

# The manual page: the release in its .TH line, the rest as written.
gzip -dc "$scratch/default.root/usr/share/man/man8/vorlok.8.gz" >"$scratch/vorlok.8"
th=$(grep '^\.TH ' "$scratch/vorlok.8")
[ "$th" = ".TH VORLOK 8 $date \"vorlok $version\" \"System Manager's Manual\"" ] ||
    fail "manual page: $th"
diff <(grep -v '^\.TH ' "$VLK_SRC/man/vorlok.8") <(grep -v '^\.TH ' "$scratch/vorlok.8") >&2 ||
    fail "the installed manual page differs from man/vorlok.8 beyond its .TH line"

# Time stamps: the last commit of the source tree, out of a git checkout the
# release date.
src=$(realpath "$VLK_SRC")
if [ "$(git -C "$src" rev-parse --show-toplevel 2>/dev/null)" = "$src" ]; then
    epoch=$(git -C "$src" log -1 --format=%ct)
else
    epoch=$(TZ=UTC date -d "$date 00:00" +%s)
fi
stamps_are default "$epoch"

# Another maintainer, set when configuring; and a given SOURCE_DATE_EPOCH.
custom="Pat Packager <pat@example.org>"
"$VLK_CMAKE" -S "$VLK_SRC" -B "$scratch/build" -DBUILD_TESTING=OFF -DVLK_DEB_MAINTAINER="$custom" \
    >"$scratch/build.log" 2>&1 && "$VLK_CMAKE" --build "$scratch/build" -j4 >>"$scratch/build.log" 2>&1 ||
    fail "the build with VLK_DEB_MAINTAINER failed: $(tail -20 "$scratch/build.log")"
package "$scratch/build" custom SOURCE_DATE_EPOCH=1700000000
[ "$(dpkg-deb -f "$scratch/custom.deb" Maintainer)" = "$custom" ] ||
    fail "with VLK_DEB_MAINTAINER set, Maintainer: $(dpkg-deb -f "$scratch/custom.deb" Maintainer)"
gzip -dc "$scratch/custom.root/usr/share/doc/vorlok/changelog.gz" >"$scratch/changelog"
[ "$(cl -S Maintainer)" = "$custom" ] || fail "with VLK_DEB_MAINTAINER set, the changelog's maintainer is $(cl -S Maintainer)"
stamps_are custom 1700000000
echo "copyright, changelog, manual page and time stamps as the release says; version $version of $date"
