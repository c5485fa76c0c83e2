# SPDX-License-Identifier: BSD-2-Clause
"""Live mode (-l) through the built binary. One request (-c 1) is answered by
a burst of replies with the checks off (-t), so that every reply is a sample.
The shim shifts the k-th arrival stamp by k * STEP seconds, so the burst looks
to the program like a series of replies STEP seconds apart, and the fake
server plays a peer whose offset against the program's clock drifts at a rate
that the kernel frequency in effect sets: after each reply it reads back what
the program wrote (the shim's log) and goes on from there.

Checked exactly: every measurement line, every "# box" line against the
frequency the shim recorded right after it (clamped to 250 ppm, nothing
written when that is the frequency read), the freq column one write late;
after every box line the kernel's NTP state written (STA_UNSYNC cleared,
the maximum error the band's furthest edge plus half the root delay and the
root dispersion, the estimated error the band's half-width), and none after
"# inconsistent";
with -d the discipline's lines in their order and no write at all; a
kernel that refuses the first write although the process holds CAP_SYS_TIME
(the shim reports it held and refuses); and, once and on standard error, the
note of an error bar below -q. The plot tool reads the same output as a live
log, its one-line lag included."""

import csv
import io
import math
import os
import random
import re
import struct
import subprocess
import time

from vlk_rig import (HOST, MEAS_RX, NTP_EPOCH, CaseFailed, Re, Rig, build_reply, config_dump,
                     debug_lines, fail, ntp_of_unix_ns, src_lines, stamp_diff_us,
                     usec_to_frac, wait_measured, with_server)

rig = Rig()

STEP = 64                  # seconds between samples, as the program sees them
RING = 16                  # samples held before the first decision
OUT_NS = 80000             # outbound delay that the stamps claim
STALL_NS = 25000           # the server's hold time
DISP_RAW = 66              # root dispersion, 16.16 seconds: 1007.1 us
DELAY_RAW = 0x40           # root delay (build_reply's), 16.16 seconds: 976.6 us
NOISE_US = 3.0             # offset noise, uniform, either way
FREQ_LIMIT = 16384000      # 250 ppm in kernel units
PLOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "vorlok-plot")
NUM = r"(-?(?:\d+\.\d+|inf|nan))"
BOX_RX = re.compile(r"# box \[\( " + NUM + r" , " + NUM + r" \)  \( " + NUM + r" , " + NUM
                    + r" \)\]  delta_f " + NUM + r"  computed_freq (-?\d+)")


def clamp(f):
    return max(-FREQ_LIMIT, min(FREQ_LIMIT, f))


class Peer:
    """The true offset, server minus client in microseconds, of a client
    clock that gains rate ppm against the server: rate0 while the kernel
    frequency is the one first read, and one ppm more for every 65536 units
    that the frequency in effect lies above it. The offset sent carries a
    little noise on top."""

    def __init__(self, rate0, offset0, seed):
        self.rate0, self.offset = rate0, offset0
        self.rng = random.Random(seed)
        self.t_ns = None

    def offset_at(self, t_ns, freq, freq0):
        if self.t_ns is not None:
            rate = self.rate0 + (freq - freq0) / 65536
            self.offset -= (t_ns - self.t_ns) / 1e9 * rate
        self.t_ns = t_ns
        return self.offset + self.rng.uniform(-NOISE_US, NOISE_US)


def written(client):
    """The frequency writes the shim has recorded so far."""
    return [int(line.split()[1]) for line in client.shim_log().splitlines()
            if line.startswith("freq ")]


def first_freq(client):
    with open(client.out_path) as f:
        for line in f:
            m = MEAS_RX.fullmatch(line.rstrip("\n"))
            if m:
                return int(m[8])
    fail("no measurement line to take the frequency from")


