# SPDX-License-Identifier: BSD-2-Clause
# cmake --install into a throw-away root, with the prefix /usr/local as an
# administrator building from source would use: exactly the expected files
# with their modes, nothing setuid or setgid; the unit where systemd looks
# for this prefix's units, naming the program and the settings
# file where this install put them (/usr/local/etc/default/vorlok), and the
# ntp-units.d entry where systemd-timedated looks for this prefix; a second
# install keeps settings that the administrator edited; and the installed
# pieces working, the plot tool and its manual page with the project's
# version.
. "$(dirname "$0")/lib.sh"
: "${VLK_CMAKE:?set by CTest}"
root=$scratch/root
prefix=/usr/local

install_into() {
    DESTDIR=$root "$VLK_CMAKE" --install "$VLK_BUILD" --prefix "$prefix" >"$scratch/install.log" 2>&1 ||
        fail "cmake --install failed: $(cat "$scratch/install.log")"
}
install_into

sed "s|^|${prefix#/}/|" <<'LIST' | sort >"$scratch/expected"
bin/vorlok 0755
bin/vorlok-plot 0755
etc/default/vorlok 0644
lib/systemd/ntp-units.d/60-vorlok.list 0644
lib/systemd/system/vorlok.service 0644
share/doc/vorlok/examples/vorlok-alerts.yml 0644
share/man/man1/vorlok-plot.1 0644
share/man/man8/vorlok.8 0644
LIST
(cd "$root" && find . ! -type d -printf '%P 0%m\n') | sort >"$scratch/got"
diff -u "$scratch/expected" "$scratch/got" >&2 || fail "installed files or modes differ (expected -, got +)"

special=$(find "$root" -perm /7000)
[ -z "$special" ] || fail "setuid, setgid or sticky bits on: $special"
odd_dirs=$(find "$root" -type d ! -perm 0755)
[ -z "$odd_dirs" ] || fail "directories not 0755: $odd_dirs"

# systemd reads units from /usr/local/lib/systemd/system, and
# systemd-timedated its list from /usr/local/lib/systemd/ntp-units.d.
unit=$root$prefix/lib/systemd/system/vorlok.service
grep -q "^ExecStart=$prefix/bin/vorlok -l -a -b 1000000 -k %S/vorlok/frequency " "$unit" ||
    fail "the installed unit does not start $prefix/bin/vorlok: $(grep ExecStart "$unit")"
grep -qx "EnvironmentFile=-$prefix/etc/default/vorlok" "$unit" ||
    fail "the installed unit does not read $prefix/etc/default/vorlok: $(grep EnvironmentFile "$unit")"
grep -q "set VORLOK_SERVER in $prefix/etc/default/vorlok" "$unit" ||
    fail "the installed unit's check names another settings file: $(grep ExecCondition "$unit")"
# Nothing but those paths differs from the unit in the repository.
sed -e "s|$prefix/bin/vorlok |/usr/bin/vorlok |" \
    -e "s|$prefix/etc/default/vorlok|/etc/default/vorlok|g" "$unit" |
    diff "$VLK_SRC/contrib/vorlok.service" - >&2 || fail "the installed unit differs from contrib/vorlok.service"
cmp -s "$root$prefix/etc/default/vorlok" "$VLK_SRC/contrib/vorlok.default" ||
    fail "the installed settings are not contrib/vorlok.default"
[ "$(grep -v '^#' "$root$prefix/lib/systemd/ntp-units.d/60-vorlok.list")" = vorlok.service ] ||
    fail "the ntp-units.d entry does not name vorlok.service"

# The administrator's settings survive the next install.
echo "VORLOK_SERVER=ntp.example.net" >>"$root$prefix/etc/default/vorlok"
install_into
grep -qx "VORLOK_SERVER=ntp.example.net" "$root$prefix/etc/default/vorlok" ||
    fail "a second install replaced the edited settings file"

# The pages as the build made them: man/ with the release in their .TH
# lines (what that line says is checked in deb_docs).
cmp -s "$root$prefix/share/man/man8/vorlok.8" "$VLK_BUILD/release/vorlok.8" ||
    fail "the installed manual page is not the one the build made from man/vorlok.8"
status=0
"$root$prefix/bin/vorlok" 2>"$scratch/usage" || status=$?
[ "$status" -eq 1 ] && grep -q '^Usage: ' "$scratch/usage" || fail "the installed vorlok does not run"
"$root$prefix/bin/vorlok-plot" --help >/dev/null || fail "the installed vorlok-plot does not run"
# The installed plot tool and its page carry the project's version.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$VLK_BUILD/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in the build's CMakeCache.txt"
got=$("$root$prefix/bin/vorlok-plot" --version) || fail "the installed vorlok-plot --version failed"
[ "$got" = "vorlok-plot $version" ] || fail "the installed vorlok-plot --version says: $got"
plot_page=$root$prefix/share/man/man1/vorlok-plot.1
cmp -s "$plot_page" "$VLK_BUILD/release/vorlok-plot.1" ||
    fail "the installed vorlok-plot(1) is not the one the build made from man/vorlok-plot.1"
grep -q "^\.TH VORLOK-PLOT 1 [0-9-]* \"vorlok $version\" " "$plot_page" ||
    fail "the installed vorlok-plot(1) does not carry the version $version in its .TH line"
echo "install tree as expected"
