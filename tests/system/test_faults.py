# SPDX-License-Identifier: BSD-2-Clause
"""Network faults and lost output, through the binary in the namespace: no
server, a silent one, late replies, a flood, datagrams of every awkward
length, a name that does not resolve, a port already taken, an unreachable
address, and standard output that cannot be written (in replay too). The
faults of the socket layer run for an IPv4 and an IPv6 server."""

import os
import signal
import socket
import time

from vlk_rig import (HOST, HOST6, NO_REPLY, Meas, Rej, Rig, build_reply, fail, no_reply,
                     src_lines, with_server)

rig = Rig()
REFUSED = "recvfrom: Connection refused"


def no_server(host):
    # Nothing on port 123: the refusal comes back as an error on the socket;
    # with the count reached it ends the run.
    res = rig.run(["-c", "1", "-i", "1", "-h", host])
    rig.expect(res, status=1, out=[], err=[REFUSED, no_reply(host)], log=[])
    if res.elapsed > 0.9:
        fail(f"took {res.elapsed:.2f} s: the refusal did not end the run")


def no_server_goes_on():
    # Before the count is reached (here: no count, goodness not met) a
    # refusal is reported and the run goes on waiting for its next probe.
    def script(srv, client):
        time.sleep(1.0)
        still = client.alive()
        client.signal(signal.SIGTERM)
        if not still:
            fail("the run ended on a refused probe")
    res = rig.run(["-g", "1000", "-h", HOST], script)
    rig.expect(res, status=-signal.SIGTERM, out=[], err=[REFUSED])


def silent_server():
    # -c 1 -i 2: one request, the run ends at the expiry two seconds later.
    def script(srv, client):
        srv.expect_request(3, client)

    def go(srv):
        res = rig.run(["-c", "1", "-i", "2", "-h", HOST], script, server=srv)
        rig.expect(res, status=1, out=[], err=[NO_REPLY])
        if len(res.requests) != 1 or not 2.0 <= res.elapsed < 2.8:
            fail(f"{len(res.requests)} requests, {res.elapsed:.2f} s")
    with_server(rig, go)


def no_wait(interval):
    # -c 1 with an interval of 0 or below: after the request the time is
    # already up, so the run ends at once (a negative time left counts as
    # expired, it does not make the wait fail over and over).
    def script(srv, client):
        srv.expect_request(3, client)

    def go(srv):
        res = rig.run(["-c", "1", "-i", str(interval), "-h", HOST], script, server=srv)
        rig.expect(res, status=1, out=[], err=[NO_REPLY])
        if len(res.requests) != 1 or res.elapsed > 0.5:
            fail(f"{len(res.requests)} requests, {res.elapsed:.2f} s")
    with_server(rig, go)


def late_reply(delay, args, measured):
    # A reply held back by the server: measured if it comes before the
    # expiry (its elapsed includes the wait), unseen if after.
    def script(srv, client):
        req = srv.expect_request(3, client)
        if req is None:
            return
        time.sleep(delay)
        srv.reply(req, rec=None, xmt=None)

    def go(srv):
        res = rig.run(args + ["-h", HOST], script, server=srv)
        if measured:
            ok = lambda v: None if delay * 1e6 <= v["elapsed"] < delay * 1e6 + 200000 \
                else "elapsed does not hold the delay"
            rig.expect(res, status=0, err=[], out=src_lines() + [Meas(check=ok)])
        else:
            rig.expect(res, status=1, out=[], err=[NO_REPLY])
    with_server(rig, go)


# Datagram lengths: the header is 48 bytes, the buffer 1300.
LENGTHS = [(0, False), (1, False), (47, False), (48, True), (1299, True), (1300, False),
           (1400, False)]


def length_case(host, length, measured):
    def script(srv, client):
        req = srv.expect_request(3, client)
        if req is None:
            return
        data = build_reply(req)
        srv.send(req.addr, (data + bytes(range(256)) * 6)[:length])

    def go(srv):
        res = rig.run(["-c", "1", "-i", "1", "-h", host], script, server=srv)
        if measured:
            rig.expect(res, status=0, err=[], out=src_lines(length, host=host) + [Meas()])
        else:
            # A bad length after the last request ends the run at once.
            rig.expect(res, status=1, out=[f"Ooops.  pack_len={min(length, 1300)}"],
                       err=[no_reply(host)])
            if res.elapsed > 0.9:
                fail(f"took {res.elapsed:.2f} s")
    with_server(rig, go, host)