def play(row, sent):
    """The server side: one reply at a time, each sent once the program has
    measured the one before, so that the frequency it wrote is known."""
    def script(srv, client):
        req = srv.expect_request(3, client)
        if req is None:
            return
        sent.append(req)
        peer = Peer(row["rate"], row["offset"], row["seed"])
        freq0 = freq = None
        for k in range(row["replies"]):
            if k > 0:
                if freq0 is None:
                    freq0 = first_freq(client)
                writes = written(client)
                freq = writes[-1] if writes else freq0
            local = time.time_ns() + k * STEP * 10**9     # the program's clock, shifted
            theta_ns = round(peer.offset_at(local, freq, freq0) * 1000)
            org = ntp_of_unix_ns(local - OUT_NS - STALL_NS)
            rec = ntp_of_unix_ns(local + theta_ns - STALL_NS)
            xmt = ntp_of_unix_ns(local + theta_ns)
            data = build_reply(req, org=org, rec=rec, xmt=xmt, disp=DISP_RAW)
            srv.send(req.addr, data)
            sent.append(data)
            if not wait_measured(client, k + 1):
                return
    return script


def stamps_of(res, n, window):
    """The arrival stamps the shim answered, k = 0 .. n-1, each the
    kernel's own stamp of a datagram of this run plus k * STEP seconds."""
    stamps = []
    for line in res.log:
        m = re.fullmatch(r"stamp (\d+) (\d+)\.(\d{6})", line)
        if m:
            k, sec, usec = int(m[1]), int(m[2]), int(m[3])
            if k != len(stamps):
                fail(f"shim log: stamp {k} after {len(stamps)} stamps")
            if not window[0] - 1 <= sec - k * STEP <= window[1] + 1:
                fail(f"shim log: {line!r} is not a stamp of this run")
            stamps.append((sec, usec))
    if len(stamps) != n:
        fail(f"{len(stamps)} arrival stamps, expected {n}")
    return stamps


def measurement_line(reply, sec, usec, freq):
    """The line the program prints for reply, arriving at Unix sec.usec."""
    h = _stamps(reply)
    arrival = ((sec + NTP_EPOCH) % 2**32, usec_to_frac(usec))
    elapsed = stamp_diff_us(arrival, h["org"])
    stall = stamp_diff_us(h["xmt"], h["rec"])
    skew = (stamp_diff_us(h["rec"], h["org"]) - stamp_diff_us(arrival, h["xmt"])) * 0.5
    disp = DISP_RAW * 15.2587890625
    line = "%d %.5d.%.3d  %8.1f %8.1f  %8.1f %8.1f %9d" % (
        arrival[0] // 86400, arrival[0] % 86400, arrival[1] // 4294967,
        elapsed, stall, skew, disp, freq)
    xon = "xontemplate %u %.1f %.1f %d" % (arrival[0], skew, elapsed + disp, freq)
    return line, xon, arrival[0], elapsed + disp


def _stamps(reply):
    w = struct.unpack("!8I", reply[16:48])
    return {"org": (w[2], w[3]), "rec": (w[4], w[5]), "xmt": (w[6], w[7])}


def blocks_of(out):
    """stdout cut into one block per datagram, each starting at its
    "packet of length" line; the lines before the first come first."""
    lines = out.splitlines()
    cuts = [i for i, line in enumerate(lines) if line.startswith("packet of length ")]
    head = lines[:cuts[0]] if cuts else lines
    return head, [lines[a:b] for a, b in zip(cuts, cuts[1:] + [len(lines)])]


def band_of(line):
    """The phase band of a box line: its two cross lines' phases, us."""
    m = BOX_RX.fullmatch(line)
    a, b = float(m[2]), float(m[4])
    return min(a, b), max(a, b)


def sync_line(band):
    """A matcher of the shim's record of the sync state that a decision with
    this band writes: STA_UNSYNC cleared from the shim's start state (it has
    no other bit), the errors rounded up to whole us; the box line gives the
    phases to 0.05 us, so each may come out 1 us either way."""
    lo, hi = band
    want_max = max(abs(lo), abs(hi)) + DELAY_RAW * 15.2587890625 / 2 + DISP_RAW * 15.2587890625
    want_est = (hi - lo) / 2

    def check(line):
        m = re.fullmatch(r"sync status 0x0000 maxerror (\d+) esterror (\d+)", line)
        if not m:
            return "not the sync state written with STA_UNSYNC cleared"
        if abs(int(m[1]) - math.ceil(want_max)) > 1 or abs(int(m[2]) - math.ceil(want_est)) > 1:
            return f"errors {m[1]} and {m[2]} us, expected {want_max:.1f} and {want_est:.1f}"
        return m
    return check


