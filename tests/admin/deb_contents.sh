# SPDX-License-Identifier: BSD-2-Clause
# The package of dpkg-buildpackage holds exactly the expected files, owned
# by root, with no setuid or setgid bit anywhere; its version is the
# project's, its maintainer debian/control's; it is a time daemon as
# Debian's are (Provides, Conflicts and Replaces: time-daemon); its Depends
# names the package of every shared library the program links, as
# dpkg-shlibdeps works it out (libc6 with the version its symbols ask for);
# /etc/default/vorlok is its one conffile; its unit starts /usr/bin/vorlok
# with the kept frequency and its ntp-units.d entry names that unit; its
# maintainer scripts enable and start the unit and purge the state; and its
# program is stripped, with the debug information in vorlok-dbgsym.
. "$(dirname "$0")/lib.sh"
need dpkg-deb dpkg
need file file
need_release
deb=$release/one.deb
dpkg-deb -c "$deb" >"$scratch/contents"

# path | mode
sort >"$scratch/expected" <<'LIST'
-rw-r--r-- ./etc/default/vorlok
-rw-r--r-- ./lib/systemd/system/vorlok.service
-rwxr-xr-x ./usr/bin/vorlok
-rwxr-xr-x ./usr/bin/vorlok-plot
-rw-r--r-- ./usr/lib/systemd/ntp-units.d/60-vorlok.list
-rw-r--r-- ./usr/share/doc/vorlok/changelog.gz
-rw-r--r-- ./usr/share/doc/vorlok/copyright
-rw-r--r-- ./usr/share/doc/vorlok/examples/vorlok-alerts.yml
-rw-r--r-- ./usr/share/lintian/overrides/vorlok
-rw-r--r-- ./usr/share/man/man1/vorlok-plot.1.gz
-rw-r--r-- ./usr/share/man/man8/vorlok.8.gz
LIST
awk '$1 !~ /^d/ {print $1, $6}' "$scratch/contents" | sort >"$scratch/got"
diff -u "$scratch/expected" "$scratch/got" >&2 || fail "package contents differ (expected -, got +)"
awk '$1 ~ /[sStT]/ {print} $2 != "root/root" {print}' "$scratch/contents" >"$scratch/odd"
[ ! -s "$scratch/odd" ] || fail "setuid/setgid/sticky bits or non-root owners: $(cat "$scratch/odd")"
awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" {print}' "$scratch/contents" >"$scratch/odd"
[ ! -s "$scratch/odd" ] || fail "directories not 0755: $(cat "$scratch/odd")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = vorlok ] || fail "Package: $(field Package)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = admin ] || fail "Section: $(field Section)"
[ "$(field Version)" = "$(project_version)" ] || fail "Version: $(field Version), the project's is $(project_version)"
[ "$(field Maintainer)" = "$(control_field Maintainer)" ] || fail "Maintainer: $(field Maintainer)"
# Exactly one time daemon on a system: chrony, systemd-timesyncd and
# openntpd say the same.
for f in Provides Conflicts Replaces; do
    [ "$(field $f)" = time-daemon ] || fail "$f: '$(field $f)', not time-daemon"
done
grep -q 'python3-matplotlib' <<<"$(field Recommends)" || fail "Recommends lacks python3-matplotlib"
grep -Eiq 'udp/ipv4' <<<"$(field Description)" && fail "the description says UDP/IPv4: $(field Description)"
depends=$(field Depends)

dpkg-deb -x "$deb" "$scratch/root"
bin=$scratch/root/usr/bin/vorlok
file -b "$bin" | grep -q ', stripped' || fail "the packaged program is not stripped: $(file -b "$bin")"
needed=$(objdump -p "$bin" | awk '$1 == "NEEDED" {print $2}')
[ -n "$needed" ] || fail "objdump shows no NEEDED library in the packaged program"
for lib in $needed; do
    # The library the loader would pick for this program (read to the end:
    # an early exit would break ldconfig's pipe).
    path=$(ldd "$bin" | awk -v l="$lib" '$1 == l && $3 ~ /^\// {p = $3} END {print p}')
    # dpkg knows a library by the path it shipped it under: on a merged
    # /usr that may be either the link or its target.
    owner=
    for p in "$path" "$(readlink -f "$path")"; do
        owner=$(dpkg -S "$p" 2>/dev/null | head -1 | cut -d: -f1 || true)
        [ -z "$owner" ] || break
    done
    [ -n "$owner" ] || fail "no package owns $lib ($path)"
    grep -qE "(^|, )$owner( \(|,|$)" <<<"$depends" || fail "Depends ($depends) lacks $owner for $lib"
done
# A version that only dpkg-shlibdeps knows: the C library's, from its symbols.
grep -qE "(^|, )libc6 \(>= [0-9.]+\)" <<<"$depends" || fail "Depends ($depends) has no versioned libc6"
# The debug information of this program is in vorlok-dbgsym.
id=$(readelf -n "$bin" | sed -n 's/^ *Build ID: *//p')
dpkg-deb -c "$release/one-dbgsym.deb" >"$scratch/dbgsym"
grep -q "/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug$" "$scratch/dbgsym" ||
    fail "vorlok-dbgsym has no debug file for the program's build ID $id"

# The unit as the package installs it: nothing but the paths differs from
# contrib/vorlok.service, and it names the packaged program.
unit=$scratch/root/lib/systemd/system/vorlok.service
cmp -s "$VLK_SRC/contrib/vorlok.service" "$unit" || fail "the packaged unit is not contrib/vorlok.service"
grep -q '^ExecStart=/usr/bin/vorlok -l -a -b 1000000 -k %S/vorlok/frequency ' "$unit" ||
    fail "the packaged unit does not start /usr/bin/vorlok keeping its frequency in the state directory"
[ "$(grep -v '^#' "$scratch/root/usr/lib/systemd/ntp-units.d/60-vorlok.list")" = vorlok.service ] ||
    fail "the ntp-units.d entry does not name vorlok.service: $(cat "$scratch/root/usr/lib/systemd/ntp-units.d/60-vorlok.list")"
cmp -s "$VLK_SRC/contrib/vorlok.default" "$scratch/root/etc/default/vorlok" ||
    fail "/etc/default/vorlok is not contrib/vorlok.default"

dpkg-deb -e "$deb" "$scratch/control"
[ "$(cat "$scratch/control/conffiles")" = /etc/default/vorlok ] ||
    fail "conffiles: $(cat "$scratch/control/conffiles")"
grep -q "deb-systemd-helper enable 'vorlok.service'" "$scratch/control/postinst" ||
    fail "the postinst does not enable the unit"
grep -q "deb-systemd-invoke \$_dh_action 'vorlok.service'" "$scratch/control/postinst" ||
    fail "the postinst does not start the unit"
grep -q 'rm -rf /var/lib/private/vorlok' "$scratch/control/postrm" || fail "the postrm does not purge the state"
echo "package contents as expected; Depends: $depends"