def udp_counters():
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    return dict(zip(rows[0][1:], map(int, rows[1][1:])))


def vm_hwm_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def flood():
    # Thousands of replies a second, none of them an answer to the request
    # (wrong originate), from before until after the expiry: every one is
    # read and rejected, the socket never overflows, peak memory does not
    # grow, and the run still ends at its expiry two seconds after the
    # request.
    sent = []        # (time, count)
    hwm = []
    ends = []

    def script(srv, client):
        req = srv.expect_request(3, client)
        if req is None:
            return
        t0 = req.t
        junk = build_reply(req, org=(req.stamp[0], req.stamp[1] ^ 1))
        samples = [t0 + 0.3, t0 + 1.8]
        rate = 3000                          # datagrams a second, kept up under load
        done = 0
        for _ in range(4000):                # 3 s at most, in steps of about 1 ms
            now = time.monotonic()
            if now > t0 + 3.0 or not client.alive():
                break
            burst = min(50, int((now - t0) * rate) - done)
            for _ in range(burst):
                srv.sock.sendto(junk, req.addr)
            done += max(burst, 0)
            sent.append((now, max(burst, 0)))
            if samples and now >= samples[0]:
                samples.pop(0)
                hwm.append(vm_hwm_kb(client.pid))
            time.sleep(0.001)
        for _ in range(300):
            if not client.alive():
                break
            time.sleep(0.01)
        ends.append((t0, time.monotonic()))

    def go(srv):
        before = udp_counters()
        res = rig.run(["-c", "1", "-i", "2", "-h", HOST], script, server=srv)
        after = udp_counters()
        lines = res.out.splitlines()
        n = len(lines) // 3
        rig.expect(res, status=1, err=[NO_REPLY],
                   out=(src_lines() + [Rej("ORG!=sent")]) * n)
        t0, t_end = ends[0]
        total = sum(c for _, c in sent)
        early = sum(c for t, c in sent if t < t_end - 0.2)
        print(f"     flood: {total} datagrams in {sent[-1][0] - t0:.2f} s, {n} rejected,"
              f" run ended {t_end - t0:.3f} s after its request, VmHWM {hwm} kB")
        if total < 4000:
            fail(f"only {total} datagrams sent: no flood")
        if after["RcvbufErrors"] != before["RcvbufErrors"]:
            fail(f"{after['RcvbufErrors'] - before['RcvbufErrors']} datagrams dropped"
                 " at the socket: the loop fell behind")
        if n < early:
            fail(f"{n} rejections for {early} datagrams sent well before the end")
        if not 2.0 <= t_end - t0 < 2.6:
            fail(f"the run ended {t_end - t0:.3f} s after its request: the schedule slipped")
        if len(hwm) != 2 or None in hwm or hwm[1] > hwm[0] + 64:
            fail(f"peak memory grew during the flood: {hwm} kB")
    with_server(rig, go)


def unresolvable_name():
    # An empty label: the resolver refuses it without asking anyone.
    res = rig.run(["-c", "1", "-i", "1", "-h", "bad..name"])
    rig.expect(res, status=1, out=[], err=["bad..name: Unknown host"])


# A port already bound: (port typed, port as the message prints it).
BOUND = [(5555, 5555), (40000, -25536)]


def port_in_use(host, port, shown):
    # For an IPv6 server the port is taken for IPv6 only: the IPv4 socket
    # binds, the IPv6 socket that replaces it does not.
    if host == HOST:
        holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    else:
        holder = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        holder.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    try:
        holder.bind(("0.0.0.0" if host == HOST else "::", port))
        res = rig.run(["-c", "1", "-i", "1", "-p", str(port), "-h", host])
        rig.expect(res, status=1, out=[],
                   err=["bind: Address already in use", f"could not bind to udp port {shown}"])
    finally:
        holder.close()


