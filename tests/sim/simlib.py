# SPDX-License-Identifier: BSD-2-Clause
"""Closed-loop runs under the clock and network simulator: node 1 is chronyd
as the server (a perfect clock), node 2 the client under test, vorlok -l or
chronyd; in a row where the server's name moves, node 3 is a second chronyd
server, node 1 falls silent and the name moves to node 3. Writes the simulator's configuration, starts the three processes,
and reads back what they left: the simulator's per-second offset and
frequency of node 2 against true time, vorlok's output, and the preload
shim's marker and resource lines.

Python 3 standard library only. Every process started here is ended by its
pid; every wait is bounded in time.
"""

import dataclasses
import math
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "system"))
import vlk_rig  # noqa: E402  (namespace entry and die-with-parent)

SERVER = "192.168.123.1"       # node 1 on the simulator's first network
SERVER2 = "192.168.123.3"      # node 3: the server a moving name moves to
MOVING_NAME = "pool.sim.test"  # the name vorlok is given in such a row
START_UNIX = 1262304000        # the simulator's start, 2010-01-01 00:00 UTC
START_DAY = 40177              # NTP day of the simulator's start, 2010-01-01
PPM = 1e-6
KERNEL_UNIT = 65536.0          # kernel frequency units per ppm
CLAMP = 16384000               # +-250 ppm in kernel units
STA_UNSYNC = 0x40              # the kernel's status bit: not synchronised
ERROR_LIMIT_US = 16000000      # the kernel's bound on the maximum error
DRIFT_FILE = "drift"           # chronyd's drift file, relative to its working directory
CLAMP_ADAPTIVE = 32768000      # +-500 ppm: the adaptive discipline uses the kernel's range
# The clients of every row: vorlok -l with the specified discipline, vorlok
# -l -a with the adaptive one, and chronyd.
VORLOK_CLIENTS = ("vorlok", "adaptive")
CLIENTS = VORLOK_CLIENTS + ("chronyd",)


@dataclasses.dataclass(frozen=True)
class Scenario:
    """One row of the scenario table (tests/sim/scenarios.py)."""
    name: str
    kind: str                  # the picture it belongs to
    freq: str                  # node 2's frequency error, s/s: a number or an expression
    delay: str                 # one-way delay each way, s; negative drops the packet
    interval: int              # vorlok -i; chronyd polls at the nearest power of two
    days: float
    min_delay_us: float        # vorlok -q: the smallest round trip the path allows
    offset_s: float = 0.0      # node 2's clock error at the start
    step_first: bool = False   # vorlok -s -g: step the clock at the first reply
    debug: bool = False        # vorlok -d: the discipline runs but writes nothing
    vorlok_args: tuple = ()    # further options, placed before -h
    chrony_client: tuple = ()  # further chronyd client directives
    loss: float = 0.0          # the share of packets the delay expression drops
    seed: int = 1
    warm_from: str = ""        # a row of the same clock whose run ends where this one starts
    moves_at_s: float = 0.0    # above 0: then node 1 falls silent, and the name vorlok is
                               # given moves from node 1 to node 3 (vorlok alone)
    limits: object = None      # scenarios.Limits of the specified discipline
    adaptive_limits: object = None  # scenarios.AdaptiveLimits of the adaptive one
    delay_out: str = ""        # the client-to-server delay when it differs from delay
    shift_at_s: float = 0.0    # from here the outbound delay is longer by shift_s
    shift_s: float = 0.0
    lock_band_us: float = 0.0  # the lock band: |offset| within it from the lock time on
    symmetric: bool = True     # both ways have the same delay distribution at all times


@dataclasses.dataclass
class Run:
    scenario: Scenario
    client: str
    offset: list               # node 2 minus true time, s, one per second from t = 0
    freq: list                 # node 2's frequency error, s/s, one per second
    stdout: str = ""
    shim_log: str = ""
    usage: str = ""
    drift: str = ""            # chronyd's drift file when the run ended, if it wrote one
    wall_s: float = 0.0
    vorlok: str = ""           # the program that ran (for replaying its log)


def chrony_poll(interval):
    return max(-6, min(24, round(math.log2(interval))))


def clients(sc):
    """The clients a row runs with: both disciplines, and chronyd, which has
    no -d, and cannot be handed the simulated moving name."""
    return VORLOK_CLIENTS if sc.debug or sc.moves_at_s else CLIENTS


def nodes(sc):
    return 3 if sc.moves_at_s else 2


