#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Replay of short rings whose decisions are known independently of the
program: each ring's box line, bounds, centring term and step are worked out
here in exact rational arithmetic, from the rules of the discipline as they
are written down, and compared with what `vorlok -r` and `vorlok -d -r`
print. The golden files are written by the program itself; these values are
not.

The rings are level rings (equal offsets, error bars and recorded
frequencies, 600 s apart), and the same ring once the discipline's first
step has been simulated into it, so that the hulls and cross lines follow by
hand (see `hull_points`) and only the arithmetic is left to compute:

  frequency from the right bound, centring term dropped: offsets of
      +3000 us, half-width 1000 us. f = -37/90 ppm; save_min lies at
      +2000 us, beyond the centring guard.
  frequency from the left bound, centring term dropped: the mirror image,
      -3000 us. f = +37/90 ppm; save_max lies at -2000 us.
  the centring term, and a frequency change in the ring: offsets of
      +500 us, half-width 400 us. The 16th line decides f = -7/90 ppm,
      g = -1/5 ppm, w = 75/151, a step of -11606 kernel units. Replay
      simulates it into the 17th line, and that call finds its older
      samples recorded at another frequency than its own: corrected, their
      phases lie on a line of slope d = -11606/65536 ppm, whose phase at
      the newest sample is P = 500 + 600 d us. f = 0, g = -P/1800 - d,
      w = 75/151.

