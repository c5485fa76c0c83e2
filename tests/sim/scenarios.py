# SPDX-License-Identifier: BSD-2-Clause
"""The scenario table of the closed-loop simulation, and the pass limits of
each row, derived from how the discipline works.

How the limits follow from the discipline
-----------------------------------------
Notation: D is the probe interval (s); the ring holds 16 samples, so its
time span is T = 15 D. sigma is the RMS error of one measured offset: with
one-way delays d0 + X, X exponential with mean m in each direction, the
offset error (X_out - X_back) / 2 has RMS m / sqrt(2); -q is set to the
smallest possible round trip 2 d0, so an error bar's half-width
(elapsed + dispersion - q = X_out + X_back) is never below the true error,
and is at most about 10 m (the sum of two exponentials exceeds 10 m with
probability 5e-4). F is the clock's initial frequency error (ppm).

1. Time to lock (|frequency error| < 1 ppm from then on). Nothing is
   steered before the ring first fills, after 16 D (16 D / (1 - p) when a
   share p of the exchanges is lost); by then the phase has run off by
   P0 = F T. From then on the step of each decision is held to the smaller
   of find_shift's two rates, so the discipline pulls a phase b in at no
   less than 0.3 ppm + b / 6000 s (b in us), and the frequency error it
   leaves is that pull rate: b (plus 1800 us) falls by e every 6000 s, and
   the error drops below 1 ppm once b is below 4200 us. The limit is
   16 D / (1 - p) + 6000 s * ln(1 + P0 / 1800 us), which leaves 6000 s *
   ln(6000 / 1800) = 2 h of margin over that reckoning for the centring
   term and the 20 ppm cap of one step.
2. RMS offset after lock <= sigma + wander term. The decision centres the
   phase in the band that all 16 error bars allow, which is no wider than
   a single sample's error, so the phase tracks the true time at least as
   well as one measurement does. A random walk of the frequency adds the
   phase it builds up over one ring span (walk step * sqrt(T) * T). A sine
   of amplitude A (ppm) and angular frequency w changes the frequency at up
   to A w; a straight line fitted over the ring lags that by half a span,
   a frequency error of A w T / 2, which the centring term (it takes a
   phase to zero within 600 to 1800 s) holds at a phase of A w T / 2 *
   1800 s; on top comes the sine's curvature over the ring, A w T^2 / 8.
3. Maximum offset after lock <= the widest error-bar half-width seen, plus
   the wander term: the true phase lies within every sample's bar.
4. RMS frequency error after lock <= 2 sigma / T + sigma / 1800 s +
   wander term: the cross lines bound the slope by two error bars T apart
   (a slope between two points with independent errors has RMS
   sqrt(2) sigma / T); the centring term adds a rate of at most the centre
   phase over 1800 s (its weight is at most 1), and the centre phase errs
   by about sigma; the wander term is the frequency change over one ring
   span (walk step * sqrt(T); a sine A w T).
5. A warm start (a row with warm_from): the same clock started again, as
   after a reboot, from where the run of the row warm_from ended: vorlok
   with -f and the kernel frequency that run ended at (what a service that
   keeps the frequency hands back), chronyd with the drift file it left.
   That frequency errs by the first run's frequency error at its end,
   whose RMS rule 4 bounds by L_f; one value of it lies within E = 3 L_f.
   There is nothing to pull in:
   - Time to lock <= 16 D / (1 - p). The error is at most E (0.11 ppm at
     64 s, 0.033 ppm at 600 s on the LAN) from the first second on (-f
     acts before the first request); once the ring is full a decision
     steps by at most the band's slope plus the centre phase over 600 s, a
     fraction of a ppm while the phase lies within the error bars. The
     limit grants only the first ring, in which nothing is decided; the
     cold start's pull-in term of rule 1, 6000 s * ln(1 + P0 / 1800 us),
     is gone.
   - The figures are taken from the first decision on (settle 16 D, not
     rounded up to the hour): the window in which a cold start pulls in.
   - RMS offset <= the limit of rule 2 + P1 sqrt(tau / 2 W). By the first
     decision the phase has run off by at most P1 = E * 16 D; the centring
     term takes a phase to zero within 600 to 1800 s, at decisions D
     apart, a transient P1 exp(-t / tau) with tau = 1800 s + D, whose RMS
     over the window W (the run less 16 D) is P1 sqrt(tau / 2 W).
   - Maximum offset <= the widest error-bar half-width seen + the wander
     term + P1.
   - RMS frequency error <= the limit of rule 4 + (P1 / 600 s)
     sqrt(tau / 2 W): the fastest rate at which the centring term takes P1
     out, over the same transient.
   A broken hand-back (-f ignored, or applied with the wrong sign) is a
   cold start of a clock 10 or 20 ppm off: hours to lock, and offsets of
   milliseconds after the first ring, far beyond every one of these.

6. The server goes away (a row with moves_at_s): vorlok is given a name,
   not an address; at moves_at_s node 1 falls silent and the name moves
   to node 3, another chronyd with a perfect clock. The request after the
   last answered one is the first unanswered; after 8 silent intervals
   vorlok looks the name up again and sends the next request to node 3,
   so its first reply from there arrives at most 9 intervals (+ 1 s)
   after moves_at_s, and at least 8 intervals after it. The row checks
   that, that the move is said once and the name looked up twice in all
   (at the start and once after the silence), and the limits of rules
   1 to 4 over the whole run: the discipline goes on across the change,
   holding its last frequency through the silence (a locked clock errs by
   a few ns over 9 intervals), and both servers keep true time.

How the limits of the adaptive discipline (-l -a) follow from it
------------------------------------------------------------------
It gets no -q: it learns the path. Notation as above; P0 is the clock's
phase error at the start (s), and L the row's lock band (below).

7. Time to lock: the time after which |offset| stays within the lock band
   L = 4 sigma + W, W the phase that the row's wander builds over eight
   intervals, which a line over them misses at its newest end, and that
   its frequency, lagging the clock's by half their span, adds over the
   next interval (a random walk: step * ((8 D)^1.5 + (8 D)^0.5 D / 2); a
   daily sine: A w ((8 D)^2 / 8 + 8 D D / 2); otherwise 0), the same band
   and the same rule for every client of
   the row (chronyd's frequency error swings above 1 ppm while it slews,
   so the 1 ppm rule of rule 1 would not be fair to it). The first reply
   gives the phase, the second the frequency, within two bars over one
   interval; the phase run off meanwhile is pulled in within half an
   interval, and each later decision only narrows the band, whose first
   bars are wide while few round trips tell the path's shortest. Limit:
   8 D / (1 - p) + |P0| / (500 ppm - |F|): eight intervals, and the time
   the kernel's range takes for a phase error at the start.
8. RMS offset <= sigma / sqrt(8) + W: once locked the window holds at least
   eight samples (it grows to 64 where nothing wanders), and the phase
   decided is the centroid of every line through all their bars, closer
   than the mean of eight independent errors.
9. RMS frequency error <= 2 sigma / (8 D) + 2 (the limit of rule 8) / D +
   the wander's frequency (step * sqrt(8 D); A w 8 D): two bars over the
   span of eight samples, and the pull on the phase, which takes a phase
   out in no less than half an interval.
10. A warm start: the limits of its cold row, but lock within two intervals
   (the frequency is there from the first second, the phase is zero).
11. A route change at time A that makes one way longer by S shifts the
   measured offset by S / 2, and every client follows it: the figures are
   taken against that shifted offset. The newest 16 round trips tell the
   longer path, the samples from before it no longer agree with those
   after, and the window starts again: lock <= A + 24 D + the limit of
   rule 7; the shift is pulled in over at least half an interval within
   24 D, which adds (S / 2) sqrt(24 D / W) to the RMS offset and
   (S / 2) / (D / 2) sqrt(D / 2 W) to the RMS frequency error over the
   window W of the figures.
12. Against chronyd in the same run: RMS offset and RMS frequency error at
    most 1.25 x chronyd's, time to lock at most 2 x chronyd's + D (a client
    that samples every D cannot act sooner than its next sample).
The figures of all three clients are taken over the same window, from the
row's settle time (that of the specified discipline's limits where the row
has them, else rule 7's lock limit rounded up to the hour) to the end.

Checked in every row, whatever its limits (the invariants):
- the program ran under the simulator: the preload shim's marker is there
  and the first measurement line carries the simulated date (2010-01-01),
  not today's;
- every reply was measured against the simulated clock: each measurement's
  offset equals the simulator's true offset of node 2 within half its round
  trip (the most a path asymmetry can hide), and, in a row whose two
  directions have the same delay distribution, the errors average out to
  within five standard errors (+ 1 us): a late or early arrival stamp shows
  there;
- the kernel frequency it writes is the one the simulated clock runs at:
  the simulator's frequency of node 2 jumps by exactly the step written, at
  the second it is written, and the next reply reads the value written;
- the kernel frequency read back never leaves +-250 ppm (the adaptive
  discipline: the kernel's +-500 ppm), and every change of it is one the
  program printed: a decision at a reply, or the end of a correction at the
  time its "# adaptive hold" line names;
- with -d nothing is written: the simulator's frequency of node 2 never
  changes and every reply reads 0;
- with -b, the clock is stepped once, at the second reply, 2 s after the
  first: its offset is the start's before that second and within 1 ms of
  true time from the next second on, and never jumps again. The replies
  measured before the step are not held to the simulator's true offset
  (their arrival second is the one the step moved).

A row whose limits are None is run for the table and the invariants only:
sine-lan-600 is such a row, see its comment.

Adding a row: a Scenario in SCENARIOS with its parameters; vorlok_args
carries further options for vorlok, chrony_client further chronyd
directives, and limits() derives the limits from the same parameters. A
warm start is made from a cold row by _warm(): it runs once its cold row
has ended, with what that run left (simlib.hand_back).
"""