def sim_config(sc):
    to1 = sc.delay
    out1 = sc.delay_out or sc.delay
    if sc.moves_at_s:
        # From moves_at_s on, every packet to and from node 1 is dropped.
        silent = f"(* -1000 (min 1 (max 0 (+ time {-sc.moves_at_s!r}))))"
        to1 = f"(+ {sc.delay} {silent})"
        out1 = f"(+ {out1} {silent})"
    lines = [f"node2_freq = {sc.freq}", f"node2_offset = {sc.offset_s!r}",
             f"node1_delay2 = {to1}", f"node2_delay1 = {out1}"]
    if sc.moves_at_s:
        lines += [f"node3_delay2 = {sc.delay}", f"node2_delay3 = {sc.delay}"]
    return "\n".join(lines) + "\n"


def moving_name_spec(sc):
    """VLK_SIM_NAME for the sim shim: the name, node 1 until the move, then node 3."""
    return f"{MOVING_NAME} {SERVER} {START_UNIX + int(sc.moves_at_s)} {SERVER2}"


def vorlok_argv(vorlok, sc, adaptive=False):
    """vorlok -l as the row asks for it; the adaptive discipline (-a) gets no
    -q: it learns the path."""
    argv = [vorlok]
    if sc.debug:
        argv.append("-d")
    argv += ["-l", "-i", str(sc.interval)]
    argv += ["-a"] if adaptive else ["-q", repr(sc.min_delay_us)]
    if sc.step_first:
        argv += ["-s", "-g", "1000000"]      # the first accepted reply ends the stepping
    argv += list(sc.vorlok_args) + ["-h", MOVING_NAME if sc.moves_at_s else SERVER]
    return argv


def chrony_server_conf(d, node=1):
    return f"pidfile {d}/chronyd.{node}.pid\nlocal stratum 1\nallow\ncmdport 0\n"


def chrony_client_conf(d, sc):
    p = chrony_poll(sc.interval)
    lines = [f"pidfile {d}/chronyd.2.pid", "cmdport 0",
             f"server {SERVER} minpoll {p} maxpoll {p}"]
    if sc.step_first:
        lines.append("makestep 0.1 3")
    lines += list(sc.chrony_client)
    return "\n".join(lines) + "\n"


def _read_column(path, col):
    out = []
    with open(path) as f:
        for line in f:
            out.append(float(line.split("\t")[col]))
    return out


def _stop(proc, grace):
    """Waits up to grace seconds for proc, then ends it by its pid."""
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=10)


