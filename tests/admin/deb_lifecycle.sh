# SPDX-License-Identifier: BSD-2-Clause
# The package's life on a fresh Debian root: install, upgrade, remove,
# purge, in a throw-away root that this test makes with debootstrap from
# this machine's Debian mirror (minbase, with systemd and
# systemd-timesyncd as a fresh system has them), kept in the build tree as
# a tar file so that the next run only unpacks it. Every step runs inside
# network, mount and PID namespaces of this test's own, with a policy-rc.d
# in the root that denies every start and notes what was asked; nothing of
# the root may run on this machine afterwards.
#
# Installing the package takes the place of systemd-timesyncd (one time
# daemon), enables the unit, asks to start it (and is denied), and the
# unit's check before the start says that no server is set; vorlok's
# ntp-units.d entry is then the only one where systemd-timedated looks, so
# timedatectl set-ntp starts and stops vorlok; a normal user, with a login
# shell's PATH, runs the first command of the README against a fake server
# on 127.0.0.1; /etc/default/vorlok is a conffile. An upgrade keeps the
# administrator's settings and the service's state, and asks for a
# restart; a removal leaves both; a purge takes both, and leaves no file
# that was not there before the install.
. "$(dirname "$0")/lib.sh"
need debootstrap debootstrap
need unshare util-linux
need dpkg-deb dpkg
need_release

cache=$VLK_BUILD/debian-root
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$suite" ] || skip "no VERSION_CODENAME in /etc/os-release: not a Debian release"
tarball=$cache/$suite.tar
boot=$cache/$suite.boot
include=systemd,systemd-sysv,systemd-timesyncd

