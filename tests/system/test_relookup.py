# SPDX-License-Identifier: BSD-2-Clause
"""A server name that moves while a run goes on: the built binary in a
network and mount namespace of the test's own, whose /etc/hosts is a file of
the test's, rewritten during the run, and fake servers at several loopback
addresses. The first server answers and then goes silent; the name is moved;
vorlok must look it up again after 8 silent intervals, go over to the new
address, say so once, and measure the new server's replies. Also: a name
moved to an address that does not answer either (the next lookup comes 16
intervals later, not in a tight loop), a lookup that fails for a while, a
move to another address family with a fixed local port, a literal address
and a run with -c (neither ever looks anything up).

The clock shim's wait scale makes the program's 15 s intervals pass in
0.3 s of real time (its measurements stay on the real clock), and its
lookup log shows every name lookup the program makes."""

import os
import select
import signal
import time

from vlk_rig import HOST, Meas, Rig, add_address, bind_file, fail, src_lines

rig = Rig(mounts=True)

NAME = "pool.vorlok.test"
A, B, C = HOST, "127.0.0.2", "127.0.0.3"     # all of 127/8 is the loopback's
D = "fd00::123"                               # IPv6 only
add_address(D)
SCALE = 50                                    # VLK_SHIM_WAIT_SCALE
INTERVAL = 15                                 # -i, seconds of the program's time
REAL_INTERVAL = INTERVAL / SCALE

HOSTS = os.path.join(rig.tmp, "hosts")
NSSWITCH = os.path.join(rig.tmp, "nsswitch.conf")


