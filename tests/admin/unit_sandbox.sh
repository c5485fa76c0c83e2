# SPDX-License-Identifier: BSD-2-Clause
# The program passes the system-call filter of the service unit. It runs the
# way the unit runs it: an unprivileged user with no capability at all, no
# new privileges, and the unit's own SystemCallFilter= and
# RestrictAddressFamilies= loaded as a seccomp filter that kills on any
# other call; inside a network and mount namespace of this test's own, with
# a fake NTP server (on 127.0.0.1 and ::1) and a fake name server on
# 127.0.0.1, so that the name lookup goes over DNS as it does on a real
# system, for a name with an IPv4 address and for one with only IPv6, and
# for a name that moves once its server has gone silent: looked up again
# over DNS and reached on a socket of the other family.
# Without CAP_SYS_TIME a run that would set the clock or write the frequency
# ends at its start-up check (capget), and -f is refused by the kernel: under
# the filter each must end in the program's message and status 1, not in
# SIGSYS. The kept frequency (-k) reads the boot ID and its file, saves
# (a new file flushed to disk and renamed into place) and, stopped by
# SIGTERM, saves and ends by that signal: under the filter too.
. "$(dirname "$0")/lib.sh"
need systemd-analyze systemd
need unshare util-linux
need setpriv util-linux
need ip iproute2
need certtool gnutls-bin
/usr/bin/python3 -c 'import seccomp' 2>/dev/null || skip "no Python seccomp module (Debian package python3-seccomp)"

here=$VLK_SRC/tests/admin
unit=$VLK_SRC/contrib/vorlok.service
server=ntp.vorlok.test
server6=ntp6.vorlok.test   # an IPv6 address only
moving=moving.vorlok.test  # 127.0.0.2 until its server there goes silent, then ::1
sandbox_uid=61184   # the first uid systemd hands to a DynamicUser

if [ "${1:-}" != --inside ]; then
    unshare --net --mount -- bash "$0" --inside
    exit
fi

# From here on: inside the new namespaces, still root.
ip link set lo up
chmod 755 "$scratch"
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$scratch/resolv.conf"
printf 'hosts: files dns\n' >"$scratch/nsswitch.conf"
mount --bind "$scratch/resolv.conf" /etc/resolv.conf
mount --bind "$scratch/nsswitch.conf" /etc/nsswitch.conf
install -m 755 "$VLK_BIN" "$scratch/vorlok"
install -m 644 "$unit" "$here/run_filtered.py" "$scratch/"

/usr/bin/python3 "$here/fake_servers.py" --dns "$server" --dns6 "$server6" --moving "$moving" \
    --replies 44 --seconds 60 --ready "$scratch/ready" &
servers=$!
trap 'kill $servers 2>/dev/null; rm -rf "$scratch"' EXIT
for _ in $(seq 100); do [ -e "$scratch/ready" ] && break; sleep 0.05; done
[ -e "$scratch/ready" ] || fail "the fake servers did not start"

# NTS: a key-exchange server of our own on TCP 127.0.0.1:4460 with a test
# CA; the NTP server above answers without NTS, which -n refuses.
ca_tmpl=$scratch/ca.tmpl
printf 'cn = "sandbox CA"\nca\ncert_signing_key\nexpiration_days = 2\n' >"$ca_tmpl"
printf 'cn = "localhost"\nip_address = "127.0.0.1"\ntls_www_server\nexpiration_days = 2\n' \
    >"$scratch/server.tmpl"
certtool --generate-privkey --key-type=ecdsa --outfile "$scratch/ca.key" 2>/dev/null
certtool --generate-self-signed --load-privkey "$scratch/ca.key" --template "$ca_tmpl" \
    --outfile "$scratch/ca.pem" 2>/dev/null
certtool --generate-privkey --key-type=ecdsa --outfile "$scratch/server.key" 2>/dev/null
certtool --generate-certificate --load-privkey "$scratch/server.key" --load-ca-certificate \
    "$scratch/ca.pem" --load-ca-privkey "$scratch/ca.key" --template "$scratch/server.tmpl" \
    --outfile "$scratch/server.pem" 2>/dev/null
chmod 644 "$scratch/ca.pem"
/usr/bin/python3 "$here/fake_ke.py" --cert "$scratch/server.pem" --key "$scratch/server.key" \
    --ready "$scratch/ke-ready" --seconds 60 &
ke_server=$!
trap 'kill $servers $ke_server 2>/dev/null; rm -rf "$scratch"' EXIT
for _ in $(seq 100); do [ -e "$scratch/ke-ready" ] && break; sleep 0.05; done
[ -e "$scratch/ke-ready" ] || fail "the fake key-exchange server did not start"

