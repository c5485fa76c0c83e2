# SPDX-License-Identifier: BSD-2-Clause
"""Reply evaluation through the fake server: each sanity check and its
order, the bounds that pass, -t, clock setting with -s (through the shim, up
to the end of the NTP era, before the discipline's turn, and refused by a
kernel although the capability is held), -g and -c ending the run, a failing
frequency read, and a silent server."""

import signal
import time

from vlk_rig import (HOST, NO_REPLY, Meas, Re, Rej, Rig, add_seconds, config_dump, debug_lines,
                     fail, src_lines, with_server)

rig = Rig()


def wrong_fraction(req):
    return (req.stamp[0], req.stamp[1] ^ 1)


def fields_for(req, fields):
    f = dict(fields)
    if f.get("org") == "wrong":
        f["org"] = wrong_fraction(req)
    return f


# A bad reply, then a good one: the bad one is rejected with the reason of
# the first failing check (each row also breaks the check after it, so the
# order shows) and the run goes on to measure the good one.
REJECTS = [
    (dict(li=3, vn=2, mode=3), "LI==3"),
    (dict(vn=2, mode=3), "VN<3"),
    (dict(vn=0), "VN<3"),
    (dict(mode=3, org="wrong"), "MODE!=3"),
    (dict(mode=5), "MODE!=3"),
    (dict(org="wrong", xmt=(0, 0)), "ORG!=sent"),                # same seconds, other fraction
    (dict(xmt=(0, 0), delay=65537), "XMT==0"),
    (dict(delay=65537, disp=65537), "abs(DELAY)>65536"),
    (dict(delay=-65537), "abs(DELAY)>65536"),
    (dict(disp=65537, stratum=0), "abs(DISP)>65536"),
    (dict(disp=-65537), "abs(DISP)>65536"),
    (dict(stratum=0), "STRATUM==0"),
]


def reject_case(fields, reason):
    def script(srv, client):
        req = srv.expect_request(3, client)
        if req is not None:
            srv.reply(req, **fields_for(req, fields))
            srv.reply(req)

    def go(srv):
        res = rig.run(["-c", "1", "-i", "1", "-h", HOST], script, server=srv)
        rig.expect(res, status=0, err=[], log=[],
                   out=src_lines() + [Rej(reason)] + src_lines() + [Meas()])
    with_server(rig, go)


def disp_text(raw):
    return float("%.1f" % (raw * 15.2587890625))


# Replies that pass every check: the bounds are inclusive.
PASSES = [
    (dict(delay=65536, disp=65536), disp_text(65536)),
    (dict(delay=-65536, disp=-65536), disp_text(-65536)),
    (dict(vn=4, stratum=255, li=2), disp_text(0x80)),
    (dict(xmt=(0, 1)), disp_text(0x80)),                     # only (0, 0) is no transmit stamp
]


def pass_case(fields, disp):
    def script(srv, client):
        req = srv.expect_request(3, client)
        if req is not None:
            srv.reply(req, **fields)

    def go(srv):
        res = rig.run(["-c", "1", "-i", "1", "-h", HOST], script, server=srv)
        rig.expect(res, status=0, err=[], out=src_lines() + [Meas(disp=disp)])
    with_server(rig, go)


def checks_off():
    # -t: everything that reaches evaluation is measured.
    def script(srv, client):
        req = srv.expect_request(3, client)
        if req is not None:
            srv.reply(req, li=3, vn=1, mode=3, stratum=0, org=wrong_fraction(req),
                      xmt=(0, 0), delay=70000, disp=-70000)

    def go(srv):
        res = rig.run(["-t", "-c", "1", "-i", "1", "-h", HOST], script, server=srv)
        rig.expect(res, status=0, err=[], out=src_lines() + [Meas(disp=disp_text(-70000))])
    with_server(rig, go)