def run(sc, client, paths, workdir, extra_env=None, timeout=600, files=None):
    """Runs one scenario with vorlok or chronyd as node 2 and returns a Run.
    paths: dict with vorlok, shim, clknetsim (the server) and clknetsim_so;
    files: {name: text} written into the run's directory before it starts
    (a drift file handed to chronyd)."""
    os.makedirs(workdir, exist_ok=True)
    for name in os.listdir(workdir):
        os.unlink(os.path.join(workdir, name))
    for name, text in (files or {}).items():
        with open(os.path.join(workdir, name), "w") as f:
            f.write(text)
    sock = os.path.join(workdir, "sock")
    conf = os.path.join(workdir, "conf")
    with open(conf, "w") as f:
        f.write(sim_config(sc))
    for node in (1, 3)[:nodes(sc) - 1]:
        with open(os.path.join(workdir, f"chrony.{node}.conf"), "w") as f:
            f.write(chrony_server_conf(workdir, node))
    base = dict(os.environ, CLKNETSIM_SOCKET=sock, CLKNETSIM_RANDOM_SEED=str(sc.seed),
                CLKNETSIM_CONNECT_TIMEOUT="30")
    base.pop("LD_PRELOAD", None)
    # A sanitized build must accept preloads ahead of its runtime.
    base["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                  "verify_asan_link_order=0"]))
    procs = []

    def start(node, argv, preload, log, env_more=None):
        env = dict(base, CLKNETSIM_NODE=str(node), LD_PRELOAD=preload, **(env_more or {}))
        out = open(os.path.join(workdir, log), "w")
        p = subprocess.Popen(argv, env=env, stdout=out, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL, cwd=workdir,
                             preexec_fn=vlk_rig._die_with_parent())
        out.close()
        procs.append(p)

    start(1, ["chronyd", "-d", "-f", os.path.join(workdir, "chrony.1.conf")],
          paths["clknetsim_so"], "node1.log")
    if nodes(sc) == 3:
        start(3, ["chronyd", "-d", "-f", os.path.join(workdir, "chrony.3.conf")],
              paths["clknetsim_so"], "node3.log")
    if client in VORLOK_CLIENTS:
        shim_env = {"VLK_SIM_SHIM_LOG": os.path.join(workdir, "shim.log")}
        if sc.moves_at_s:
            shim_env["VLK_SIM_NAME"] = moving_name_spec(sc)
        shim_env.update(extra_env or {})
        start(2, vorlok_argv(paths["vorlok"], sc, client == "adaptive"),
              paths["shim"] + ":" + paths["clknetsim_so"], "node2.log", shim_env)
    else:
        with open(os.path.join(workdir, "chrony.2.conf"), "w") as f:
            f.write(chrony_client_conf(workdir, sc))
        start(2, ["chronyd", "-d", "-f", os.path.join(workdir, "chrony.2.conf")],
              paths["clknetsim_so"], "node2.log")
    limit = int(sc.days * 86400)
    t0 = time.monotonic()
    try:
        with open(os.path.join(workdir, "stats"), "w") as st, \
             open(os.path.join(workdir, "server.log"), "w") as lg:
            server = subprocess.run(
                [paths["clknetsim"], "-s", sock, "-o", os.path.join(workdir, "log.offset"),
                 "-f", os.path.join(workdir, "log.freq"), "-l", str(limit), conf,
                 str(nodes(sc))],
                stdout=st, stderr=lg, stdin=subprocess.DEVNULL, cwd=workdir, timeout=timeout,
                env=dict(base), preexec_fn=vlk_rig._die_with_parent())
    finally:
        for p in procs:
            _stop(p, 10)
    wall = time.monotonic() - t0
    if server.returncode != 0:
        raise RuntimeError(f"{sc.name}/{client}: simulator failed ({server.returncode}): "
                           + _tail(os.path.join(workdir, "server.log"))
                           + _tail(os.path.join(workdir, "node2.log")))
    r = Run(sc, client, _read_column(os.path.join(workdir, "log.offset"), 1),
            _read_column(os.path.join(workdir, "log.freq"), 1), wall_s=wall)
    r.stdout = _slurp(os.path.join(workdir, "node2.log"))
    r.shim_log = _slurp(os.path.join(workdir, "shim.log"))
    r.usage = _slurp((extra_env or {}).get("VLK_SIM_USAGE", ""))
    r.drift = _slurp(os.path.join(workdir, DRIFT_FILE))
    r.vorlok = paths["vorlok"]
    return r


def _slurp(path):
    if not path or not os.path.exists(path):
        return ""
    with open(path, errors="replace") as f:
        return f.read()


def _tail(path, n=20):
    return "\n".join(_slurp(path).splitlines()[-n:]) + "\n"


# ------------------------------------------------------------ vorlok's output

MEAS = re.compile(r"^(\d+) (\d{5,})\.(\d{3,})  +(-?[\d.]+) +(-?[\d.]+)  +(-?[\d.]+) +(-?[\d.]+) +(-?\d+)$")
ADAPTIVE = re.compile(r"^# adaptive (fit|start|aside|step) window (\d+) span (\S+) phase (\S+) "
                      r"\[(\S+) (\S+)\] freq (\S+) \[(\S+) (\S+)\] pull (\S+) "
                      r"computed_freq (-?\d+)$")
HOLD = re.compile(r"^# adaptive hold (\d+) (\d{5,})\.(\d{3,}) freq (\S+) computed_freq (-?\d+)$")
BOX = re.compile(r"^# box \[\( (\S+) , (\S+) \)  \( (\S+) , (\S+) \)\]  delta_f (\S+)  computed_freq (-?\d+)$")


@dataclasses.dataclass
class Sample:
    t: float                   # simulated seconds since the start (arrival, ms resolution)
    day: int
    elapsed: float
    skew: float
    dispersion: float
    freq: int                  # kernel frequency read for this reply
    box: tuple = None          # (min slope, min phase, max slope, max phase, delta_f, computed)
    inconsistent: bool = False
    fit: tuple = None          # the adaptive line: (kind, window, span, phase, lo, hi, freq,
                               #   lo, hi, pull, computed); computed is what it writes
    held: tuple = ()           # holds before this reply: ((t, freq ppm, computed), ...)


def sample_time(m):
    """Simulated seconds since the start at the arrival of a measurement
    line (a match of MEAS), to the millisecond."""
    return (int(m[1]) - START_DAY) * 86400 + int(m[2]) + int(m[3]) / 1000.0


def parse_vorlok(text):
    """The measurement lines, each with the discipline line printed for it
    (the discipline prints before the measurement line of its sample)."""
    samples, pending, incons, other = [], None, False, []
    fit, held = None, []
    for line in text.splitlines():
        m = MEAS.match(line)
        if m:
            samples.append(Sample(sample_time(m), int(m[1]),
                                  float(m[4]), float(m[6]), float(m[7]), int(m[8]),
                                  pending, incons, fit, tuple(held)))
            pending, incons, fit, held = None, False, None, []
            continue
        b = BOX.match(line)
        a = ADAPTIVE.match(line)
        h = HOLD.match(line)
        if b:
            pending = tuple(float(x) for x in b.groups()[:5]) + (int(b[6]),)
        elif a:
            fit = (a[1], int(a[2])) + tuple(float(x) for x in a.groups()[2:10]) + (int(a[11]),)
        elif h:
            held.append(((int(h[1]) - START_DAY) * 86400 + int(h[2]) + int(h[3]) / 1000.0,
                         float(h[4]), int(h[5])))
        elif line == "# inconsistent":
            incons = True
        elif line.startswith("packet of length") or line.startswith("Source: INET"):
            pass
        else:
            other.append(line)
    return samples, other


def clamp(freq):
    return max(-CLAMP, min(CLAMP, freq))


def final_freq(samples, tail_holds=()):
    """The kernel frequency when a run ended: the last one written (the last
    reply's decision, clamped; or the adaptive discipline's decision, or a
    hold after it), or the one read at the last reply when that reply
    brought no decision."""
    if tail_holds:
        return tail_holds[-1][2]
    last = samples[-1]
    if last.fit is not None:
        return last.fit[10]
    return clamp(last.box[5]) if last.box is not None else last.freq


def tail_holds(text):
    """The hold lines after the last measurement line."""
    out = []
    for line in text.splitlines():
        if MEAS.match(line):
            out = []
        h = HOLD.match(line)
        if h:
            out.append((0.0, float(h[4]), int(h[5])))
    return tuple(out)


def initial_freq(sc):
    """The value of the last -f among the row's further options, or None."""
    args = list(sc.vorlok_args)
    at = [k for k, a in enumerate(args) if a == "-f" and k + 1 < len(args)]
    return int(args[at[-1] + 1]) if at else None


def boot_limit_us(sc):
    """The value of the last -b among the row's further options, or 0."""
    args = list(sc.vorlok_args)
    at = [k for k, a in enumerate(args) if a == "-b" and k + 1 < len(args)]
    return int(args[at[-1] + 1]) if at else 0


def hand_back(sc, client, first):
    """A start from where the run `first` of the same clock ended, as a
    service hands it back after a reboot: vorlok gets -f with the kernel
    frequency that run ended at, chronyd the drift file it left. Returns the
    scenario to run and the files for its directory."""
    if client in VORLOK_CLIENTS:
        samples, _ = parse_vorlok(first.stdout)
        if not samples:
            raise RuntimeError(f"{sc.warm_from} measured nothing to start from")
        f = ("-f", str(final_freq(samples, tail_holds(first.stdout))))
        return dataclasses.replace(sc, vorlok_args=tuple(sc.vorlok_args) + f), None
    if not first.drift:
        raise RuntimeError(f"{sc.warm_from} left no drift file to start from")
    return sc, {DRIFT_FILE: first.drift}


# ------------------------------------------------------------------ figures

@dataclasses.dataclass
class Figures:
    rms_offset_us: float
    max_offset_us: float
    rms_freq_ppm: float
    lock_s: float              # from then on |frequency error| < 1 ppm; inf if never
    band_lock_s: float = math.inf  # from then on |offset| within the row's lock band


def _last_beyond(series, limit):
    """The second after the last one at which |series| exceeds limit: 0 when
    it never does, inf when it still does at the end."""
    for i in range(len(series) - 1, -1, -1):
        if abs(series[i]) > limit:
            return math.inf if i + 1 >= len(series) else float(i + 1)
    return 0.0


def offset_error(r):
    """Node 2's offset less the offset the row's path makes every client
    keep (a delay that changes on one way only shifts the measured offset
    by half the change, and so the clock that follows it)."""
    sc = r.scenario
    if not sc.shift_at_s:
        return r.offset
    at = int(sc.shift_at_s)
    return r.offset[:at] + [x - sc.shift_s / 2.0 for x in r.offset[at:]]


def figures(r, settle_s, until_s=None):
    """RMS and maximum offset and RMS frequency error from settle_s to until_s
    (the end when None); the lock times of the whole run."""
    offsets = offset_error(r)
    end = len(offsets) if until_s is None else int(until_s)
    off = offsets[int(settle_s):end]
    fr = r.freq[int(settle_s):end]
    band = r.scenario.lock_band_us * 1e-6
    return Figures(rms_offset_us=math.sqrt(sum(x * x for x in off) / len(off)) * 1e6,
                   max_offset_us=max(abs(x) for x in off) * 1e6,
                   rms_freq_ppm=math.sqrt(sum(x * x for x in fr) / len(fr)) * 1e6,
                   lock_s=_last_beyond(r.freq, PPM),
                   band_lock_s=_last_beyond(offsets, band) if band > 0 else math.inf)


def true_offset_us(r, t):
    """Node 2's clock minus true time at simulated second t (interpolated)."""
    i = int(t)
    a = r.offset[min(i, len(r.offset) - 1)]
    b = r.offset[min(i + 1, len(r.offset) - 1)]
    return (a + (b - a) * (t - i)) * 1e6