sandboxed=(setpriv --reuid=$sandbox_uid --regid=$sandbox_uid --clear-groups
           --inh-caps=-all --bounding-set=-all --
           /usr/bin/python3 "$scratch/run_filtered.py" "$scratch/vorlok.service")

# The filter is in effect: a call it does not allow (setpriority) is fatal.
status=0
"${sandboxed[@]}" /usr/bin/nice -n 1 /bin/true 2>/dev/null || status=$?
[ "$status" -eq $((128 + 31)) ] || fail "nice under the filter ended with $status, not SIGSYS: the filter is not in effect"

# args | expected status | expected text on stdout (o:) or stderr (e:)
cases=(
    "-c 1 -i 5 -h $server|0|o:^[0-9]+ [0-9]{5}\.[0-9]{3} "
    "-d -l -c 1 -i 2 -h $server|0|o:^[0-9]+ [0-9]{5}\.[0-9]{3} "
    "-d -l -a -c 1 -i 2 -h $server|0|o:^# adaptive start window 1 "
    "-l -c 1 -i 2 -h $server|1|e:^adjtimex: Operation not permitted$"
    "-c 1 -i 5 -h ::1|0|o:^Source: INET6 Port 123 host ::1$"
    "-c 1 -i 5 -h $server6|0|o:^[0-9]+ [0-9]{5}\.[0-9]{3} "
    "-s -i 5 -h $server|1|e:^clock_settime: Operation not permitted$"
    "-f 0 -h $server|1|e:^adjtimex: Operation not permitted$"
    "-c 1 -i 2 -h no-such.vorlok.test|1|e:^no-such.vorlok.test: Unknown host$"
    "-c 1 -i 5 -m $scratch/run/metrics.prom -h $server|0|o:^[0-9]+ [0-9]{5}\.[0-9]{3} "
    # GnuTLS loaded, the system's trust store read, TCP and TLS, the
    # exporter and the cipher; then the plain reply refused.
    "-n -C $scratch/ca.pem -c 1 -i 2 -h 127.0.0.1|1|o:rejected NTS packet: unauthenticated$"
    "-n -c 1 -i 2 -h 127.0.0.1|1|e:^vorlok: NTS key exchange with 127.0.0.1 port 4460: the server's certificate is not signed by a trusted authority$"
)
# The metrics file goes to a folder the sandbox's user may write in, as
# the runtime directory is the service's.
mkdir -m 777 "$scratch/run"
for c in "${cases[@]}"; do
    IFS='|' read -r args want text <<<"$c"
    status=0
    # shellcheck disable=SC2086  # the arguments are split on purpose
    timeout 20 "${sandboxed[@]}" "$scratch/vorlok" $args >"$scratch/out" 2>"$scratch/err" || status=$?
    [ "$status" -ne $((128 + 31)) ] || fail "vorlok $args was killed by the filter (SIGSYS); stderr: $(cat "$scratch/err")"
    [ "$status" -eq "$want" ] || fail "vorlok $args exited $status, not $want; stderr: $(cat "$scratch/err")"
    stream=$scratch/out
    [ "${text%%:*}" = o ] || stream=$scratch/err
    grep -qE "${text#?:}" "$stream" || fail "vorlok $args: no line matching '${text#?:}' in: $(cat "$stream")"
done
grep -q '^vorlok_replies_total{outcome="accepted"} 1$' "$scratch/run/metrics.prom" ||
    fail "the metrics file was not written under the filter: $(ls -l "$scratch/run")"

# The kept frequency under the filter, in a state directory of the user's:
# a run that saves at its start and at its end, then one stopped by
# SIGTERM, which must end by that signal (143), not by SIGSYS (159).
state=$scratch/state
mkdir -m 700 "$state"
chown "$sandbox_uid:$sandbox_uid" "$state"
kept=(-d -l -k "$state/frequency" -i 2 -h "$server")
status=0
timeout 20 "${sandboxed[@]}" "$scratch/vorlok" "${kept[@]}" -c 1 >"$scratch/out" 2>"$scratch/err" || status=$?
[ "$status" -eq 0 ] || fail "vorlok -k exited $status, not 0; stderr: $(cat "$scratch/err")"
grep -qx "vorlok: $state/frequency: no such file: ignored; live mode starts from the kernel's frequency -\?[0-9]*" "$scratch/err" ||
    fail "vorlok -k said: $(cat "$scratch/err")"
