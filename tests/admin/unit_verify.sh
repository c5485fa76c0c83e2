# SPDX-License-Identifier: BSD-2-Clause
# systemd-analyze verify accepts the service unit as the install step ships
# it, without a single complaint (verify exits 0 on unknown keys and bad
# values, so any output fails), with its Documentation= man page found in
# the installed tree; systemd-analyze security rates its exposure at 1.9 or
# lower; the unit keeps to least privilege: a dynamic user, CAP_SYS_TIME and
# no other capability, no new privileges, a read-only system but for its
# state directory (0700), a system-call filter, and the clock left
# reachable; it fits among the time daemons: ordered before
# time-sync.target, in conflict with every other one, never started without
# CAP_SYS_TIME, and checked for a server before its start; and it runs the
# program in live mode, keeping the frequency in its state directory.
. "$(dirname "$0")/lib.sh"
: "${VLK_CMAKE:?set by CTest}"
need systemd-analyze systemd
need man man-db
root=$scratch/root

DESTDIR=$root "$VLK_CMAKE" --install "$VLK_BUILD" --prefix /usr >"$scratch/install.log" 2>&1 ||
    fail "cmake --install failed: $(cat "$scratch/install.log")"
installed=$root/usr/lib/systemd/system/vorlok.service
# verify checks that ExecStart names an executable: point it at the staged
# program, and change nothing else.
sed "s|^ExecStart=/usr/bin/vorlok |ExecStart=$root/usr/bin/vorlok |" \
    "$installed" >"$scratch/vorlok.service"
grep -q "^ExecStart=$root/" "$scratch/vorlok.service" ||
    fail "no ExecStart=/usr/bin/vorlok in the installed unit"
(cd "$scratch" && MANPATH=$root/usr/share/man SYSTEMD_LOG_COLOR=0 \
    systemd-analyze verify --man=yes "$scratch/vorlok.service") >"$scratch/verify.out" 2>&1 ||
    fail "systemd-analyze verify failed: $(cat "$scratch/verify.out")"
[ ! -s "$scratch/verify.out" ] || fail "systemd-analyze verify complains: $(cat "$scratch/verify.out")"

# 0 is the least exposure, 10 the most; Debian 12's own time daemons rate
# 2.3 (systemd-timesyncd) to 9.4 (ntpsec).
SYSTEMD_LOG_COLOR=0 systemd-analyze security --offline=yes --no-pager "$scratch/vorlok.service" \
    >"$scratch/security.out" 2>&1 || fail "systemd-analyze security failed: $(cat "$scratch/security.out")"
score=$(sed -n 's/.*Overall exposure level for vorlok\.service: \([0-9][0-9.]*\) .*/\1/p' "$scratch/security.out")
[ -n "$score" ] || fail "no exposure level in: $(tail -3 "$scratch/security.out")"
awk -v s="$score" 'BEGIN { exit !(s + 0 <= 1.9) }' ||
    fail "exposure level $score is above 1.9: $(grep '✗' "$scratch/security.out")"

# The privilege settings, each as the only value of its key.
unit=$VLK_SRC/contrib/vorlok.service
only() {
    local got
    got=$({ grep -E "^$1=" "$unit" || true; } | sed "s/^$1=//" | tr "\n" " " | sed "s/ $//")
    [ "$got" = "$2" ] || fail "$1 is '$got', not '$2'"
}
only DynamicUser yes
only CapabilityBoundingSet CAP_SYS_TIME
only AmbientCapabilities CAP_SYS_TIME
only NoNewPrivileges yes
only ProtectSystem strict
only ProtectClock ""
only StateDirectory vorlok
only StateDirectoryMode 0700
only Environment ""
only Wants "network-online.target time-sync.target"
only Before time-sync.target
only ConditionCapability CAP_SYS_TIME
only EnvironmentFile -/etc/default/vorlok
only Restart on-failure
# Debian 12's time daemons, by unit name and alias: systemd-timesyncd,
# chrony (alias chronyd), ntpsec (aliases ntp, ntpd; ntp is a transitional
# package for ntpsec now), openntpd, htpdate.
conflicts=$(sed -n 's/^Conflicts=//p' "$unit" | tr ' ' '\n' | sed '/^$/d' | sort | tr '\n' ' ')
[ "$conflicts" = "chrony.service chronyd.service htpdate.service ntp.service ntpd.service \
ntpsec.service openntpd.service systemd-timesyncd.service " ] || fail "Conflicts= are: $conflicts"
grep -q '^ExecCondition=.*VORLOK_SERVER' "$unit" || fail "no ExecCondition= check of VORLOK_SERVER"
grep -Eq '^(User|Group)=' "$unit" && fail "a fixed User= or Group= next to DynamicUser="
grep -Eq '^SystemCallFilter=@' "$unit" || fail "no allow-list SystemCallFilter="
grep -Eq '^ExecStart=/usr/bin/vorlok -l -a (-b [0-9]+ )?-k %S/vorlok/frequency ' "$unit" ||
    fail "ExecStart does not run /usr/bin/vorlok in live mode with the adaptive discipline, keeping its frequency in the state directory"
echo "unit verified; exposure level $score"