# The mirror this machine's apt uses for its release (deb822 or one-line).
mirror() {
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        awk -v s="$suite" 'BEGIN {RS = ""; FS = "\n"}
            {uri = ""; ok = 0; deb = 0
             for (i = 1; i <= NF; i++) {
                 if ($i ~ /^URIs:/) { split($i, w, " "); uri = w[2] }
                 if ($i ~ /^Suites:/ && (" " $i " ") ~ (" " s " ")) ok = 1
                 if ($i ~ /^Types:/ && $i ~ / deb( |$)/) deb = 1 }
             if (uri != "" && ok && deb) { print uri; exit }}' "$f"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        awk -v s="$suite" '$1 == "deb" && $0 ~ (" " s " ") {
            for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' "$f"
    done
}

if [ "${1:-}" != --inside ]; then
    if [ ! -f "$tarball" ]; then
        url=$(mirror | sed -n 1p)
        [ -n "$url" ] || skip "no Debian mirror for $suite in this machine's apt sources"
        # The first stage only fetches and unpacks: nothing of the packages
        # runs here. The second runs inside the namespaces below.
        rm -rf "$boot"
        mkdir -p "$cache"
        echo "debootstrap $suite from $url into $boot (kept for the next runs)"
        debootstrap --foreign --variant=minbase --include="$include" "$suite" "$boot" "$url" \
            >"$cache/debootstrap.log" 2>&1 || fail "debootstrap failed: $(tail -20 "$cache/debootstrap.log")"
    fi
    unshare --net --mount --pid --fork --propagation private -- bash "$0" --inside
    exit
fi

# From here on: in namespaces of this test's own, still root.
ip link set lo up
policy='#!/bin/sh
# Set by the test: every start is denied and noted.
echo "$*" >>/var/log/policy-rc.d.log
exit 101
'
if [ ! -f "$tarball" ]; then
    printf '%s' "$policy" >"$boot/usr/sbin/policy-rc.d"
    chmod 755 "$boot/usr/sbin/policy-rc.d"
    chroot "$boot" /debootstrap/debootstrap --second-stage >>"$cache/debootstrap.log" 2>&1 ||
        fail "debootstrap's second stage failed: $(tail -20 "$cache/debootstrap.log")"
    rm -f "$boot/usr/sbin/policy-rc.d" "$boot/var/log/policy-rc.d.log"
    tar -C "$boot" --one-file-system -cf "$tarball.new" . && mv "$tarball.new" "$tarball" || fail "could not keep the root in $tarball"
    rm -rf "$boot"
fi

root=$scratch/root
mkdir -p "$root"
tar -C "$root" -xf "$tarball" || fail "unpacking $tarball failed"
printf '%s' "$policy" >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
# The maintainer scripts take the branch of a running systemd, which asks
# policy-rc.d; systemctl sees the chroot and does nothing.
mkdir -p "$root/run/systemd/system"
mount -t proc proc "$root/proc"
trap 'umount "$root/proc" 2>/dev/null; rm -rf "$scratch"' EXIT

in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C "$@"; }
# As an administrator does it: apt, which also takes away the time daemon
# that the package conflicts with. Nothing is fetched (no network here).
apt_in_root() {
    in_root env DEBIAN_FRONTEND=noninteractive apt-get -y -q --no-install-recommends "$@" \
        </dev/null >>"$scratch/apt.log" 2>&1 || fail "apt-get $*: $(tail -20 "$scratch/apt.log")"
}
state() { in_root dpkg-query -W -f='${db:Status-Abbrev}${Version}' "$1" 2>/dev/null || true; }
# No process of this machine may run a file of the root, or in it.
nothing_runs() {
    local p exe top
    for p in /proc/[0-9]*; do
        exe=$(readlink "$p/exe" 2>/dev/null) || continue
        top=$(readlink "$p/root" 2>/dev/null) || continue
        case "$exe $top" in
        "$root"/* | *" $root"*) fail "$1: a process of the root runs: $(tr '\0' ' ' <"$p/cmdline")" ;;
        esac
    done
}
seen=0
asked() {   # got: what policy-rc.d was asked since the last look
    touch "$root/var/log/policy-rc.d.log"
    got=$(sed -n "$((seen + 1)),\$p" "$root/var/log/policy-rc.d.log" | tr '\n' ';')
    seen=$(wc -l <"$root/var/log/policy-rc.d.log")
}
# Every file of the root but what dpkg, apt and the logs keep for themselves.
files() {
    (cd "$root" && find . -xdev \( -path ./proc -o -path ./dev -o -path ./run -o -path ./tmp \
        -o -path ./var/lib/dpkg -o -path ./var/lib/apt -o -path ./var/log -o -path ./var/cache \) -prune -o -print) | sort
}
unit_condition() {   # VORLOK_SERVER as /etc/default/vorlok has it, then the unit's check
    local condition server
    condition=$(sed -n 's/^ExecCondition=//p' "$root/lib/systemd/system/vorlok.service" | sed 's/\$\$/$/g')
    [ -n "$condition" ] || fail "no ExecCondition= in the installed unit"
    eval "set -- $condition"
    server=$(sed -n 's/^VORLOK_SERVER=//p' "$root/etc/default/vorlok")
    if [ -n "$server" ]; then set -- env VORLOK_SERVER="$server" "$@"; fi
    in_root "$@"
}

version=$(project_version)
case $(state systemd-timesyncd) in
ii*) ;;
*) fail "the fresh root has no systemd-timesyncd: $(state systemd-timesyncd)" ;;
esac
in_root useradd --create-home --shell /bin/bash tester
files >"$scratch/before"
mkdir -p "$root/tmp/debs"
cp "$release/one.deb" "$root/tmp/debs/vorlok_${version}.deb"
# The next version: the same package with a higher number.
dpkg-deb -R "$release/one.deb" "$scratch/next"
sed -i "s/^Version: .*/Version: $version+1/" "$scratch/next/DEBIAN/control"
dpkg-deb --root-owner-group -b "$scratch/next" "$root/tmp/debs/vorlok_$version+1.deb" >/dev/null

# Install.
apt_in_root install "/tmp/debs/vorlok_${version}.deb"
[ "$(state vorlok)" = "ii $version" ] || fail "after the install, vorlok is '$(state vorlok)'"
case $(state systemd-timesyncd) in ii*) fail "systemd-timesyncd is still installed beside vorlok" ;; esac
[ "$(in_root systemctl is-enabled vorlok.service)" = enabled ] ||
    fail "vorlok.service is $(in_root systemctl is-enabled vorlok.service), not enabled"
[ "$(readlink "$root/etc/systemd/system/multi-user.target.wants/vorlok.service")" = /lib/systemd/system/vorlok.service ] ||
    fail "no multi-user.target.wants link to the unit"
asked
case $got in *vorlok.service*start*) ;; *) fail "the install did not ask to start vorlok.service: '$got'" ;; esac
nothing_runs "after the install"
in_root dpkg-query -W -f='${Conffiles}\n' vorlok | grep -q '^ /etc/default/vorlok [0-9a-f]\{32\}$' ||
    fail "/etc/default/vorlok is not a conffile: $(in_root dpkg-query -W -f='${Conffiles}' vorlok)"
status=0
unit_condition >"$scratch/out" 2>&1 || status=$?
[ "$status" -eq 1 ] && [ "$(cat "$scratch/out")" = "vorlok: no server: set VORLOK_SERVER in /etc/default/vorlok" ] ||
    fail "with no server set, the unit's check ended $status: $(cat "$scratch/out")"