import dataclasses
import math

from simlib import DRIFT_FILE, Scenario

# One-way delays: a LAN (100 us + 20 us exponential jitter), a WAN (10 ms
# + 1 ms exponential jitter), and the LAN losing 30 % of the packets each
# way: (equal 0.15 (uniform) 0.15) is 1 for a uniform draw in [0, 0.3],
# and a negative delay drops the packet.
LAN = "(+ 100e-6 (* 20e-6 (exponential)))"
WAN = "(+ 10e-3 (* 1e-3 (exponential)))"
LAN_LOSSY = "(+ 100e-6 (* 20e-6 (exponential)) (* -10 (equal 0.15 (uniform) 0.15)))"
LAN_Q, WAN_Q = 200.0, 20000.0          # -q: the smallest round trip, us
LAN_JITTER, WAN_JITTER = 20.0, 1000.0  # mean of the exponential part, us
WALK_STEP = 1e-9                       # random walk of the frequency per second, s/s
DAY = 86400.0


@dataclasses.dataclass(frozen=True)
class Limits:
    lock_s: float              # time to lock, s
    rms_offset_us: float
    max_offset_extra_us: float  # added to the widest error-bar half-width seen
    rms_freq_ppm: float
    settle_s: float            # the window of the figures starts here


@dataclasses.dataclass(frozen=True)
class AdaptiveLimits:
    lock_s: float              # time to lock into the lock band, s
    rms_offset_us: float
    rms_freq_ppm: float
    settle_s: float            # the window of the figures starts here (when the row has no
                               #   limits of the specified discipline)