usage: known_rings.py VORLOK
"""
import math
import subprocess
import sys
from fractions import Fraction as Q

MIN_DELAY = 800          # us, the default
SPACING = 600            # s between lines
DAY = 46375              # the day of every line
RING = 16
FREQ_LIMIT = 16384000    # 250 ppm in kernel units
HALF = Q(1, 2)


# ------------------------------------------------------------ C formatting

def _rounded(x, digits):
    """|x| rounded to `digits` decimals, as an integer count of the last
    digit. The program's double carries a tiny error, so x must not lie on
    or next to a tie of that digit: then the double rounds the same way."""
    scaled = abs(x) * 10**digits
    low = math.floor(scaled)
    if abs(scaled - low - HALF) < Q(1, 1000):
        raise SystemExit(f"known_rings: {float(x)!r} is too close to a rounding tie at"
                         f" {digits} decimals; choose other rings")
    return low + (1 if scaled - low > HALF else 0)


def fixed(x, digits):
    """printf's %.{digits}f of x (a negative value keeps its sign)."""
    n = _rounded(x, digits)
    text = str(n // 10**digits)
    if digits:
        text += "." + str(n % 10**digits).zfill(digits)
    return ("-" if x < 0 else "") + text


def sci(x):
    """printf's %e of x."""
    if x == 0:
        return "0.000000e+00"
    e = math.floor(math.log10(abs(x)))
    while abs(x) >= Q(10)**(e + 1):
        e += 1
    while abs(x) < Q(10)**e:
        e -= 1
    m = _rounded(abs(x) / Q(10)**e, 6)
    if m == 10**7:
        m, e = 10**6, e + 1
    return "%s%d.%06de%s%02d" % ("-" if x < 0 else "", m // 10**6, m % 10**6,
                                 "-" if e < 0 else "+", abs(e))


def toward_zero(x):
    """An exact value cut toward zero; refused when the program's double
    could fall on the other side of an integer."""
    if abs(x - round(x)) < Q(1, 10**6):
        raise SystemExit(f"known_rings: {float(x)!r} is too close to an integer")
    return math.trunc(x)


# ------------------------------------------------------------ the discipline

def find_shift(a, b):
    """The smaller of the 600 s and the 6000 s pull, never below 0."""
    c = a - b / 600
    c2 = (a + Q(3, 10)) - b / 6000
    return max(Q(0), min(c, c2))


def hull_points(ring):
    """The points (slope, phase) that the polygon walk passes, for a ring
    whose corrected phases lie on one straight line with equal half-widths.

    For equal offsets S and half-widths h over T seconds the hulls and cross
    lines are known: every max-hull line is (0, S + h), the min-hull line is
    (0, S - h), save_min is (-2h/T, S - h) and save_max (2h/T, S + h).
    Phases lying on a line of slope d instead differ from that by d times
    the time to the newest sample, at every bound: every slope between two
    bounds grows by d, and every phase taken at the newest sample stays as
    it was. So with P the newest phase: save_min (d - 2h/T, P - h), the max
    hull (d, P + h), save_max (d + 2h/T, P + h), the min hull (d, P - h).
    The walk passes save_min, the max-hull lines (their slope d lies above
    save_min's and not above save_max's), save_max and the min-hull lines.
    Rounding in the program may split the hull lines differently, but only
    into more copies of the same points."""
    t = [s["t"] for s in ring]
    mid = [s["mid"] for s in ring]
    h = ring[0]["half"]
    if any(s["half"] != h for s in ring) or h <= 0:
        raise SystemExit("known_rings: the half-widths differ; no known hull")
    if any(b <= a for a, b in zip(t, t[1:])):
        raise SystemExit("known_rings: arrival seconds not increasing")
    T = t[-1] - t[0]
    d = (mid[-1] - mid[0]) / T
    if any(m != mid[0] + d * (tk - t[0]) for m, tk in zip(mid, t)):
        raise SystemExit("known_rings: phases not on one line; no known hull")
    P = mid[-1]
    save_min = (d - 2 * h / T, P - h)
    save_max = (d + 2 * h / T, P + h)
    return save_min, save_max, [save_min, (d, P + h), save_max, (d, P - h)]


def decide(ring, freq):
    """One decision over a full ring (oldest first, phases corrected):
    the debug lines it prints, its box line and the new frequency."""
    save_min, save_max, points = hull_points(ring)
    left = right = Q(20)
    for slope, phase in points:
        left = min(left, find_shift(-slope, phase))
        right = min(right, find_shift(slope, -phase))
    bsn = 0
    if left != 0 and right != 0:
        f, bsn = Q(0), 1
    elif left != 0:
        f = left
    elif right != 0:
        f = -right
    else:
        f = Q(0)
    lines = ["find_df() = " + sci(f)]
    cs = (save_max[0] + save_min[0]) / 2
    cp = (save_max[1] + save_min[1]) / 2
    p = -cp / 600 - (f + cs)
    q = -cp / 1800 - (f + cs)
    g = min(p, q) if p > 0 and q > 0 else max(p, q) if p < 0 and q < 0 else Q(0)
    w = None
    if not (save_max[1] < -1000 or save_min[1] > 1000):
        w = 1000 / (((save_max[1] - save_min[1]) + 1000) + (save_max[0] - save_min[0]) * 1200)
        lines.append("find_df_center %s %s" % (fixed(g, 6), fixed(w, 6)))
    delta_f = f + w * g if w is not None else f
    delta_freq = toward_zero(delta_f * 65536 + HALF)
    lines.append("delta_f %s  delta_freq %d  bsn %d" % (fixed(delta_f, 6), delta_freq, bsn))
    computed = freq - delta_freq
    box = "# box [( %s , %s )  ( %s , %s )]  delta_f %s  computed_freq %d" % (
        fixed(save_min[0], 3), fixed(save_min[1], 1), fixed(save_max[0], 3),
        fixed(save_max[1], 1), fixed(delta_f, 3), computed)
    lines.append(box)
    known = {"f": f, "g": g if w is not None else None, "w": w, "delta_freq": delta_freq}
    return lines, box, max(-FREQ_LIMIT, min(FREQ_LIMIT, computed)), known


class Discipline:
    """The sample ring and its phase history, kept as the program keeps
    them; the decision is `decide`."""

    def __init__(self):
        self.slots = [None] * RING
        self.rp = 0
        self.valid = 0

    def contemplate(self, t, freq, skew, bar):
        self.slots[self.rp] = {"t": t, "skew": skew, "half": bar - MIN_DELAY, "freq": freq}
        self.valid = min(self.valid + 1, RING)
        result = None
        if self.valid == RING:
            # From the newest back: each slot's offset less the phase gained,
            # against this call's frequency, since it was taken; each
            # interval counts at the frequency recorded with its later sample.
            order = [(self.rp - k) % RING for k in range(RING)]
            c = Q(0)
            ring = []
            for k, i in enumerate(order):
                s = self.slots[i]
                ring.append(dict(s, mid=s["skew"] - c))
                if k + 1 < RING:
                    older = self.slots[order[k + 1]]
                    c += (s["t"] - older["t"]) * Q(s["freq"] - freq, 65536)
            result = decide(ring[::-1], freq)
        self.rp = (self.rp + 1) % RING
        return result


def replay(lines):
    """Each line's replay as written down: the expected debug "fake" lines,
    the decisions, and the whole quiet output."""
    disc = Discipline()
    prev, phase, fake_freq = 0, Q(0), 0
    fakes, decisions, quiet = [], [], []
    for text in lines:
        day, second, elapsed, _stall, skew, disp, freq = text.split()
        t = (int(day) * 86400 + int(float(second))) % 2**32
        if prev == 0:
            fake_freq = int(freq)
        phase += Q(int(freq) - fake_freq) * ((t - prev) % 2**32) / 65536
        fakes.append("fake %s %d " % (fixed(phase, 6), fake_freq))
        prev = t
        quiet.append(text)
        got = disc.contemplate(t, fake_freq, Q(skew) + phase, Q(elapsed) + Q(disp))
        if got is not None:
            debug_lines, box, fake_freq, known = got
            decisions.append((debug_lines, known))
            quiet.append(box)
    return fakes, decisions, quiet


# ------------------------------------------------------------ the rings

def level_lines(n, skew, elapsed, dispersion, freq):
    return ["%d %.5d.%.3d  %8.1f %8.1f  %8.1f %8.1f %9d" % (
        DAY, SPACING * k, 0, elapsed, 40.0, skew, dispersion, freq) for k in range(n)]


F0 = 1245184             # 19 ppm, the frequency every line recorded

D17 = Q(-11606, 65536)   # the first step of the third ring, in ppm
P17 = 500 + SPACING * D17

# name, lines, what the hand calculation gives for each decision
RINGS = [
    ("frequency from the right bound, centring term dropped",
     level_lines(16, 3000.0, 1500.0, 300.0, F0),
     [dict(f=Q(-37, 90), g=None, w=None, delta_freq=-26942)]),
    ("frequency from the left bound, centring term dropped",
     level_lines(16, -3000.0, 1500.0, 300.0, F0),
     [dict(f=Q(37, 90), g=None, w=None, delta_freq=26943)]),
    ("the centring term, then a frequency change in the ring",
     level_lines(17, 500.0, 1000.0, 200.0, F0),
     [dict(f=Q(-7, 90), g=Q(-1, 5), w=Q(75, 151), delta_freq=-11606),
      dict(f=Q(0), g=-P17 / 1800 - D17, w=Q(75, 151), delta_freq=None)]),
]


def run(vorlok, args, lines):
    p = subprocess.run([vorlok] + args, input="".join(x + "\n" for x in lines).encode(),
                       capture_output=True, timeout=60)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def check(vorlok, name, lines, hand):
    fakes, decisions, quiet = replay(lines)
    problems = []
    for i, (want, (_, known)) in enumerate(zip(hand, decisions)):
        for k, v in want.items():
            if v is not None or k in ("g", "w"):
                if known[k] != v:
                    problems.append(f"decision {i + 1}: {k} is {known[k]}, by hand {v}")
    if len(decisions) != len(hand):
        problems.append(f"{len(decisions)} decisions, by hand {len(hand)}")

    status, out, err = run(vorlok, ["-r"], lines)
    if (status, err) != (0, "") or out.splitlines() != quiet:
        problems.append("vorlok -r: status %d, stderr %r, stdout:\n%s\nexpected:\n%s"
                        % (status, err, out, "\n".join(quiet)))
    status, out, err = run(vorlok, ["-d", "-r"], lines)
    got = [x for x in out.splitlines()
           if x.startswith(("find_df", "delta_f ", "# box", "# inconsistent"))]
    want = [x for d, _ in decisions for x in d]
    if (status, err) != (0, "") or got != want:
        problems.append("vorlok -d -r: status %d, stderr %r, decision lines:\n%s\nexpected:\n%s"
                        % (status, err, "\n".join(got), "\n".join(want)))
    got_fakes = [x for x in out.splitlines() if x.startswith("fake ")]
    if got_fakes != fakes:
        problems.append("vorlok -d -r: fake lines:\n%s\nexpected:\n%s"
                        % ("\n".join(got_fakes), "\n".join(fakes)))
    print(("ok   " if not problems else "FAIL ") + name)
    for line in want:
        print("       " + line)
    for p in problems:
        print(p)
    return not problems


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    results = [check(sys.argv[1], *ring) for ring in RINGS]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