# systemd-timedated of the root takes the first unit of the *.list files in
# the ntp-units.d folders it reads (their names are in the program): now
# the only one is vorlok's.
dirs=$(strings "$root/lib/systemd/systemd-timedated" | grep -x '/[a-z/]*/systemd/ntp-units.d')
[ -n "$dirs" ] || fail "no ntp-units.d folder named in the root's systemd-timedated"
lists=$(for d in $dirs; do ls "$root$d"/*.list 2>/dev/null || true; done)
[ "$lists" = "$root/usr/lib/systemd/ntp-units.d/60-vorlok.list" ] ||
    fail "the ntp-units.d lists that systemd-timedated reads are: $lists"
[ "$(grep -v '^#' "$lists")" = vorlok.service ] && [ -f "$root/lib/systemd/system/vorlok.service" ] ||
    fail "the ntp-units.d entry does not name the installed vorlok.service"

# A normal user: the command is on a login shell's PATH and needs nothing more.
/usr/bin/python3 "$(dirname "$0")/fake_servers.py" --replies 2 --seconds 60 --ready "$scratch/ready" &
server=$!
for _ in $(seq 100); do [ -e "$scratch/ready" ] && break; sleep 0.05; done
[ -e "$scratch/ready" ] || fail "the fake server did not start"
[ "$(in_root su -l tester -c 'command -v vorlok')" = /usr/bin/vorlok ] ||
    fail "a normal user's login shell does not find vorlok: $(in_root su -l tester -c 'echo $PATH')"
status=0
timeout 20 chroot "$root" env -i LC_ALL=C su -l tester -c 'vorlok -c 1 -i 5 -h 127.0.0.1' \
    >"$scratch/out" 2>"$scratch/err" || status=$?
[ "$status" -eq 0 ] && grep -Eq '^[0-9]+ [0-9]{5}\.[0-9]{3} ' "$scratch/out" ||
    fail "a normal user's 'vorlok -c 1 -i 5 -h 127.0.0.1' ended $status: $(cat "$scratch/out" "$scratch/err")"
kill "$server" 2>/dev/null || true
wait "$server" 2>/dev/null || true

# The administrator sets the server, and the service has kept a frequency
# (as systemd lays out the state of a dynamic user).
sed -i 's/^#VORLOK_SERVER=.*/VORLOK_SERVER=ntp.example.net/' "$root/etc/default/vorlok"
mkdir -p "$root/var/lib/private/vorlok"
echo "1198150 00000000000000000000000000000000" >"$root/var/lib/private/vorlok/frequency"
ln -s private/vorlok "$root/var/lib/vorlok"
unit_condition >"$scratch/out" 2>&1 || fail "with a server set, the unit's check failed: $(cat "$scratch/out")"

# Upgrade.
apt_in_root install "/tmp/debs/vorlok_$version+1.deb"
[ "$(state vorlok)" = "ii $version+1" ] || fail "after the upgrade, vorlok is '$(state vorlok)'"
grep -qx 'VORLOK_SERVER=ntp.example.net' "$root/etc/default/vorlok" || fail "the upgrade lost the settings"
[ -f "$root/var/lib/vorlok/frequency" ] || fail "the upgrade lost the saved frequency"
[ "$(in_root systemctl is-enabled vorlok.service)" = enabled ] || fail "after the upgrade the unit is not enabled"
asked
case $got in *vorlok.service*restart*) ;; *) fail "the upgrade did not ask to restart vorlok.service: '$got'" ;; esac
nothing_runs "after the upgrade"

# Remove: the program goes, the settings and the state stay.
apt_in_root remove vorlok
case $(state vorlok) in rc*) ;; *) fail "after the removal, vorlok is '$(state vorlok)'" ;; esac
[ ! -e "$root/usr/bin/vorlok" ] && [ ! -e "$root/lib/systemd/system/vorlok.service" ] ||
    fail "the removal left the program or the unit"
grep -qx 'VORLOK_SERVER=ntp.example.net' "$root/etc/default/vorlok" || fail "the removal took the settings"
[ -f "$root/var/lib/vorlok/frequency" ] || fail "the removal took the saved frequency"
asked
case $got in *vorlok.service*stop*) ;; *) fail "the removal did not ask to stop vorlok.service: '$got'" ;; esac
nothing_runs "after the removal"

# Purge: nothing is left that was not there before the install.
apt_in_root purge vorlok
[ -z "$(state vorlok)" ] || fail "after the purge, vorlok is '$(state vorlok)'"
[ ! -e "$root/var/lib/private/vorlok" ] && [ ! -L "$root/var/lib/vorlok" ] && [ ! -e "$root/var/lib/vorlok" ] ||
    fail "the purge left the service's state"
files >"$scratch/after"
left=$(comm -13 "$scratch/before" "$scratch/after")
[ -z "$left" ] || fail "the purge left behind: $left"
nothing_runs "after the purge"
echo "install, upgrade, remove and purge in a fresh $suite root; policy-rc.d was asked: $(sed 's/$/;/' "$root/var/log/policy-rc.d.log" | tr -d '\n')"
