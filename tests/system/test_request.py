# SPDX-License-Identifier: BSD-2-Clause
"""The request's transmit field through the binary: with the checks on a
random nonce that the reply must echo, while the exchange is timed from the
departure time that the program keeps to itself; with -t the departure time,
as the server sees it. The shim fixes the clock reading (the departure) and
the kernel's arrival stamp, so that every measurement line is worked out by
hand from the server's stamps."""

from vlk_rig import (HOST, NTP_EPOCH, Meas, Rig, debug_lines, fail, is_now, src_lines,
                     with_server)

rig = Rig()

UNIX_DEPARTURE = 1704067200                      # 2024-01-01 00:00:00 UTC
DEPARTURE = (UNIX_DEPARTURE + NTP_EPOCH, 0)      # 3913056000.0: every clock reading
ARRIVAL = (DEPARTURE[0] + 1, 0)                  # every arrival stamp: one second later
FIXED = {"VLK_SHIM_REALTIME": f"{UNIX_DEPARTURE}.000000",
         "VLK_SHIM_STAMP_AT": f"{UNIX_DEPARTURE + 1}.000000"}
QUARTER, HALF = 2**30, 2**31


def at(seconds, fraction=0):
    """DEPARTURE plus whole seconds (negative too) and a fraction."""
    return ((DEPARTURE[0] + seconds) % 2**32, fraction)


# Server stamps and the line they give, by hand: elapsed = arrival -
# departure = 1000000.0; stall = transmit - receive; skew = ((receive -
# departure) - (arrival - transmit)) / 2. Timed from the nonce instead,
# elapsed and skew would be decades.
TIMED = [
    ("on time", at(0, QUARTER), at(0, HALF),
     "45290 00001.000  1000000.0 250000.0  -125000.0      0.0         0"),
    ("10 s ahead", at(10, QUARTER), at(10, HALF),
     "45290 00001.000  1000000.0 250000.0  9875000.0      0.0         0"),
    ("1000 s behind", at(-1000, QUARTER), at(-1000, HALF),
     "45290 00001.000  1000000.0 250000.0  -1000125000.0      0.0         0"),
]


def check_nonce(req):
    if req.stamp == DEPARTURE or req.stamp == (0, 0):
        fail(f"the transmit field {req.stamp} is the departure time or zero")


def timed_case(rec, xmt, line):
    def script(srv, client):
        req = srv.expect_request(3, client)
        if req is not None:
            srv.reply(req, rec=rec, xmt=xmt, disp=0)

    def go(srv):
        res = rig.run(["-c", "1", "-i", "1", "-h", HOST], script, server=srv, env=FIXED)
        rig.expect(res, status=0, err=[], log=[], out=src_lines() + [line])
        check_nonce(res.requests[0])
    with_server(rig, go)


# Replies that do not echo the nonce, each followed by one that does.
STALE = "45290 00001.000  rejected packet: ORG!=sent"
NOT_OURS = [("the departure time", DEPARTURE), ("zero", (0, 0))]


def not_ours_case(org):
    def script(srv, client):
        req = srv.expect_request(3, client)
        if req is not None:
            srv.reply(req, org=org)
            srv.reply(req, rec=at(0, QUARTER), xmt=at(0, HALF), disp=0)

    def go(srv):
        res = rig.run(["-c", "1", "-i", "1", "-h", HOST], script, server=srv, env=FIXED)
        rig.expect(res, status=0, err=[], out=src_lines() + [STALE] + src_lines()
                   + [TIMED[0][3]])
    with_server(rig, go)


def earlier_nonce():
    # -c 2: the first request is answered only after the second went out
    # (15 s later: -i 1 is raised to the shortest interval of more than one
    # probe). The answer
    # echoing the first nonce is stale; the second nonce's is measured.
    def script(srv, client):
        first = srv.expect_request(3, client)
        second = srv.expect_request(20, client) if first is not None else None
        if second is not None:
            srv.reply(second, org=first.stamp)
            srv.reply(second, rec=at(0, QUARTER), xmt=at(0, HALF), disp=0)

    def go(srv):
        res = rig.run(["-c", "2", "-i", "1", "-h", HOST], script, server=srv, env=FIXED,
                      timeout=25)
        rig.expect(res, status=0, err=[], out=src_lines() + [STALE] + src_lines()
                   + [TIMED[0][3]])
        if len(res.requests) != 2:
            fail(f"{len(res.requests)} requests")
        for req in res.requests:
            check_nonce(req)
        if res.requests[0].stamp == res.requests[1].stamp:
            fail("two requests carried the same transmit field")
    with_server(rig, go)