@dataclasses.dataclass(frozen=True)
class Wander:
    walk: float = 0.0          # random-walk step per second, s/s
    sine_ppm: float = 0.0      # daily sine amplitude, ppm


def limits(interval, jitter_us, f0_ppm, wander=Wander(), loss=0.0):
    """The four limits of a row, as reasoned in the module's text."""
    span = 15.0 * interval
    sigma = jitter_us / math.sqrt(2.0)
    p0 = abs(f0_ppm) * span
    lock = 16.0 * interval / (1.0 - loss) + 6000.0 * math.log(1.0 + p0 / 1800.0)
    w = 2.0 * math.pi / DAY
    phase_wander = (wander.walk * math.sqrt(span) * span * 1e6
                    + wander.sine_ppm * w * span / 2.0 * 1800.0
                    + wander.sine_ppm * w * span * span / 8.0)
    freq_wander = wander.walk * math.sqrt(span) * 1e6 + wander.sine_ppm * w * span
    return Limits(lock_s=lock,
                  rms_offset_us=sigma + phase_wander,
                  max_offset_extra_us=phase_wander,
                  rms_freq_ppm=2.0 * sigma / span + sigma / 1800.0 + freq_wander,
                  settle_s=math.ceil(lock / 3600.0) * 3600.0)


def phase_wander_us(interval, wander):
    """W of rule 7: the phase the wander builds over eight intervals, us: a
    line over them misses the bent phase at its newest end, and the
    frequency it sets lags the clock's by half their span, for one more
    interval."""
    t = 8.0 * interval
    w = 2.0 * math.pi / DAY
    walk = wander.walk * (t ** 1.5 + math.sqrt(t) * interval / 2.0) * 1e6
    sine = wander.sine_ppm * w * (t * t / 8.0 + t / 2.0 * interval)
    return walk + sine