def unreachable_address(address):
    # Only lo is up in the namespace: no route, so nothing is ever sent.
    res = rig.run(["-c", "1", "-i", "1", "-h", address])
    rig.expect(res, status=1, out=[], err=["connect: Network is unreachable"])


# Standard output that cannot be written: (args, standard input, stderr
# before the report, requests the run sends). Replay reads its lines from
# standard input and sends nothing.
FULL = [
    (["-c", "1", "-i", "1", "-h", HOST], None, [], 1),
    (["-d", "-c", "1", "-i", "1", "-h", HOST], None, ["Sending ..."], 1),
    (["-r"], b"46375 00000.138    1678.3     22.5    1916.0    264.9  -1245184\n", [], 0),
]


def stdout_full(args, stdin, err_head, requests):
    def go(srv):
        with open("/dev/full", "wb") as full:
            res = rig.run(args, server=srv, stdout=full, stdin=stdin)
        rig.expect(res, status=1, err=err_head + ["stdout: No space left on device"])
        if len(res.requests) != requests:
            fail("the run did not go on as usual")
    with_server(rig, go)


def stdout_closed_pipe(ignore_sigpipe):
    # A pipe nobody reads: SIGPIPE ends the process as for any Unix tool;
    # with SIGPIPE ignored the lost output is reported and the status is 1.
    def go(srv):
        r, w = os.pipe()
        os.close(r)
        pre = (lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN)) if ignore_sigpipe else None
        try:
            res = rig.run(["-c", "1", "-i", "1", "-h", HOST], server=srv, stdout=w,
                          preexec_fn=pre)
        finally:
            os.close(w)
        if ignore_sigpipe:
            rig.expect(res, status=1, err=["stdout: Broken pipe"])
        elif res.status != -signal.SIGPIPE:
            rig.expect(res, status=1, err=["stdout: Broken pipe"])
    with_server(rig, go)


def stderr_closed():
    # Started with standard error closed, the socket must not become
    # descriptor 2: the debug line "Sending ..." would then go to the server
    # as a datagram of its own (the fake server refuses any request that is
    # not the 48-byte one). No preload: its log would take descriptor 2.
    def go(srv):
        res = rig.run(["-d", "-c", "1", "-i", "2", "-h", HOST], server=srv, shim=False,
                      preexec_fn=lambda: os.close(2))
        rig.expect(res, status=0)
        if len(res.requests) != 1:
            fail(f"{len(res.requests)} requests")
    with_server(rig, go)


for host in (HOST, HOST6):
    rig.case(f"no server at {host}: refused, run ends", no_server, host)
rig.case("no server: refused, run goes on", no_server_goes_on)
rig.case("silent server, -c 1 -i 2", silent_server)
for interval in (0, -5):
    rig.case(f"silent server, -c 1 -i {interval}", no_wait, interval)
rig.case("reply 0.5 s late, -i 2", late_reply, 0.5, ["-c", "1", "-i", "2"], True)
rig.case("reply after the expiry, -i 1", late_reply, 1.3, ["-c", "1", "-i", "1"], False)
for host in (HOST, HOST6):
    for length, measured in LENGTHS:
        rig.case(f"datagram of {length} bytes from {host}", length_case, host, length, measured)
rig.case("flood of replies", flood)
rig.case("name that does not resolve", unresolvable_name)
for host in (HOST, HOST6):
    for port, shown in BOUND:
        rig.case(f"port {port} already bound, server {host}", port_in_use, host, port, shown)
for address in ("10.0.0.1", "2001:db8::1"):
    rig.case(f"unreachable server address {address}", unreachable_address, address)
for row in FULL:
    rig.case(f"stdout /dev/full {' '.join(row[0])}", stdout_full, *row)
rig.case("stdout a closed pipe", stdout_closed_pipe, False)
rig.case("standard error closed: nothing of it reaches the server", stderr_closed)
rig.case("stdout a closed pipe, SIGPIPE ignored", stdout_closed_pipe, True)
rig.finish()