def unchecked():
    # -t: the transmit field is the departure time, nothing is drawn, and
    # each reply is timed from its originate as echoed: the exact departure,
    # then one 0.125 s later.
    def script(srv, client):
        req = srv.expect_request(3, client)
        if req is not None:
            srv.reply(req, rec=at(0, QUARTER), xmt=at(0, HALF), disp=0)
            srv.reply(req, org=at(0, QUARTER // 2), rec=at(0, QUARTER), xmt=at(0, HALF), disp=0)

    def go(srv):
        env = dict(FIXED, VLK_SHIM_RANDOM_LOG="1")
        res = rig.run(["-t", "-l", "-c", "1", "-i", "1", "-h", HOST], script, server=srv,
                      env=env)
        rig.expect(res, status=0, err=[], log=[],
                   out=src_lines() + [TIMED[0][3]] + src_lines()
                   + ["45290 00001.000  875000.0 250000.0  -187500.0      0.0         0"])
        if res.requests[0].stamp != DEPARTURE:
            fail(f"-t: the transmit field {res.requests[0].stamp} is not the departure time")
    with_server(rig, go)


def unchecked_real_clock():
    # -t with the real clock: the transmit field is now.
    def go(srv):
        res = rig.run(["-t", "-c", "1", "-i", "1", "-h", HOST], server=srv)
        rig.expect(res, status=0, err=[], out=src_lines() + [Meas()])
        if not is_now(res.requests[0].stamp):
            fail(f"-t: the transmit field {res.requests[0].stamp} is not now")
    with_server(rig, go)


def debug_dump():
    # -d: "(sent)" is the departure, "Originate" the nonce as echoed, and
    # the summary is timed from the departure. One draw, for the request.
    replies = []

    def script(srv, client):
        req = srv.expect_request(3, client)
        if req is not None:
            replies.append(srv.reply(req, rec=at(0, QUARTER), xmt=at(0, HALF), disp=0))

    def go(srv):
        res = rig.run(["-d", "-c", "1", "-i", "1", "-h", HOST], script, server=srv,
                      env=dict(FIXED, VLK_SHIM_RANDOM_LOG="1"))
        dump = debug_lines(replies[0], sent=DEPARTURE)   # Originate: what the request carried
        dump[7] = "Our recv  3913056001.000000"
        dump[8] = "Total elapsed: 1000000.00"
        dump[10] = "Slop:          750000.00"
        dump[11] = "Skew:          -125000.00"
        lines = res.out.splitlines()
        config = lines[:lines.index("Listening...") + 1] if "Listening..." in lines else []
        rig.expect(res, status=0, err=["Sending ..."], log=["getrandom 8"],
                   out=config + src_lines() + dump + [TIMED[0][3]])
        check_nonce(res.requests[0])
    with_server(rig, go)


# The random source fails: the run ends before the request goes out, with
# the report and status 1. (args, the last line on stdout, stderr)
FAILS = [(["-c", "1", "-i", "1"], None, ["getrandom: Function not implemented"]),
         (["-d", "-c", "1", "-i", "1"], "Listening...",
          ["Sending ...", "getrandom: Function not implemented"])]


def random_fails(args, last, err):
    def script(srv, client):
        srv.expect_request(1.5, client)

    def go(srv):
        res = rig.run(args + ["-h", HOST], script, server=srv,
                      env={"VLK_SHIM_RANDOM_FAIL": "38"})   # ENOSYS
        rig.expect(res, status=1, err=err)
        lines = res.out.splitlines()
        if (lines[-1] if lines else None) != last or res.requests:
            fail(f"{len(res.requests)} requests; stdout {res.out!r}")
    with_server(rig, go)


for name, rec, xmt, line in TIMED:
    rig.case(f"nonce echoed, server {name}: timed from the departure", timed_case, rec, xmt, line)
for name, org in NOT_OURS:
    rig.case(f"originate is {name}: ORG!=sent", not_ours_case, org)
rig.case("-t: the departure on the wire, timed from the originate", unchecked)
rig.case("-t with the real clock: the transmit field is now", unchecked_real_clock)
rig.case("-d: (sent) the departure, Originate the nonce", debug_dump)
for args, out, err in FAILS:
    rig.case(f"random source fails, {' '.join(args)}", random_fails, args, out, err)
rig.case("an earlier request's nonce: ORG!=sent (15 s)", earlier_nonce)
rig.finish()