def lock_band_us(interval, jitter_us, wander=Wander()):
    """L of rule 7."""
    return 4.0 * jitter_us / math.sqrt(2.0) + phase_wander_us(interval, wander)


def adaptive_limits(interval, jitter_us, f0_ppm, wander=Wander(), loss=0.0, offset_s=0.0,
                    shift=(0.0, 0.0), days=2.0):
    """The limits of the adaptive discipline (rules 7 to 9, and 11 for a
    route change: shift is (when, by how much) in s)."""
    sigma = jitter_us / math.sqrt(2.0)
    t = 8.0 * interval
    w = 2.0 * math.pi / DAY
    lock = 8.0 * interval / (1.0 - loss) + abs(offset_s) * 1e6 / (500.0 - abs(f0_ppm))
    settle = math.ceil(lock / 3600.0) * 3600.0
    rms_offset = sigma / math.sqrt(8.0) + phase_wander_us(interval, wander)
    freq_wander = wander.walk * math.sqrt(t) * 1e6 + wander.sine_ppm * w * t
    rms_freq = 2.0 * sigma / t + 2.0 * rms_offset / interval + freq_wander
    at, by = shift
    if by:
        step_us = by / 2.0 * 1e6
        window = days * DAY - settle
        lock = at + 24.0 * interval + lock
        rms_offset += step_us * math.sqrt(24.0 * interval / window)
        rms_freq += step_us / (interval / 2.0) * math.sqrt(interval / 2.0 / window)
    return AdaptiveLimits(lock_s=lock, rms_offset_us=rms_offset, rms_freq_ppm=rms_freq,
                          settle_s=settle)


def warm_limits(cold):
    """The limits of a start from where a run of the row cold ended (rule 5)."""
    ring = 16.0 * cold.interval / (1.0 - cold.loss)
    p1 = 3.0 * cold.limits.rms_freq_ppm * ring
    tau = 1800.0 + cold.interval
    transient = math.sqrt(tau / (2.0 * (cold.days * DAY - ring)))
    return Limits(lock_s=ring,
                  rms_offset_us=cold.limits.rms_offset_us + p1 * transient,
                  max_offset_extra_us=cold.limits.max_offset_extra_us + p1,
                  rms_freq_ppm=cold.limits.rms_freq_ppm + p1 / 600.0 * transient,
                  settle_s=ring)


def _warm(name, cold, seed):
    """The clock of the row cold started again from where its run ended."""
    return dataclasses.replace(cold, name=name, warm_from=cold.name, seed=seed,
                               limits=warm_limits(cold),
                               adaptive_limits=dataclasses.replace(
                                   cold.adaptive_limits, lock_s=2.0 * cold.interval))


def stepped_at_start(kw):
    """Whether a row's clock is stepped at its first replies (-s -g, or -b)."""
    return bool(kw.get("step_first")) or "-b" in kw.get("vorlok_args", ())


def _row(name, kind, f0_ppm, delay, interval, days, q, jitter, wander=Wander(), **kw):
    freq = f"{f0_ppm * 1e-6!r}"
    if wander.walk:
        freq = f"(+ {freq} (sum (* {wander.walk!r} (normal))))"
    if wander.sine_ppm:
        freq = f"(+ {freq} (* {wander.sine_ppm * 1e-6!r} (sine {DAY!r})))"
    loss = kw.get("loss", 0.0)
    lim = kw.pop("limits", "derive")
    if lim == "derive":
        lim = limits(interval, jitter, f0_ppm, wander, loss)
    # A phase stepped out at the first reply (-s -g) or at the start (-b) is
    # no phase to pull in.
    p0 = 0.0 if stepped_at_start(kw) else kw.get("offset_s", 0.0)
    ad = adaptive_limits(interval, jitter, f0_ppm, wander, loss, p0,
                         (kw.get("shift_at_s", 0.0), kw.get("shift_s", 0.0)), days)
    if kw.get("debug"):
        ad = None   # nothing is written: nothing is kept
    return Scenario(name=name, kind=kind, freq=freq, delay=delay, interval=interval, days=days,
                    min_delay_us=q, limits=lim, adaptive_limits=ad,
                    lock_band_us=lock_band_us(interval, jitter, wander), **kw)