def box_of(line):
    m = BOX_RX.fullmatch(line)
    if not m:
        return None
    again = "# box [( %.3f , %.1f )  ( %.3f , %.1f )]  delta_f %.3f  computed_freq %d" % (
        float(m[1]), float(m[2]), float(m[3]), float(m[4]), float(m[5]), int(m[6]))
    if again != line:
        fail(f"box line {line!r} is not laid out as {again!r}")
    return int(m[6])


# The discipline's debug lines, one letter each, and the order in which one
# computing call may print them: the hulls, the cross lines, then either
# "# inconsistent" or the walk of the polygon (a pass is a loop line, two
# find_shift lines and the two constraints), the bounds and the box.
TOKENS = [("M", r"maxseg\[\d+\] = \S+ \*x\+ \S+"), ("m", r"mincross \S+ \*x\+ \S+"),
          ("N", r"minseg\[\d+\] = \S+ \*x\+ \S+"), ("x", r"maxcross \S+ \*x\+ \S+"),
          ("L", r"loop \S+ \S+"), ("S", r"find_shift \S+ \S+ -> \S+"),
          ("l", r"constraint left:  \S+ \S+ "), ("r", r"constraint right: \S+ \S+ "),
          ("A", r"found maxseg vs\. save_min inconsistency"),
          ("B", r"found minseg vs\. save_max inconsistency"),
          ("F", r"find_df\(\) = \S+"), ("C", r"find_df_center \S+ \S+"),
          ("D", r"delta_f (\S+)  delta_freq (-?\d+)  bsn [01]"),
          ("X", r"# box .*"), ("I", r"# inconsistent")]
P = "LSSlr"
DECISION = re.compile(f"M+m?N+x?(?:I|A{P}(?:B{P}I|(?:{P})*{P}I)"
                      f"|(?:{P})*{P}(?:B{P}I|(?:{P})*{P}(?:I|FC?DX)))")


def check_decision(lines, k, arrivals, freq):
    """The discipline's lines of reply k after its xontemplate line: none
    while the ring fills, then the empty line, the walk over the ring from
    the newest slot back (no frequency was written, so no correction) and
    the decision. Gives the box's computed_freq, which must be the frequency
    read less the delta_freq printed before it, or None."""
    if k < RING - 1:
        if lines:
            fail(f"reply {k}: discipline lines before the ring is full: {lines[:3]}")
        return None
    if not lines or lines[0] != "":
        fail(f"reply {k}: no empty line after xontemplate")
    hist = lines[1:1 + RING]
    newest = k % RING
    for i, line in enumerate(hist):
        slot = (newest - i) % RING
        age = arrivals[k - i] - arrivals[k]
        # Every slot carries the frequency of this call: nothing was written.
        want = Re(r"hist %d %d 0\.000000 (-?\d+\.\d{6}) (-?\d+\.\d{6})" % (slot, age))(line)
        if isinstance(want, str):
            fail(f"reply {k}: hist line {i}: {line!r} {want}")
    letters = ""
    rest = lines[1 + RING:]
    delta_freq = None
    for line in rest:
        for letter, rx in TOKENS:
            m = re.fullmatch(rx, line)
            if m:
                letters += letter
                if letter == "D":
                    delta_freq = int(m[2])
                break
        else:
            fail(f"reply {k}: not a line of the discipline: {line!r}")
    if not DECISION.fullmatch(letters):
        fail(f"reply {k}: discipline lines out of order: {letters}")
    if letters.endswith("I"):
        return None
    computed = box_of(rest[-1])
    if computed != freq - delta_freq:
        fail(f"reply {k}: computed_freq {computed} is not {freq} - delta_freq {delta_freq}")
    return computed


