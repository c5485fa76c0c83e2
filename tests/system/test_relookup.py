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


def silent(host=NAME):
    """The warning of the third silent interval in a row."""
    return f"vorlok: {host}: no reply accepted for 3 intervals ({3 * INTERVAL} s)"


def back(intervals):
    """The word when a reply is accepted again."""
    return f"vorlok: {NAME}: a reply accepted again after {intervals} silent intervals"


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


def run_case(args, plan, timeout):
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


ADDRESS = {"A": A, "B": B, "C": C, "D": D}
GETHOST, GETADDR = "gethostbyname " + NAME, "getaddrinfo " + NAME


class Case:
    """One run. answers: how many of its first requests a server answers
    before it goes silent; a server not named answers all. moves: at the n-th request that server `key`
    gets, the hosts file gives the name at that address (None: no entry;
    always 4 intervals or more away from a lookup). stop: at the n-th request
    that server gets, unanswered, the run is stopped (SIGTERM); None: it
    ends by itself. late: when the last server gets its first request, A
    sends a late reply to its last one. Expected: the lines on standard error,
    the measurement lines by server, the requests each server got, and the
    program's lookups of the name (shim log)."""

    def __init__(self, args, answers, moves, stop, err, measured, requests, lookups,
                 late=False, timeout=30.0, ports=None):
        self.args, self.answers, self.moves, self.stop = args, answers, moves, stop
        self.err, self.measured, self.requests = err, measured, requests
        self.lookups, self.late, self.timeout, self.ports = lookups, late, timeout, ports


def run_table_case(case):
    def plan(n, key, req, client, servers):
        if (key, n) in case.moves:
            set_hosts(case.moves[(key, n)])
        if case.stop == (key, n):
            client.signal(signal.SIGTERM)
            return False
        if case.late and case.stop and key == case.stop[0] and n == 1:
            servers["A"].reply(servers["A"].requests[-1])   # dropped as a stranger's
        return n <= case.answers.get(key, n)

    set_hosts(A)
    res, got = run_case(case.args, plan, case.timeout)
    out = []
    for key, k in case.measured:
        out += (src_lines(host=ADDRESS[key]) + [Meas()]) * k
    rig.expect(res, status=-signal.SIGTERM if case.stop else 0, err=case.err, out=out)
    if counts(got) != case.requests:
        fail(f"requests {counts(got)}, expected {case.requests}")
    order = [key for key, _ in case.measured]
    times = [got[key][0].t for key in order]
    if times != sorted(times):
        fail(f"the servers were not asked in the order {order}")
    name = case.args[-1]
    asked = [line for line in res.log if line.endswith(" " + name)]
    if asked != case.lookups:
        fail(f"lookups of {name}: {asked}, expected {case.lookups}")
    if case.ports is not None:
        ports = {r.addr[1] for reqs in got.values() for r in reqs}
        if ports != case.ports:
            fail(f"requests came from the ports {ports}, not {case.ports}")
    if len(order) > 1:
        # The figure: from the first unanswered request of the server left
        # to the first request at the server that answered at last.
        old, new = got[order[-2]], got[order[-1]]
        silent = old[case.answers.get(order[-2], 0)]
        gap = new[0].t - silent.t
        print(f"     first unanswered request to the first at the new address: {gap:.2f} s, "
              f"{gap / REAL_INTERVAL:.2f} intervals of {REAL_INTERVAL:.2f} s")


def counts(got):
    return {key: len(reqs) for key, reqs in got.items() if reqs}


RUN = ["-i", str(INTERVAL), "-h", NAME]
CASES = [
    # A answers 3, then nothing; once it is silent the name moves to B.
    # Requests 4 to 11 go unanswered: 8 intervals; the 12th goes to B. In
    # live mode, as in the service (the discipline decides from the 16th
    # reply on, so it prints nothing here).
    ("live mode: the name moves to another address after 8 silent intervals",
     Case(["-l"] + RUN, {"A": 3}, {("A", 4): B}, ("B", 4), [silent(), moved(A, B, 8), back(8)],
          [("A", 3), ("B", 3)],
          {"A": 11, "B": 4}, [GETHOST] * 2, late=True)),
    # The name moves to C, which does not answer either: C's 8 silent
    # intervals bring a lookup that gives C again, then 16 more pass before
    # the next (no tight loop), which gives B: 24 requests at C.
    ("the name moves to an address that does not answer either",
     Case(RUN, {"A": 2, "C": 0}, {("A", 3): C, ("C", 13): B}, ("B", 3),
          [silent(), moved(A, C, 8), moved(C, B, 24), back(32)],
          [("A", 2), ("B", 2)], {"A": 10, "C": 24, "B": 3}, [GETHOST] * 4, timeout=40.0)),
    # The name is gone for the lookup at 8 (IPv4, then IPv6, as at the
    # start), and back, at B, for the one at 24.
    ("a lookup that fails, and later works",
     Case(RUN, {"A": 2}, {("A", 3): None, ("A", 14): B}, ("B", 3),
          [silent(), f"vorlok: {NAME}: looking it up again failed: Unknown host "
           f"(no reply from {A} for 8 intervals; next try after 16 more)", moved(A, B, 24),
           back(24)],
          [("A", 2), ("B", 2)], {"A": 26, "B": 3}, [GETHOST, GETHOST, GETADDR, GETHOST])),
    # The name loses its IPv4 address for an IPv6 one: a new socket, bound
    # to the same local port.
    ("the name moves to an IPv6 address, -p kept",
     Case(["-p", "12345"] + RUN, {"A": 2}, {("A", 3): D}, ("D", 3), [silent(), moved(A, D, 8), back(8)],
          [("A", 2), ("D", 2)], {"A": 10, "D": 3}, [GETHOST, GETHOST, GETADDR],
          ports={12345})),
    # 18 silent intervals at an address: never a lookup, though the name moves.
    ("a literal address is never looked up",
     Case(["-i", str(INTERVAL), "-h", A], {"A": 2}, {("A", 4): B}, ("A", 20), [silent(A)], [("A", 2)],
          {"A": 20}, [])),
    # -c 14: 12 silent intervals, and the run ends as it always did.
    ("a run with -c never looks the name up again",
     Case(["-c", "14"] + RUN, {"A": 2}, {("A", 4): B}, None, [silent()], [("A", 2)], {"A": 14},
          [GETHOST])),
]

for title, case in CASES:
    rig.case(title, run_table_case, case)
rig.finish()