SCENARIOS = [
    # Fixed frequency errors, from a few ppm to 100 ppm, at the 64 s and
    # the default 600 s interval.
    _row("freq5-lan-64", "frequency", 5.0, LAN, 64, 2, LAN_Q, LAN_JITTER),
    _row("freq100-lan-64", "frequency", 100.0, LAN, 64, 2, LAN_Q, LAN_JITTER, seed=2),
    _row("freq-50-lan-600", "frequency", -50.0, LAN, 600, 4, LAN_Q, LAN_JITTER, seed=3),
    # Wander: a random walk of the frequency, and a daily temperature-like
    # sine of 1 ppm.
    _row("walk-lan-64", "wander", 10.0, LAN, 64, 3, LAN_Q, LAN_JITTER,
         Wander(walk=WALK_STEP), seed=4),
    _row("sine-lan-64", "wander", 10.0, LAN, 64, 3, LAN_Q, LAN_JITTER,
         Wander(sine_ppm=1.0), seed=5),
    # At 600 s the sine bends the phase by A w T^2 / 8 = 736 us over the
    # ring, far more than the LAN's error bars (about 40 us): no straight
    # line fits, the discipline says "# inconsistent" and holds whatever
    # frequency it last set. No accuracy limit can hold here; the row shows
    # the weakness in the table and keeps the invariants.
    _row("sine-lan-600", "wander", 10.0, LAN, 600, 4, LAN_Q, LAN_JITTER,
         Wander(sine_ppm=1.0), seed=6, limits=None),
    # Network jitter: milliseconds on a WAN.
    _row("wan-64", "jitter", 20.0, WAN, 64, 2, WAN_Q, WAN_JITTER, seed=7),
    _row("wan-600", "jitter", 20.0, WAN, 600, 4, WAN_Q, WAN_JITTER, seed=8),
    # Packet loss: 30 % each way, so about half of the exchanges fail.
    _row("loss30-lan-64", "loss", 20.0, LAN_LOSSY, 64, 2, LAN_Q, LAN_JITTER,
         loss=1.0 - 0.7 * 0.7, seed=9),
    # An initial phase error of 0.5 s, stepped at the first reply (-s -g).
    _row("step-lan-64", "phase", 20.0, LAN, 64, 2, LAN_Q, LAN_JITTER,
         offset_s=0.5, step_first=True, seed=10),
    # The service's start: a clock 10 s off, stepped once the first two
    # replies agree (-b 1000000, 2 s apart; chronyd: makestep 1 3), then a
    # run like any other; the step is checked as an invariant.
    _row("boot-lan-64", "phase", 20.0, LAN, 64, 2, LAN_Q, LAN_JITTER, offset_s=10.0,
         vorlok_args=("-b", "1000000"), chrony_client=("makestep 1 3",), seed=18),
    # A clock beyond the kernel's reach: 300 ppm fast. The frequency must
    # stop at the -250 ppm clamp; the clock then gains 50 ppm for ever.
    _row("freq300-clamp", "frequency", 300.0, LAN, 64, 1, LAN_Q, LAN_JITTER, seed=11,
         limits=None),
    # -d: the discipline decides and prints, and writes nothing.
    _row("debug-lan-64", "frequency", 20.0, LAN, 64, 1, LAN_Q, LAN_JITTER, seed=12,
         debug=True, limits=None),
]

# The server goes away after a day and its name moves to another server
# (rule 6); vorlok alone, since chronyd cannot be handed the moving name.
# Half an interval past the day, so that no request falls on the moment.
SCENARIOS.append(_row("move-lan-64", "move", 10.0, LAN, 64, 2, LAN_Q, LAN_JITTER, seed=18,
                      moves_at_s=DAY + 32.0))

# What the adaptive discipline claims, with the specified one beside it for
# the table (its own limits do not apply here: none of these rows is within
# what it was made for). -q is left at its default, 800 us, for it.
DEFAULT_Q = 800.0
RTT2 = "(+ 1e-3 (* 50e-6 (exponential)))"        # one hop past a LAN: 2 ms round trip
RTT20 = "(+ 10e-3 (* 500e-6 (exponential)))"     # a national path: 20 ms
RTT100 = "(+ 50e-3 (* 2.5e-3 (exponential)))"    # an intercontinental path: 100 ms
# Silent from 24 h to 30 h: every packet either way is dropped.
SILENT = "(+ 100e-6 (* 20e-6 (exponential)) (* -10 (equal 10800 time 97200)))"
# 1 % of the replies delayed by 10 to 50 ms more (popcorn spikes).
POPCORN = ("(+ 100e-6 (* 20e-6 (exponential)) "
           "(* (equal 0.005 (uniform) 0.005) (+ 10e-3 (* 40e-3 (uniform)))))")