def live_case(row):
    """Runs one row and checks its whole output and shim log exactly."""
    debug = row.get("debug", False)
    refused = row.get("refused", False)    # the shim refuses every write
    args = ((["-d"] if debug else []) + row.get("args", [])
            + ["-l", "-t", "-c", "1", "-i", "4", "-h", HOST])
    env = {"VLK_SHIM_STAMP_STEP": str(STEP), "VLK_SHIM_FREQ": str(row["start"])}
    if refused:
        env["VLK_SHIM_WRITE_FAIL"] = "1"
    sent = []

    def go(srv):
        return rig.run(args, play(row, sent), server=srv, env=env, timeout=12)
    res = with_server(rig, go)
    try:
        log, tally, note = check_replies(row, res, sent, debug, refused)
    except CaseFailed as e:
        raise CaseFailed(f"{e}\n{res.describe()}") from None
    if refused:
        # The first decision asks for a new frequency and the kernel
        # refuses it: the run ends there, before that reply's line.
        rig.expect(res, status=1, err=["adjtimex: Operation not permitted"], log=log)
        if tally["write"] != 1:
            fail(f"the first decision asked for no new frequency: {tally}\n{res.describe()}")
        return
    rig.expect(res, status=0, err=(["Sending ..."] if debug else []) + note, log=log)
    if not debug:
        check_plot_series(res.out)
    for what, want in row["tally"].items():
        if not want(tally[what]):
            fail(f"decisions {tally}: not as this row needs ({what})\n{res.describe()}")
    print(f"     {row['name']}: decisions {tally}")


def check_plot_series(out):
    """vorlok-plot --data over the output as the journal keeps it: a row per
    measurement line; from the 16th on, the discipline's line printed before
    it ("# box" or "# inconsistent"), in order; and each clamped request in
    the freq column of the next row, since the line of a sample shows the
    frequency read before its decision (an inconsistent one keeps it)."""
    p = subprocess.run(["/usr/bin/python3", PLOT, "--data", "-"], input=out, capture_output=True,
                       text=True, timeout=30)
    if p.returncode != 0 or p.stderr:
        fail(f"vorlok-plot --data: status {p.returncode}: {p.stderr}")
    rows = list(csv.DictReader(io.StringIO(p.stdout)))
    lines = out.splitlines()
    if len(rows) != sum(1 for line in lines if MEAS_RX.fullmatch(line)):
        fail(f"vorlok-plot found {len(rows)} samples")
    got = [round(float(r["asked_ppm"]) * 65536) if r["asked_ppm"] else
           "I" if r["inconsistent"] == "1" else None for r in rows]
    printed = [box_of(line) if line.startswith("# box") else "I" for line in lines
               if line.startswith("# box") or line == "# inconsistent"]
    if got != [None] * (RING - 1) + printed:
        fail(f"vorlok-plot put the discipline's lines {printed} on the samples as {got}")
    for k in range(RING - 1, len(rows) - 1):
        held = rows[k]["clamped_ppm"] or rows[k]["freq_ppm"]
        if held != rows[k + 1]["freq_ppm"]:
            fail(f"sample {k}: vorlok-plot's frequency after it, {held} ppm, is not the next "
                 f"line's {rows[k + 1]['freq_ppm']} ppm")


def check_replies(row, res, sent, debug, refused):
    """Checks stdout reply by reply; gives the shim log expected, the
    count of decisions that asked for a new frequency, for the one read, or
    found the samples inconsistent, and the note expected on standard error
    (its error bar, elapsed + dispersion, from the stamps of the first reply
    whose bar is below -q)."""
    n = RING if refused else row["replies"]
    min_delay = row.get("min_delay", 800.0)
    note = []
    if len(sent) != 1 + n:
        fail(f"{len(sent) - 1} replies sent, expected {n}")
    stamps = stamps_of(res, n, (res.wall0, res.wall1))
    head, blocks = blocks_of(res.out)
    if len(blocks) != n:
        fail(f"{len(blocks)} datagrams reported on stdout, expected {n}")
    dump = config_dump(interval=4, live=1, min_delay="%f" % min_delay, cross=0)
    if head != (dump + ["Listening..."] if debug else []):
        fail(f"before the first datagram: {head}")
    freq = row["start"]
    arrivals = []
    log = []
    tally = {"write": 0, "same": 0, "inconsistent": 0}
    for k, block in enumerate(blocks):
        sec, usec = stamps[k]
        log.append(f"stamp {k} {sec}.{usec:06d}")
        meas, xon, arrival, errorbar = measurement_line(sent[1 + k], sec, usec, freq)
        arrivals.append(arrival)
        if not note and errorbar < min_delay:
            note = ["vorlok: error bar %.1f us is below min_delay %.1f us: samples are"
                    " inconsistent until -q is lowered" % (errorbar, min_delay)]
        if block[:2] != src_lines():
            fail(f"reply {k}: {block[:2]} instead of the packet and Source lines")
        body = block[2:]
        if not (refused and k == n - 1):
            if body[-1:] != [meas]:
                fail(f"reply {k}: last line {body[-1:]}, expected {meas!r}")
            body = body[:-1]
        if debug:
            computed = check_debug_block(body, k, sent, freq, xon, arrivals)
        else:
            computed = check_block(body, k)
        if k < RING - 1:
            continue
        if computed is None:
            tally["inconsistent"] += 1
            continue
        if clamp(computed) == freq:
            tally["same"] += 1
        else:
            tally["write"] += 1
            if not debug and not refused:
                log.append(f"freq {clamp(computed)}")
                freq = clamp(computed)      # the next measurement line shows it
        if not debug and not refused:
            log.append(sync_line(band_of(body[-1])))
    return log, tally, note