boot=$(tr -d '\n-' </proc/sys/kernel/random/boot_id)
grep -qx -- "-\?[0-9]* $boot" "$state/frequency" || fail "the saved file holds: $(cat "$state/frequency")"
[ "$(ls -A "$state")" = frequency ] || fail "the state directory holds: $(ls -A "$state")"
"${sandboxed[@]}" "$scratch/vorlok" "${kept[@]}" >"$scratch/out" 2>"$scratch/err" &
run=$!
for _ in $(seq 100); do grep -q '^packet of length' "$scratch/out" && break; sleep 0.05; done
kill -TERM "$run"
status=0
wait "$run" || status=$?
[ "$status" -eq $((128 + 15)) ] || fail "vorlok -k stopped by SIGTERM ended with $status, not 143; stderr: $(cat "$scratch/err")"
grep -q 'restart within one boot' "$scratch/err" || fail "vorlok -k after a restart said: $(cat "$scratch/err")"

# A name whose server goes silent, looked up again under the same filter and
# user: over DNS, then a new IPv6 socket on the same port and its connect.
# The clock shim's wait scale passes the 15 s intervals in 0.3 s; after two
# replies and eight silent intervals (3 s) the name gives ::1, which answers
# until the run is stopped after 8 s.
shim=$VLK_BUILD/libvlk_clock_shim.so
[ -e "$shim" ] || fail "no clock shim at $shim"
install -m 755 "$shim" "$scratch/"
install -m 666 /dev/null "$scratch/shim.log"
status=0
timeout 8 "${sandboxed[@]}" /usr/bin/env LD_PRELOAD="$scratch/libvlk_clock_shim.so" \
    VLK_SHIM_LOG="$scratch/shim.log" VLK_SHIM_WAIT_SCALE=50 \
    "$scratch/vorlok" -i 15 -h "$moving" >"$scratch/out" 2>"$scratch/err" || status=$?
[ "$status" -eq 124 ] || fail "vorlok -h $moving ended with $status before it was stopped (159: SIGSYS); stderr: $(cat "$scratch/err")"
grep -qx 'shim loaded' "$scratch/shim.log" || fail "the clock shim was not in effect: $(cat "$scratch/shim.log")"
# The silence told at its third interval, the move at the eighth, and the
# first reply from ::1 ending the silence.
said="vorlok: $moving: no reply accepted for 3 intervals (45 s)
vorlok: $moving moved from 127.0.0.2 to ::1 (no reply for 8 intervals)
vorlok: $moving: a reply accepted again after 8 silent intervals"
[ "$(cat "$scratch/err")" = "$said" ] || fail "vorlok -h $moving said: $(cat "$scratch/err")"
# Each measurement line with the Source line before it, counted by source:
# the two replies of 127.0.0.2, then those of ::1.
measured=$(grep -B1 -E '^[0-9]+ [0-9]{5}\.[0-9]{3} ' "$scratch/out" | grep '^Source: ' | uniq -c |
           sed -E 's/^ *//' | tr '\n' '|')
[[ "$measured" =~ ^"2 Source: INET Port 123 host 127.0.0.2|"[0-9]+" Source: INET6 Port 123 host ::1|"$ ]] ||
    fail "vorlok -h $moving measured, by source: $measured; stdout: $(cat "$scratch/out")"

# The unit's check before the start, under the same filter and user: no
# server, or only blanks, ends it with status 1 (ExecCondition=: not a
# failure, so no restart) and says why; a server lets the start go on.
condition=$(sed -n 's/^ExecCondition=//p' "$unit" | sed 's/\$\$/$/g')
[ -n "$condition" ] || fail "no ExecCondition= in the unit"
eval "set -- $condition"   # the unit's quoting is the shell's here
no_server='vorlok: no server: set VORLOK_SERVER in /etc/default/vorlok'
# VORLOK_SERVER (<unset> for none) | expected status
cases=("<unset>|1" "|1" " 	 |1" "$server|0" " $server |0")
for c in "${cases[@]}"; do
    IFS='|' read -r value want <<<"$c"
    value=$(printf '%b' "$value")
    env=(env -i)
    [ "$value" = '<unset>' ] || env+=("VORLOK_SERVER=$value")
    status=0
    "${env[@]}" "${sandboxed[@]}" "$@" >"$scratch/out" 2>"$scratch/err" || status=$?
    [ "$status" -eq "$want" ] || fail "ExecCondition with VORLOK_SERVER '$value' exited $status, not $want: $(cat "$scratch/err")"
    if [ "$want" -eq 1 ]; then
        [ "$(cat "$scratch/err")" = "$no_server" ] || fail "ExecCondition with VORLOK_SERVER '$value' says: $(cat "$scratch/err")"
    else
        [ ! -s "$scratch/err" ] || fail "ExecCondition with a server says: $(cat "$scratch/err")"
    fi
done
echo "vorlok and the unit's start check pass the unit's system-call filter as an unprivileged user"