ROUTE_AT = DAY
# From 24 h on, the requests take 1 ms longer (a route change on one way).
ROUTE_OUT = "(+ 100e-6 (* 20e-6 (exponential)) (* 1e-3 (equal 43200 time 129600)))"
SCENARIOS += [
    _row("rtt2-64", "path", 20.0, RTT2, 64, 2, DEFAULT_Q, 50.0, seed=25, limits=None),
    _row("rtt20-600", "path", 20.0, RTT20, 600, 4, DEFAULT_Q, 500.0, seed=26, limits=None),
    _row("rtt100-600", "path", 20.0, RTT100, 600, 4, DEFAULT_Q, 2500.0, seed=27, limits=None),
    _row("silent6h-lan-64", "outage", 10.0, SILENT, 64, 2, LAN_Q, LAN_JITTER, seed=28,
         loss=0.125, limits=None),
    _row("popcorn-lan-64", "outage", 10.0, POPCORN, 64, 2, LAN_Q, LAN_JITTER, seed=29,
         symmetric=False, limits=None),
    _row("route-lan-64", "outage", 10.0, LAN, 64, 2, LAN_Q, LAN_JITTER, seed=30,
         delay_out=ROUTE_OUT, shift_at_s=ROUTE_AT, shift_s=1e-3, symmetric=False, limits=None),
    _row("phase-lan-64", "phase", 20.0, LAN, 64, 2, LAN_Q, LAN_JITTER, seed=31,
         offset_s=0.5, limits=None),
]

# A reboot: a clock 10 ppm off started cold (kernel frequency 0, as after
# every reboot when nothing keeps the frequency), then the same clock
# started again from the frequency the cold run ended at, at 64 s and at the
# default 600 s. The cold rows' chronyd keeps a drift file, and the warm
# rows' chronyd starts from it. Warm limits (rule 5): lock 1024 s against
# the cold start's 12099 s at 64 s, 9600 s against 33191 s at 600 s; RMS
# offset after the first ring 22.6 and 33.1 us.
COLD_64 = _row("cold10-lan-64", "reboot", 10.0, LAN, 64, 2, LAN_Q, LAN_JITTER, seed=14,
               chrony_client=(f"driftfile {DRIFT_FILE}",))
COLD_600 = _row("cold10-lan-600", "reboot", 10.0, LAN, 600, 4, LAN_Q, LAN_JITTER, seed=16,
                chrony_client=(f"driftfile {DRIFT_FILE}",))
SCENARIOS += [COLD_64, _warm("warm10-lan-64", COLD_64, seed=15),
              COLD_600, _warm("warm10-lan-600", COLD_600, seed=17)]

# The long run: 30 simulated days of a wandering clock at 64 s.
LONG_RUN = _row("walk-lan-64-30d", "long", 10.0, LAN, 64, 30, LAN_Q, LAN_JITTER,
                Wander(walk=WALK_STEP), seed=13)

# A server that falls silent 4 h into the run and answers again 9.5 h
# later: the kernel's own handling of the sync state that vorlok writes,
# the journal's lines, and the return. Checked apart from the table (see
# check_silence in test_sim.py): the drops are no loss to figure on.
SILENT_FROM_S = 4 * 3600.0
SILENT_UNTIL_S = 13.5 * 3600.0


def _silent(t0, t1):
    """LAN delays, and from t0 to t1 (network time, s) a drop: -10 s added
    from t0 on and taken back from t1 on (each step one second wide)."""
    def step(t):
        return f"(min 1 (max 0 (+ time -{t!r})))"
    return f"(+ {LAN} (* -10 {step(t0)}) (* 10 {step(t1)}))"


SILENCE = _row("silent-lan-64", "silence", 5.0, _silent(SILENT_FROM_S, SILENT_UNTIL_S), 64,
               15.0 / 24.0, LAN_Q, LAN_JITTER, seed=18, limits=None,
               loss=(SILENT_UNTIL_S - SILENT_FROM_S) / (15.0 * 3600.0))