# Transmit stamps and the time the clock is set to, as the shim records it:
# the NTP seconds less 2208988800 modulo 2^32, unsigned (the era is not
# known), and whole microseconds as nanoseconds.
SET_CLOCK = [
    ((3913056000, 2147483648), "settime 1704067200 500000000"),   # 2024-01-01 00:00:00.5
    # One second before 1970 in era 0: the seconds are taken unsigned, so
    # 4294967295, 2106-02-07 06:28:15; never -1.
    ((2208988799, 0), "settime 4294967295 0"),
    # The last second of era 0, 2036-02-07 06:28:15, and the largest fraction.
    ((4294967295, 4294967295), "settime 2085978495 999999000"),
]


def set_clock_through_shim(stamp, log):
    # -s alone: one probe; the rejected reply sets nothing, the good one sets
    # the clock to its transmit stamp, whole microseconds.
    def script(srv, client):
        req = srv.expect_request(3, client)
        if req is not None:
            srv.reply(req, li=3, rec=(3913050000, 0), xmt=(3913050000, 0))
            srv.reply(req, rec=stamp, xmt=stamp)

    def go(srv):
        res = rig.run(["-s", "-h", HOST], script, server=srv)
        rig.expect(res, status=0, err=[], log=[log],
                   out=src_lines() + [Rej("LI==3")] + src_lines() + [Meas(stall=0.0)])
    with_server(rig, go)


# With -d the time set is printed, nanoseconds in nine digits (a fraction
# of 4294 is one microsecond), after the reply's dump and before the
# measurement line; with -l the discipline's turn (its "xontemplate" line)
# comes after the clock setting. (args, the dump's values, lines after the
# "set time to" line and before the measurement line.)
SET_CLOCK_DEBUG = [
    (["-d", "-s"], dict(count=1, interval=600, set_clock=1), []),
    (["-d", "-s", "-l", "-c", "1", "-i", "1"], dict(count=1, interval=1, live=1, set_clock=1),
     [Re(r"xontemplate \d+ -?\d+\.\d \d+\.\d 0")]),
]


def set_clock_debug_line(args, values, hook):
    def script(srv, client):
        req = srv.expect_request(3, client)
        if req is not None:
            srv.reply(req, rec=(3913142399, 0), xmt=(3913142399, 4294))

    def go(srv):
        res = rig.run(args + ["-h", HOST], script, server=srv)
        rig.expect(res, status=0, err=["Sending ..."], log=["settime 1704153599 1000"],
                   out=config_dump(**values) + ["Listening..."] + src_lines()
                   + debug_lines(srv.sent[0][1]) + ["set time to 1704153599.000001000"] + hook
                   + [Meas()])
    with_server(rig, go)


def set_clock_refused_by_kernel():
    # A kernel that refuses although the process holds CAP_SYS_TIME (the
    # shim reports it held, then refuses): the reply that would set the
    # clock ends the run, before its measurement line.
    def go(srv):
        res = rig.run(["-s", "-h", HOST], server=srv, env={"VLK_SHIM_WRITE_FAIL": "1"})
        rig.expect(res, status=1, out=src_lines(), err=["clock_settime: Operation not permitted"],
                   log=[])
        if len(res.requests) != 1:
            fail(f"{len(res.requests)} requests, expected 1")
    with_server(rig, go)


def goodness_ends_run():
    # No count, the default interval: the first reply with a slop below
    # goodness ends the run.
    def go(srv):
        res = rig.run(["-g", "1000000", "-h", HOST], server=srv)
        rig.expect(res, status=0, err=[], out=src_lines() + [Meas()])
        if len(res.requests) != 1:
            fail(f"{len(res.requests)} requests")
    with_server(rig, go)