def set_hosts(address):
    """/etc/hosts of this namespace: the name at address, or no entry at all.
    Rewritten in place (the bind mount shows the file's inode), and only
    while the program is not looking: at least 4 intervals from any of its
    lookups."""
    text = "127.0.0.1 localhost\n" + (f"{address} {NAME}\n" if address else "")
    fd = os.open(HOSTS, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        os.write(fd, text.encode())
    finally:
        os.close(fd)


set_hosts(A)
with open(NSSWITCH, "w") as f:
    f.write("hosts: files\n")
os.chmod(NSSWITCH, 0o644)
bind_file(HOSTS, "/etc/hosts")
bind_file(NSSWITCH, "/etc/nsswitch.conf")

ENV = {"VLK_SHIM_WAIT_SCALE": str(SCALE), "VLK_SHIM_LOOKUP_LOG": "1"}


def moved(old, new, silent):
    return f"vorlok: {NAME} moved from {old} to {new} (no reply for {silent} intervals)"


def drive(client, servers, on_request):
    """Plays all the servers until the client exits (bounded by its time
    limit): on_request(key, request) gives whether the server answers."""
    socks = {srv.sock: key for key, srv in servers.items()}
    for _ in range(int(client.timeout / 0.02) + 100):
        if not client.alive() or client.left() <= 0:
            return
        ready, _, _ = select.select(list(socks), [], [], 0.02)
        for sock in ready:
            key = socks[sock]
            req = servers[key].expect_request(0.02)
            if req is not None and on_request(key, req):
                servers[key].reply(req)


def run_case(args, plan, timeout=30.0):
    """Runs vorlok with args against fake servers at A, B, C and D; plan(n,
    key, request, client, servers) decides each answer, n counting that
    server's requests from 1. Gives the result and the servers' requests."""
    servers = {}
    try:
        for key, host in (("A", A), ("B", B), ("C", C), ("D", D)):
            servers[key] = rig.server((host, 123))

        def script(_, client):
            drive(client, servers,
                  lambda key, req: plan(len(servers[key].requests), key, req, client, servers))

        res = rig.run(args, script, server=None, env=ENV, timeout=timeout)
        got = {key: list(srv.requests) for key, srv in servers.items()}
        for key, srv in servers.items():
            if srv.problems:
                fail(f"malformed requests at {key}: {srv.problems}")
        return res, got
    finally:
        for srv in servers.values():
            srv.close()


def counts(got):
    return {key: len(reqs) for key, reqs in got.items() if reqs}


def lookups(res, name=NAME):
    return [line for line in res.log if line.endswith(" " + name)]


def report_switch(old, new):
    """The measured time from the first unanswered request to the first
    request at the new address, in the program's intervals (a figure)."""
    gap = new.t - old.t
    print(f"     first silent request to the first at the new address: {gap:.2f} s, "
          f"{gap / REAL_INTERVAL:.2f} intervals of {REAL_INTERVAL:.2f} s")


def name_moves():
    # A answers 3, then nothing; once A is silent the name moves to B.
    def plan(n, key, req, client, servers):
        if key == "A":
            if n == 4:
                set_hosts(B)
            return n <= 3
        if key == "B" and n == 1:
            # A late reply from the old server: dropped like any stranger's.
            servers["A"].reply(servers["A"].requests[-1])
        if key == "B" and n == 4:
            client.signal(signal.SIGTERM)
            return False
        return key == "B"

    set_hosts(A)
    res, got = run_case(["-i", str(INTERVAL), "-h", NAME], plan)
    rig.expect(res, status=-signal.SIGTERM, err=[moved(A, B, 8)],
               out=(src_lines(host=A) + [Meas()]) * 3 + (src_lines(host=B) + [Meas()]) * 3)
    # Requests 4 to 11 were not answered: 8 intervals; the 12th went to B.
    if counts(got) != {"A": 11, "B": 4}:
        fail(f"requests {counts(got)}, expected 11 at {A} and then 4 at {B}")
    if got["B"][0].t < got["A"][-1].t:
        fail("a request reached B before A's last")
    if len(lookups(res)) != 2:
        fail(f"lookups: {res.log}; expected one at the start and one after the silence")
    report_switch(got["A"][3], got["B"][0])


def moved_to_a_silent_address():
    # A answers 2; the name moves to C, which never answers; then to B.
    def plan(n, key, req, client, servers):
        if key == "A":
            if n == 3:
                set_hosts(C)
            return n <= 2
        if key == "C":
            if n == 13:
                set_hosts(B)   # after C's first lookup (at its 8th silent interval)
            return False
        if n == 3:
            client.signal(signal.SIGTERM)
            return False
        return True

    set_hosts(A)
    res, got = run_case(["-i", str(INTERVAL), "-h", NAME], plan, timeout=40.0)
    rig.expect(res, status=-signal.SIGTERM, err=[moved(A, C, 8), moved(C, B, 24)],
               out=(src_lines(host=A) + [Meas()]) * 2 + (src_lines(host=B) + [Meas()]) * 2)
    # C: 8 silent intervals, a lookup that gives C again, then 16 more
    # before the next lookup (no tight loop): 24 requests in all.
    if counts(got) != {"A": 10, "C": 24, "B": 3}:
        fail(f"requests {counts(got)}, expected 10 at {A}, 24 at {C}, then 3 at {B}")
    if len(lookups(res)) != 4:
        fail(f"lookups: {res.log}; expected the start's and three more")
    report_switch(got["C"][0], got["B"][0])


def lookup_fails_for_a_while():
    # A answers 2; then the name is gone from the hosts file, and later at B.
    def plan(n, key, req, client, servers):
        if key == "A":
            if n == 3:
                set_hosts(None)
            elif n == 14:
                set_hosts(B)   # after the failed lookup at the 8th silent interval
            return n <= 2
        if n == 3:
            client.signal(signal.SIGTERM)
            return False
        return True

    set_hosts(A)
    res, got = run_case(["-i", str(INTERVAL), "-h", NAME], plan)
    rig.expect(res, status=-signal.SIGTERM,
               err=[f"vorlok: {NAME}: looking it up again failed: Unknown host "
                    f"(no reply from {A} for 8 intervals; next try after 16 more)",
                    moved(A, B, 24)],
               out=(src_lines(host=A) + [Meas()]) * 2 + (src_lines(host=B) + [Meas()]) * 2)
    if counts(got) != {"A": 26, "B": 3}:
        fail(f"requests {counts(got)}, expected 26 at {A}, then 3 at {B}")
    # Each lookup asks for IPv4, then, finding nothing, for IPv6: the start's
    # rules; the one that failed asked both.
    want = (["gethostbyname " + NAME] + ["gethostbyname " + NAME, "getaddrinfo " + NAME]
            + ["gethostbyname " + NAME])
    if lookups(res) != want:
        fail(f"lookups: {res.log}, expected {want}")


def moves_to_ipv6():
    # The name loses its IPv4 address for an IPv6 one: a new socket, on the
    # same local port.
    def plan(n, key, req, client, servers):
        if key == "A":
            if n == 3:
                set_hosts(D)
            return n <= 2
        if n == 3:
            client.signal(signal.SIGTERM)
            return False
        return True

    set_hosts(A)
    res, got = run_case(["-p", "12345", "-i", str(INTERVAL), "-h", NAME], plan)
    rig.expect(res, status=-signal.SIGTERM, err=[moved(A, D, 8)],
               out=(src_lines(host=A) + [Meas()]) * 2 + (src_lines(host=D) + [Meas()]) * 2)
    if counts(got) != {"A": 10, "D": 3}:
        fail(f"requests {counts(got)}, expected 10 at {A}, then 3 at {D}")
    ports = {r.addr[1] for reqs in got.values() for r in reqs}
    if ports != {12345}:
        fail(f"requests came from the ports {ports}, not 12345 alone")


def never_looked_up(args, want_status, want_lookups, want_out):
    def plan(n, key, req, client, servers):
        if key == "A" and n == 4:
            set_hosts(B)
        if n == 20:
            client.signal(signal.SIGTERM)
            return False
        return n <= 2

    set_hosts(A)
    res, got = run_case(args, plan)
    rig.expect(res, status=want_status, err=[], out=want_out)
    if set(counts(got)) != {"A"}:
        fail(f"requests {counts(got)}: all must go to {A}")
    if len(lookups(res, args[-1])) != want_lookups:
        fail(f"lookups: {res.log}; expected {want_lookups}")


def a_literal_address():
    # 18 silent intervals at an address: never a lookup.
    never_looked_up(["-i", str(INTERVAL), "-h", A], -signal.SIGTERM, 0,
                    (src_lines(host=A) + [Meas()]) * 2)


def a_count():
    # -c 14: a name, 12 silent intervals, and the run ends as it always did.
    never_looked_up(["-c", "14", "-i", str(INTERVAL), "-h", NAME], 0, 1,
                    (src_lines(host=A) + [Meas()]) * 2)


rig.case("the name moves to another address after 8 silent intervals", name_moves)
rig.case("the name moves to an address that does not answer either", moved_to_a_silent_address)
rig.case("a lookup that fails, and later works", lookup_fails_for_a_while)
rig.case("the name moves to an IPv6 address, -p kept", moves_to_ipv6)
rig.case("a literal address is never looked up", a_literal_address)
rig.case("a run with -c is never looked up again", a_count)
rig.finish()