def check_block(body, k):
    """Between the Source line and the measurement line: nothing while the
    ring fills, then one box line (its computed_freq) or # inconsistent."""
    if k < RING - 1:
        if body:
            fail(f"reply {k}: {body} before the ring is full")
        return None
    if len(body) != 1:
        fail(f"reply {k}: {body}, expected one box or inconsistent line")
    if body[0] == "# inconsistent":
        return None
    computed = box_of(body[0])
    if computed is None:
        fail(f"reply {k}: {body[0]!r} is neither a box line nor # inconsistent")
    return computed


def check_debug_block(body, k, sent, freq, xon, arrivals):
    """The same with -d: the reply's dump, its xontemplate line (the
    discipline's arguments), and the discipline's lines."""
    dump = debug_lines(sent[1 + k], freq=freq, sent=sent[0].stamp)
    for i, want in enumerate(dump):
        got = body[i] if i < len(body) else None
        ok = got == want if isinstance(want, str) else (
            got is not None and not isinstance(want(got), str))
        if not ok:
            fail(f"reply {k}: debug dump line {i}: {got!r}")
    body = body[len(dump):]
    if body[:1] != [xon]:
        fail(f"reply {k}: {body[:1]}, expected {xon!r}")
    return check_decision(body[1:], k, arrivals, freq)


def some(n):
    return n > 0


def none(n):
    return n == 0


# Each row: the kernel frequency the shim reports at start, the rate in ppm
# at which the client clock gains on the peer at that frequency, the first
# offset, and what the decisions must include.
ROWS = [
    # 10 ppm set, 5 ppm needed: the discipline steers down, writing each
    # new value; the data are consistent, so no call finds them not.
    dict(name="steers toward 5 ppm", start=655360, rate=5.0, offset=50.0, seed=1,
         replies=24, tally=dict(write=some, inconsistent=none)),
    # 244 ppm set, about 274 ppm needed: the first decision asks beyond the
    # limit and 250 ppm is written; from then on every decision asks beyond
    # it again, the clamped value is the one read, and nothing is written.
    dict(name="clamped at +250 ppm", start=16000000, rate=-30.0, offset=-200.0, seed=2,
         replies=20, tally=dict(write=lambda n: n == 1, same=some, inconsistent=none)),
    dict(name="clamped at -250 ppm", start=-16000000, rate=30.0, offset=200.0, seed=3,
         replies=20, tally=dict(write=lambda n: n == 1, same=some, inconsistent=none)),
    # -d: the same steering data; the discipline prints all its lines and
    # asks for new frequencies, and not one is written.
    dict(name="-d writes nothing", start=655360, rate=5.0, offset=50.0, seed=4,
         replies=19, debug=True, tally=dict(write=some, inconsistent=none)),
    # A kernel that refuses although the capability is held: the first
    # decision asks for 30 ppm less, and the write is refused.
    dict(name="first write refused by the kernel", start=0, rate=30.0, offset=0.0,
         seed=5, replies=RING + 4, refused=True),
    # Error bars of about 1.1 ms against -q 5000: every sample's phase
    # interval is empty, no decision is found, and the first sample's bar is
    # told once on standard error; the other rows' bars are above 800 us and
    # tell nothing.
    dict(name="error bar below -q told once", start=655360, rate=5.0, offset=50.0, seed=6,
         replies=RING + 2, args=["-q", "5000"], min_delay=5000.0,
         tally=dict(write=none, same=none, inconsistent=lambda n: n == 3)),
]

for r in ROWS:
    rig.case(f"live: {r['name']}", live_case, r)
rig.finish()