def goodness_not_met():
    # A measured reply whose slop is not below goodness does not end the
    # run (the server held it -5 s, so the slop is about 5 s): the client is
    # still waiting a second later and is stopped by the test.
    def script(srv, client):
        req = srv.expect_request(3, client)
        if req is None:
            return
        rec = add_seconds(req.stamp, 0.0001)
        srv.reply(req, rec=rec, xmt=add_seconds(rec, -5))
        time.sleep(1.0)
        still = client.alive()
        client.signal(signal.SIGTERM)
        if not still:
            fail("the run ended on a reply that was not good enough")

    def go(srv):
        res = rig.run(["-g", "1000", "-h", HOST], script, server=srv)
        rig.expect(res, status=-signal.SIGTERM, err=[],
                   out=src_lines() + [Meas(check=lambda v: None if v["stall"] < -4.9e6
                                           else "stall")])
    with_server(rig, go)


def negative_count():
    # A negative count ends the run at the first expiry, before any request.
    def go(srv):
        res = rig.run(["-c", "-1", "-h", HOST], server=srv)
        rig.expect(res, status=1, out=[], err=[NO_REPLY])
        if res.requests:
            fail("a request was sent")
    with_server(rig, go)


def silent_server():
    # -c 1 -i 1 and no answer: the run ends at the expiry, one second after
    # the request, and says that it measured nothing.
    def script(srv, client):
        srv.expect_request(3, client)

    def go(srv):
        res = rig.run(["-c", "1", "-i", "1", "-h", HOST], script, server=srv)
        rig.expect(res, status=1, out=[], err=[NO_REPLY])
        if len(res.requests) != 1 or not 1.0 <= res.elapsed < 1.8:
            fail(f"{len(res.requests)} requests, {res.elapsed:.2f} s")
    with_server(rig, go)


def rejected_only():
    # A dropped reply does not end the run although the count is reached:
    # it ends at the expiry.
    def script(srv, client):
        req = srv.expect_request(3, client)
        if req is not None:
            srv.reply(req, stratum=0)

    def go(srv):
        res = rig.run(["-c", "1", "-i", "1", "-h", HOST], script, server=srv)
        rig.expect(res, status=1, out=src_lines() + [Rej("STRATUM==0")], err=[NO_REPLY])
        if res.elapsed < 1.0:
            fail(f"ended after {res.elapsed:.2f} s, before the expiry")
    with_server(rig, go)


# A failing frequency read ends the process whatever the reply holds.
READ_FAILS = [dict(), dict(li=3, mode=3, stratum=0)]


def read_fails(fields):
    def script(srv, client):
        req = srv.expect_request(3, client)
        if req is not None:
            srv.reply(req, **fields)

    def go(srv):
        res = rig.run(["-c", "1", "-i", "1", "-h", HOST], script, server=srv,
                      env={"VLK_SHIM_READ_FAIL": "1"})
        rig.expect(res, status=1, out=src_lines(), err=["adjtimex: Operation not permitted"],
                   log=[])
    with_server(rig, go)


for i, (f, why) in enumerate(REJECTS):
    rig.case(f"reject[{i}] {why} {f}", reject_case, f, why)
for i, (f, d) in enumerate(PASSES):
    rig.case(f"pass[{i}] {f}", pass_case, f, d)
rig.case("-t measures anything", checks_off)
for stamp, log in SET_CLOCK:
    rig.case(f"-s through the shim, transmit {stamp}", set_clock_through_shim, stamp, log)
for a, v, hook in SET_CLOCK_DEBUG:
    rig.case(f"{' '.join(a)}: the set time line", set_clock_debug_line, a, v, hook)
rig.case("-s refused by the kernel with the capability held", set_clock_refused_by_kernel)
rig.case("-g ends the run", goodness_ends_run)
rig.case("-g not met goes on", goodness_not_met)
rig.case("-c -1 ends before any request", negative_count)
rig.case("silent server, -c 1 -i 1", silent_server)
rig.case("only a rejected reply, -c 1 -i 1", rejected_only)
for i, f in enumerate(READ_FAILS):
    rig.case(f"failing frequency read[{i}] {f}", read_fails, f)
rig.finish()
