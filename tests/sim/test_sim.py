# SPDX-License-Identifier: BSD-2-Clause
"""Live mode in a closed loop: the built vorlok -l steers node 2's clock
under the clock and network simulator against chronyd (node 1); every row
of tests/sim/scenarios.py is run three times, with vorlok -l (the specified
discipline), with vorlok -l -a (the adaptive one) and with chronyd as the
client, each vorlok run checked against its limits and invariants (the
adaptive one also against chronyd's figures of the same row), and all
printed as one table. The 30-day run prints its peak RSS and CPU time per
sample, day by day, for both disciplines.

usage: test_sim.py VORLOK SIM_SHIM CLKNETSIM_BUILD_DIR|-
The environment variable VLK_SIM_ONLY (a comma-separated list of row names)
runs only those rows; VLK_SIM_KEEP names a directory that keeps the runs.
"""

import concurrent.futures
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import simlib  # noqa: E402
import scenarios  # noqa: E402
import vlk_rig  # noqa: E402

HOW_TO_GET = ("clknetsim, the clock and network simulator, was not found: clone its public "
              "repository (mlichvar/clknetsim) and set CLKNETSIM_DIR to it, then configure "
              "the build again")


def sim_second(r, t):
    """The simulated second at which node 2's clock read t."""
    return int(t - simlib.true_offset_us(r, t) * 1e-6)


def check_writes(r, writes):
    """Writes of the kernel frequency, (local time, before, written) in
    order: the simulated clock's rate must jump by exactly each step. Writes
    less than four seconds apart (a correction that ends right before a
    reply) are checked as one step. Gives the error text, or None."""
    k = 0
    while k < len(writes):
        last = k
        while (last + 1 < len(writes)
               and sim_second(r, writes[last + 1][0]) - sim_second(r, writes[last][0]) < 4):
            last += 1
        t, before, _ = writes[k]
        written = writes[last][2]
        # The simulator logs the frequency once a second, a second late;
        # the window spans the writes, and no other falls in it.
        i, j = sim_second(r, t), sim_second(r, writes[last][0])
        jump = (r.freq[min(j + 3, len(r.freq) - 1)] - r.freq[max(i - 1, 0)]) / simlib.PPM
        # The kernel's adjustment scales the clock's own rate: the simulated
        # rate is (1 + own) (1 + adjustment).
        rate = r.freq[max(i - 1, 0)]
        own = (1.0 + rate) / (1.0 + before / simlib.KERNEL_UNIT * simlib.PPM)
        want = (written - before) / simlib.KERNEL_UNIT * own
        if abs(jump - want) > 0.01:   # ppm: the wander within the window
            return (f"write of {written} at {t:.0f} s moved the simulated frequency by "
                    f"{jump:.4f} ppm, not {want:.4f}")
        k = last + 1
    return None


def check_replay(r):
    """The run's measurement and "# adaptive" lines replayed with -a -r give
    its decisions again, line for line: all but the line of a reply that set
    the clock (replay cannot see a step) and a hold after the last reply.
    The replies held back by the step at start (-b) never reached the
    discipline: they are left out, as the README tells a user to."""
    lines = [x for x in r.stdout.splitlines()
             if simlib.MEAS.match(x) or x.startswith("# adaptive ")]
    if "-b" in r.scenario.vorlok_args:
        first = next((k for k, x in enumerate(lines) if x.startswith("# adaptive ")), len(lines))
        lines = lines[first:]
    res = subprocess.run([r.vorlok, "-a", "-r"], input="\n".join(lines) + "\n",
                         capture_output=True, text=True, timeout=120, check=False)
    if res.returncode != 0:
        return [f"-a -r of the run's log: status {res.returncode}: {res.stderr.strip()}"]
    live = [x for x in lines if x.startswith("# adaptive ")]
    replayed = [x for x in res.stdout.splitlines() if x.startswith("# adaptive ")]
    if live and simlib.HOLD.match(live[-1]) and len(replayed) == len(live) - 1:
        live = live[:-1]
    if len(live) != len(replayed):
        return [f"-a -r of the run's log: {len(replayed)} decision lines, {len(live)} live"]
    for k, (a, b) in enumerate(zip(live, replayed)):
        if a != b and not (k == 0 and r.scenario.step_first):
            return [f"-a -r of the run's log differs at decision {k + 1}: live {a!r}, "
                    f"replayed {b!r}"]
    return []


def check_invariants(r, samples, other):
    """What must hold in every row: see the text of scenarios.py."""
    sc, errs = r.scenario, []
    adaptive = r.client == "adaptive"
    clamp = simlib.CLAMP_ADAPTIVE if adaptive else simlib.CLAMP
    if "sim shim loaded" not in r.shim_log:
        errs.append("the simulator shim was not in effect")
    if not samples:
        return errs + ["no measurement line: " + " | ".join(other[-5:])]
    if samples[0].day != simlib.START_DAY or samples[0].t > sc.interval + 2:
        errs.append(f"first reply not on the simulated clock: day {samples[0].day}")
        return errs
    if other:
        bad = [x for x in other if not (sc.debug or x.startswith("vorlok:"))]
        if bad:
            errs.append("unexpected output: " + " | ".join(bad[:3]))
    expect = sc.days * 86400 / sc.interval * (1.0 - sc.loss)
    if len(samples) < 0.8 * expect:
        errs.append(f"{len(samples)} replies measured, {expect:.0f} expected")
    worst, misses = 0.0, []
    limit = simlib.boot_limit_us(sc)
    for s in samples:
        if s.t < 2 or (limit > 0 and abs(s.skew) > limit):
            continue                       # measured before a step: its second is moved
        t_true = s.t - simlib.true_offset_us(r, s.t) * 1e-6
        miss = s.skew + simlib.true_offset_us(r, t_true)
        misses.append(miss)
        worst = max(worst, abs(miss) - s.elapsed / 2)
    if worst > 2.0:
        errs.append(f"a measured offset misses the true one by {worst:.1f} us "
                    "beyond half its round trip")
    # Both directions have the same delay distribution, so the errors average
    # out: a late or early arrival stamp, which a single reply cannot tell
    # from an asymmetric path, shows as a bias here.
    if len(misses) > 10 and sc.symmetric:
        mean = sum(misses) / len(misses)
        spread = math.sqrt(sum((x - mean) ** 2 for x in misses) / (len(misses) - 1))
        if abs(mean) > 5.0 * spread / math.sqrt(len(misses)) + 1.0:
            errs.append(f"the measured offsets are biased by {mean:.1f} us")
    if limit > 0:
        errs += check_boot_step(r, limit)
    f0 = simlib.initial_freq(sc)
    if f0 is not None:
        # -f acts before the first request: the first reply reads its value,
        # and the simulated clock runs at it from the first second on.
        want = ((1.0 + r.freq[0]) * (1.0 + f0 / simlib.KERNEL_UNIT * simlib.PPM) - 1.0)
        if samples[0].freq != f0:
            errs.append(f"-f {f0}: the first reply reads {samples[0].freq}")
        elif abs(r.freq[1] - want) > 0.01 * simlib.PPM:
            errs.append(f"-f {f0}: the simulated frequency error is {r.freq[1] / simlib.PPM:.4f} "
                        f"ppm, not {want / simlib.PPM:.4f}")
    freq_now = 0
    writes = []
    for k, s in enumerate(samples):
        late = []   # ended at this reply's millisecond, after its frequency was read
        if k and not sc.debug:
            # The end of a correction writes the frequency between replies.
            for t, _, written in s.held:
                if t >= s.t and s.freq == freq_now:
                    late.append((t, written))
                    continue
                if written != freq_now:
                    writes.append((t, freq_now, written))
                freq_now = written
        if abs(s.freq) > clamp:
            errs.append(f"kernel frequency {s.freq} beyond {clamp / 65536:.0f} ppm at {s.t:.0f} s")
            break
        if k and s.freq != freq_now:
            errs.append(f"reply at {s.t:.0f} s reads {s.freq}, {freq_now} was written")
            break
        for t, written in late:
            if written != freq_now:
                writes.append((t, freq_now, written))
            freq_now = written
        decided = s.fit if adaptive else s.box
        if decided is not None and not sc.debug:
            written = s.fit[10] if adaptive else simlib.clamp(s.box[5])
            if written != s.freq:
                writes.append((s.t, s.freq, written))
            freq_now = written
        elif k == 0:
            freq_now = s.freq
    e = check_writes(r, writes)
    if e:
        errs.append(e)
    # Every reply the discipline is given prints its line; with -b the
    # first ones, held back for the step at start, are not given to it.
    given = samples
    if "-b" in sc.vorlok_args:
        first = next((k for k, s in enumerate(samples) if s.fit is not None), len(samples))
        given = samples[first:]
    if adaptive and any(s.fit is None for s in given):
        errs.append("a reply without its \"# adaptive\" line")
    if adaptive and not sc.debug:   # with -d live mode writes nothing; replay simulates it
        errs += check_replay(r)
    if sc.debug:
        if any(s.freq != 0 for s in samples) or max(r.freq) != min(r.freq):
            errs.append("-d: the frequency was written")
        if not any(s.fit if adaptive else s.box for s in samples):
            errs.append("-d: the discipline made no decision")
    return errs + check_sync_writes(r, samples)


def sync_writes(shim_log):
    """The simulated kernel's NTP state after each write: (simulated Unix
    time, status, maxerror, esterror)."""
    out = []
    for line in shim_log.splitlines():
        if line.startswith("sync "):
            _, t, status, maxerror, esterror = line.split()
            out.append((float(t), int(status, 16), int(maxerror), int(esterror)))
    return out


def check_sync_writes(r, samples):
    """Every decision with a band, and nothing else, writes the kernel's NTP
    state: STA_UNSYNC cleared, the maximum error the band's edge furthest
    from zero plus the root dispersion (the server, chronyd as a local
    stratum 1, has no root delay), the estimated error the band's half-width,
    each rounded up to whole us (the box line gives the phases to 0.05 us,
    so 1 us either way); with -d nothing at all."""
    writes = sync_writes(r.shim_log)
    if r.scenario.debug:
        return ["-d: the kernel's sync state was written"] if writes else []
    adaptive = r.client == "adaptive"
    if adaptive:
        # The adaptive discipline's band is that of a window of two samples
        # or more; its line gives the band's phases to 0.1 us. Its estimated
        # error adds the noise it sees, which is not printed, in quadrature:
        # no more than the round trip of the longest exchange.
        boxes = [s for s in samples if s.fit is not None and s.fit[1] >= 2]
        worst = max((s.elapsed for s in samples), default=0.0)
    else:
        boxes = [s for s in samples if s.box is not None]
    if len(writes) != len(boxes):
        return [f"{len(writes)} sync state writes for {len(boxes)} decisions with a band"]
    for s, (t, status, maxerror, esterror) in zip(boxes, writes):
        lo, hi = sorted((s.fit[4], s.fit[5]) if adaptive else (s.box[1], s.box[3]))
        want_max = math.ceil(max(abs(lo), abs(hi)) + s.dispersion)
        want_est = math.ceil((hi - lo) / 2)
        est_top = math.ceil(math.hypot((hi - lo) / 2, worst)) if adaptive else want_est
        start = simlib.START_DAY * 86400 - vlk_rig.NTP_EPOCH
        if status & simlib.STA_UNSYNC or abs(t - start - s.t) > 1.0 or \
                abs(maxerror - want_max) > 1 or not want_est - 1 <= esterror <= est_top + 1:
            return [f"sync state at {t - start:.0f} s: status {status:#x}, errors {maxerror} "
                    f"and {esterror} us, for the decision at {s.t:.0f} s: {want_max} and {want_est}"]
    return []


def check_silence(r, samples, other):
    """The silent row: the last decision before the silence wrote the
    kernel's state; from then on the simulated kernel grows the maximum
    error by 500 us every second (the trace read at each wait) and sets
    STA_UNSYNC once it would pass 16 s; the run says so after three silent
    intervals, once, and again when a reply comes back; a decision after
    the return writes the state again. Gives the errors and what an
    administrator sees, as lines."""
    start = simlib.START_DAY * 86400 - vlk_rig.NTP_EPOCH
    t0, t1 = scenarios.SILENT_FROM_S, scenarios.SILENT_UNTIL_S
    writes = [(t - start, st, m) for t, st, m, _ in sync_writes(r.shim_log)]
    trace = []
    for line in r.shim_log.splitlines():
        if line.startswith("kernel "):
            _, t, status, maxerror, _ = line.split()
            trace.append((float(t) - start, int(status, 16), int(maxerror)))
    before = [w for w in writes if w[0] < t0 + 1]
    after = [w for w in writes if w[0] > t1]
    if not before or not after or not trace:
        return [f"sync writes before/after the silence: {len(before)}/{len(after)}, "
                f"{len(trace)} kernel reads"], []
    tw, _, mw = before[-1]
    errs, unsync_at = [], None
    for t, status, maxerror in trace:
        if not tw < t < after[0][0]:
            continue
        grown = mw + 500 * math.floor(t - tw)
        if grown > simlib.ERROR_LIMIT_US:
            ok = maxerror == simlib.ERROR_LIMIT_US and status & simlib.STA_UNSYNC
            unsync_at = t if unsync_at is None else unsync_at
        else:
            ok = abs(maxerror - grown) <= 1000 and not status & simlib.STA_UNSYNC
        if not ok:
            errs.append(f"at {t:.0f} s the kernel holds {maxerror} us, status {status:#x}: "
                        f"{grown} us grown from {mw} us written at {tw:.0f} s")
            break
    if unsync_at is None:
        errs.append("STA_UNSYNC never came back during the silence")
    last = trace[-1]
    if last[1] & simlib.STA_UNSYNC or last[2] >= simlib.ERROR_LIMIT_US:
        errs.append(f"after the return the kernel stays unsynchronised: {last}")
    told = [x for x in other if "no reply accepted for" in x]
    back = [x for x in other if "accepted again after" in x]
    want = f"vorlok: {simlib.SERVER}: no reply accepted for 3 intervals (192 s)"
    if told != [want] or len(back) != 1 or \
            not re.fullmatch(rf"vorlok: {re.escape(simlib.SERVER)}: a reply accepted again "
                             r"after (\d+) silent intervals", back[0]):
        errs.append(f"the journal's lines: {told} {back}")
    lines = r.stdout.splitlines()
    at = lines.index(want) if want in lines else -1
    prev = [simlib.MEAS.match(x) for x in lines[:at] if simlib.MEAS.match(x)]
    if at < 0 or not prev or not t0 <= simlib.sample_time(prev[-1]) + 3 * 64 <= t0 + 4 * 64:
        errs.append("the silence was not told three intervals after the last reply")
    seen = [f"the last state written before the silence: maxerror {mw} us at {tw / 3600:.2f} h",
            f"STA_UNSYNC set again by the kernel at {unsync_at / 3600:.2f} h"
            if unsync_at else "STA_UNSYNC not set again",
            f"replies again from {t1 / 3600:.2f} h; the state written again at "
            f"{after[0][0] / 3600:.2f} h, maxerror {after[0][2]} us"]
    return errs, seen


def check_boot_step(r, limit_us):
    """-b: one step, at the second reply (2 s after the first), to within
    1 ms of true time; no jump beyond the limit anywhere else."""
    errs = []
    start = r.offset[0]
    if abs(start) * 1e6 <= limit_us:
        return [f"-b: the row starts {start:.3f} s off, within the limit: nothing to step"]
    if abs(r.offset[2] - start) > 1e-3:
        errs.append(f"-b: stepped before the second reply: {r.offset[2]:.6f} s off at 2 s")
    if abs(r.offset[4]) > 1e-3:
        errs.append(f"-b: still {r.offset[4]:.6f} s off at 4 s")
    jumps = [t for t in range(5, len(r.offset)) if abs(r.offset[t] - r.offset[t - 1]) * 1e6 > limit_us]
    if jumps:
        errs.append(f"-b: the clock jumped again at {jumps[0]} s")
    return errs


def check_move(r, samples):
    """Rule 6 of scenarios.py: the name moved to node 3 within 9 intervals
    of node 1's silence, said once, looked up once more. Gives the errors
    and the time from the silence to the first reply from node 3."""
    sc, errs = r.scenario, []
    lines = r.stdout.splitlines()
    told = [x for x in lines if x.startswith(f"vorlok: {simlib.MOVING_NAME}")]
    # The silence is told at its third interval, the move at the eighth,
    # and the first reply of the new server ends the silence.
    want = [f"vorlok: {simlib.MOVING_NAME}: no reply accepted for 3 intervals "
            f"({3 * sc.interval} s)",
            f"vorlok: {simlib.MOVING_NAME} moved from {simlib.SERVER} to {simlib.SERVER2} "
            "(no reply for 8 intervals)",
            f"vorlok: {simlib.MOVING_NAME}: a reply accepted again after 8 silent intervals"]
    if told != want:
        errs.append(f"said {told}, not {want}")
    lookups = [x for x in r.shim_log.splitlines() if x.startswith("lookup ")]
    if lookups != [f"lookup {simlib.MOVING_NAME} {simlib.SERVER}",
                   f"lookup {simlib.MOVING_NAME} {simlib.SERVER2}"]:
        errs.append(f"lookups: {lookups}")
    # The server of each measurement line: the Source line before it.
    hosts, source = [], None
    for line in lines:
        if line.startswith("Source: "):
            source = line.split()[-1]
        elif simlib.MEAS.match(line):
            hosts.append(source)
    if len(hosts) != len(samples):
        return errs + ["measurement lines and samples differ"], None
    moved = [k for k, h in enumerate(hosts) if h == simlib.SERVER2]
    if not moved or hosts[:moved[0]] != [simlib.SERVER] * moved[0] or \
            hosts[moved[0]:] != [simlib.SERVER2] * (len(hosts) - moved[0]):
        return errs + ["the replies do not go over from node 1 to node 3 once"], None
    gap = samples[moved[0]].t - sc.moves_at_s
    if not 8 * sc.interval <= gap <= 9 * sc.interval + 1:
        errs.append(f"the first reply from node 3 came {gap:.1f} s after node 1 fell silent, "
                    f"not within 8 to 9 intervals")
    if samples[moved[0] - 1].t > sc.moves_at_s:
        errs.append("node 1 answered after it fell silent")
    return errs, gap


def max_offset_limit(r, samples):
    lim = r.scenario.limits
    widest = max(s.elapsed + s.dispersion - r.scenario.min_delay_us
                 for s in samples if s.t >= lim.settle_s)
    return widest + lim.max_offset_extra_us


def check_limits(r, samples, fig):
    lim, errs = r.scenario.limits, []
    if lim is None:
        return errs
    max_lim = max_offset_limit(r, samples)
    for what, got, limit in (("lock time s", fig.lock_s, lim.lock_s),
                             ("RMS offset us", fig.rms_offset_us, lim.rms_offset_us),
                             ("max offset us", fig.max_offset_us, max_lim),
                             ("RMS frequency ppm", fig.rms_freq_ppm, lim.rms_freq_ppm)):
        if not got <= limit:
            errs.append(f"{what} {got:.4g} above its limit {limit:.4g}")
    return errs


def check_adaptive_limits(r, fig, chrony):
    """Rules 7 to 9 and 12 of scenarios.py; chrony: chronyd's figures of
    the same row in the same window, or None."""
    sc, lim, errs = r.scenario, r.scenario.adaptive_limits, []
    if lim is None:
        return errs
    checks = [("lock time s", fig.band_lock_s, lim.lock_s),
              ("RMS offset us", fig.rms_offset_us, lim.rms_offset_us),
              ("RMS frequency ppm", fig.rms_freq_ppm, lim.rms_freq_ppm)]
    if chrony is not None:
        # A phase error at the start that the kernel's +-500 ppm take longer
        # to pull in than chronyd takes (it slews with the tick as well):
        # the time rule 7 grants for it instead.
        lock = 2.0 * chrony.band_lock_s + sc.interval
        if sc.offset_s and not scenarios.stepped_at_start(
                {"step_first": sc.step_first, "vorlok_args": sc.vorlok_args}):
            lock = max(lock, lim.lock_s)
        checks += [("lock time s against chronyd's", fig.band_lock_s, lock),
                   ("RMS offset us against chronyd's", fig.rms_offset_us,
                    1.25 * chrony.rms_offset_us),
                   ("RMS frequency ppm against chronyd's", fig.rms_freq_ppm,
                    1.25 * chrony.rms_freq_ppm)]
    for what, got, limit in checks:
        if not got <= limit:
            errs.append(f"{what} {got:.4g} above its limit {limit:.4g}")
    return errs


def usage_by_day(usage):
    """(day, peak RSS kB, CPU us per sample in that day) from the shim's
    resource lines, for each whole simulated day."""
    rows = []
    for line in usage.splitlines():
        t, rss, ut, st = (int(x) for x in line.split())
        rows.append((t - 1262304000, rss, ut + st))
    out, start = [], 0
    for day in range(1, 31):
        idx = [k for k in range(start, len(rows)) if rows[k][0] < day * 86400]
        if not idx:
            break
        last = idx[-1]
        n = last - start + 1
        cpu = (rows[last][2] - (rows[start - 1][2] if start else 0)) / n
        out.append((day, rows[last][1], cpu))
        start = last + 1
    return out


def check_long_run(days):
    """The long run must cover its 30 days. Its peak RSS and CPU time per
    sample are figures, printed for the reader and doc/simulation.md, and not
    judged here: they depend on the machine and its load."""
    if len(days) < 30:
        return [f"the long run covered {len(days)} days, not 30"]
    return []


CLIENT_NAMES = {"vorlok": "vorlok -l", "adaptive": "vorlok -l -a", "chronyd": "chronyd"}


def hours(s):
    return "never" if math.isinf(s) else f"{s / 3600:.2f}"


def table(rows):
    lines = ["| scenario | client | RMS offset (us) | max offset (us) | RMS freq. error (ppm) "
             "| below 1 ppm after (h) | locked after (h) |", "|---|---|---:|---:|---:|---:|---:|"]
    for name, client, fig in rows:
        lines.append(f"| {name} | {CLIENT_NAMES.get(client, client)} | {fig.rms_offset_us:.1f} "
                     f"| {fig.max_offset_us:.1f} | {fig.rms_freq_ppm:.4f} | {hours(fig.lock_s)} "
                     f"| {hours(fig.band_lock_s)} |")
    return "\n".join(lines)


def settle_of(sc):
    if sc.limits:
        return sc.limits.settle_s
    if sc.adaptive_limits:
        return sc.adaptive_limits.settle_s
    return 86400.0 * sc.days / 2


REBOOT_SPLIT_S = 6 * 3600.0


def reboot_table(rows, results):
    """What a reboot costs: each warm row beside its cold row, every client,
    the figures split at 6 h."""
    by_name = {sc.name: sc for sc in rows}
    lines = ["| interval (s) | start | client | below 1 ppm after (h) | RMS offset, first 6 h (us) "
             "| max offset, first 6 h (us) | RMS offset after 6 h (us) "
             "| RMS freq. error after 6 h (ppm) |", "|---:|---|---|---:|---:|---:|---:|---:|"]
    for warm in rows:
        if not warm.warm_from or warm.warm_from not in by_name:
            continue
        for client in simlib.CLIENTS:
            for start, sc in (("cold", by_name[warm.warm_from]), ("warm", warm)):
                r = results.get((sc.name, client))
                if r is None:
                    continue
                early = simlib.figures(r, 0, REBOOT_SPLIT_S)
                late = simlib.figures(r, REBOOT_SPLIT_S)
                lock = "never" if math.isinf(late.lock_s) else f"{late.lock_s / 3600:.2f}"
                lines.append(f"| {sc.interval} | {start} | {CLIENT_NAMES[client]} | {lock} "
                             f"| {early.rms_offset_us:.1f} | {early.max_offset_us:.1f} "
                             f"| {late.rms_offset_us:.1f} | {late.rms_freq_ppm:.4f} |")
    return "\n".join(lines) if len(lines) > 2 else ""


def with_first_runs(rows):
    """rows, and before them every row a warm row starts from."""
    names = {sc.name for sc in rows}
    firsts = [sc for sc in scenarios.SCENARIOS
              if sc.name not in names and any(w.warm_from == sc.name for w in rows)]
    return firsts + rows


def run_jobs(jobs, run_one, workers):
    """Runs the (scenario, client) jobs, at most `workers` at a time: first
    the rows that a warm row starts from, then the others in the order given;
    a warm row waits for its first run with the same client and then goes
    first, started from what that run left. run_one(sc, client, files)
    returns a simlib.Run. Returns the runs by (row name, client) and the
    failures."""
    keys = {(sc.name, c) for sc, c in jobs}
    firsts = {sc.warm_from for sc, _ in jobs}
    results, failed, failures, running = {}, set(), [], {}
    pending = sorted(jobs, key=lambda j: 0 if j[0].warm_from else 1 if j[0].name in firsts else 2)
    with concurrent.futures.ThreadPoolExecutor(workers) as ex:
        while pending or running:
            for job in list(pending):
                if len(running) >= workers:
                    break
                sc, client = job
                files = None
                if sc.warm_from:
                    first = (sc.warm_from, client)
                    if first in keys and first not in results and first not in failed:
                        continue                    # its first run has not ended yet
                    pending.remove(job)
                    try:
                        if first not in results:
                            raise RuntimeError(f"its first run, {sc.warm_from}, "
                                               "failed or did not run")
                        sc, files = simlib.hand_back(sc, client, results[first])
                    except RuntimeError as e:
                        failures.append(f"{sc.name}/{client}: {e}")
                        failed.add((sc.name, client))
                        continue
                else:
                    pending.remove(job)
                running[ex.submit(run_one, sc, client, files)] = (sc, client)
            if not running:                         # nothing left that can start
                failures += [f"{sc.name}/{c}: its first run never ended" for sc, c in pending]
                break
            done, _ = concurrent.futures.wait(running,
                                              return_when=concurrent.futures.FIRST_COMPLETED)
            for fut in done:
                sc, client = running.pop(fut)
                try:
                    results[(sc.name, client)] = fut.result()
                except Exception as e:  # a failed run is a failed row, not a crash
                    failures.append(f"{sc.name}/{client}: {e}")
                    failed.add((sc.name, client))
    return results, failures


def check_run(sc, client, r, chrony_run, results):
    """The invariants and the limits of one vorlok run; prints its figures
    against its limits. Gives the errors."""
    samples, other = simlib.parse_vorlok(r.stdout)
    errs = check_invariants(r, samples, other)
    tag = f"{sc.name} ({CLIENT_NAMES[client]})"
    if not errs and sc.moves_at_s:
        move_errs, gap = check_move(r, samples)
        errs += move_errs
        if gap is not None:
            near = simlib.figures(r, sc.moves_at_s, sc.moves_at_s + 7200.0)
            print(f"{tag}: node 1 silent at {sc.moves_at_s:.0f} s, first reply from "
                  f"node 3 {gap:.1f} s later ({gap / sc.interval:.2f} intervals); offset "
                  f"over the 2 h from the silence: RMS {near.rms_offset_us:.1f} us, "
                  f"max {near.max_offset_us:.1f} us")
    if errs:
        return errs
    fig = simlib.figures(r, settle_of(sc))
    if client == "vorlok":
        errs += check_limits(r, samples, fig)
        if sc.limits:
            lim = sc.limits
            print(f"{tag}: lock {fig.lock_s:.0f}/{lim.lock_s:.0f} s, "
                  f"RMS offset {fig.rms_offset_us:.1f}/{lim.rms_offset_us:.1f} us, "
                  f"max offset {fig.max_offset_us:.1f}/{max_offset_limit(r, samples):.1f} us, "
                  f"RMS freq {fig.rms_freq_ppm:.4f}/{lim.rms_freq_ppm:.4f} ppm "
                  "(figure/limit)")
            cold = results.get((sc.warm_from, "vorlok"))
            if cold is not None:
                cf = simlib.figures(cold, lim.settle_s)
                print(f"{'':{len(tag)}}  the cold start {sc.warm_from} in the same window: "
                      f"lock {cf.lock_s:.0f} s, RMS offset {cf.rms_offset_us:.1f} us, "
                      f"max offset {cf.max_offset_us:.1f} us, "
                      f"RMS freq {cf.rms_freq_ppm:.4f} ppm")
    elif sc.adaptive_limits:
        lim = sc.adaptive_limits
        chrony = simlib.figures(chrony_run, settle_of(sc)) if chrony_run else None
        errs += check_adaptive_limits(r, fig, chrony)
        against = ""
        if chrony is not None:
            against = (f"; chronyd: lock {chrony.band_lock_s:.0f} s, RMS offset "
                       f"{chrony.rms_offset_us:.1f} us, RMS freq {chrony.rms_freq_ppm:.4f} ppm")
        print(f"{tag}: lock {fig.band_lock_s:.0f}/{lim.lock_s:.0f} s, "
              f"RMS offset {fig.rms_offset_us:.1f}/{lim.rms_offset_us:.1f} us, "
              f"RMS freq {fig.rms_freq_ppm:.4f}/{lim.rms_freq_ppm:.4f} ppm (figure/limit)"
              + against)
    if sc is scenarios.SILENCE and not errs:
        more, seen = check_silence(r, samples, other)
        errs += more
        for line in seen:
            print(f"{tag}: {line}")
    if sc is scenarios.LONG_RUN and not errs:
        days = usage_by_day(r.usage)
        for d, rss, cpu in days:
            if d in (1, 2, 10, 20, 30):  # figures, not limits
                print(f"long run ({CLIENT_NAMES[client]}) day {d:2d}: peak RSS {rss} kB, "
                      f"CPU {cpu:.1f} us per sample")
        errs += check_long_run(days)
    return errs


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    vorlok, shim, cns = sys.argv[1:]
    if cns == "-" or not os.path.exists(os.path.join(cns, "clknetsim.so")):
        if os.environ.get("CI") == "true":
            print("FAIL: " + HOW_TO_GET + "; CI=true")
            return 1
        print("SKIP: " + HOW_TO_GET)
        return vlk_rig.SKIP
    if shutil.which("chronyd") is None:
        if os.environ.get("CI") == "true":
            print("FAIL: chronyd not found; CI=true")
            return 1
        print("SKIP: chronyd (Debian's chrony) not found")
        return vlk_rig.SKIP
    vlk_rig.enter_namespace()
    paths = dict(vorlok=vorlok, shim=shim, clknetsim=os.path.join(cns, "clknetsim"),
                 clknetsim_so=os.path.join(cns, "clknetsim.so"))
    only = [x for x in os.environ.get("VLK_SIM_ONLY", "").split(",") if x]
    rows = with_first_runs([sc for sc in scenarios.SCENARIOS if not only or sc.name in only])
    long_run = not only or scenarios.LONG_RUN.name in only
    silence = not only or scenarios.SILENCE.name in only
    keep = os.environ.get("VLK_SIM_KEEP")
    top = keep or tempfile.mkdtemp(prefix="vlk-sim-")
    # chronyd has no -d, and cannot follow the simulated moving name: such
    # rows are both disciplines' alone.
    jobs = [(sc, c) for c in simlib.CLIENTS for sc in rows if c in simlib.clients(sc)]
    if long_run:
        jobs[:0] = [(scenarios.LONG_RUN, c) for c in simlib.VORLOK_CLIENTS]
    if silence:
        jobs += [(scenarios.SILENCE, c) for c in simlib.VORLOK_CLIENTS]

    def one(sc, client, files):
        extra = None
        if sc is scenarios.LONG_RUN:
            extra = {"VLK_SIM_USAGE": os.path.join(top, f"{sc.name}.{client}.usage")}
            if os.path.exists(extra["VLK_SIM_USAGE"]):
                os.unlink(extra["VLK_SIM_USAGE"])
        if sc is scenarios.SILENCE:
            extra = {"VLK_SIM_KERNEL_TRACE": "1"}
        return simlib.run(sc, client, paths, os.path.join(top, f"{sc.name}.{client}"), extra,
                          files=files)

    workers = max(1, min(6, (os.cpu_count() or 2) // 2))
    results, failures = run_jobs(jobs, one, workers)
    ok_rows = []
    for sc in rows + ([scenarios.LONG_RUN] if long_run else []) + \
            ([scenarios.SILENCE] if silence else []):
        row_errs = []
        for client in simlib.VORLOK_CLIENTS:
            r = results.get((sc.name, client))
            if r is None:
                row_errs.append("no run")   # its failure is in failures already
                continue
            errs = check_run(sc, client, r, results.get((sc.name, "chronyd")), results)
            row_errs += errs
            failures += [f"{sc.name}/{CLIENT_NAMES[client]}: {e}" for e in errs]
        if not row_errs:
            ok_rows.append(sc)
    fig_rows = []
    for sc in rows:
        for client in simlib.CLIENTS:
            r = results.get((sc.name, client))
            if r is not None:
                fig_rows.append((sc.name, client, simlib.figures(r, settle_of(sc))))
    print()
    print(table(fig_rows))
    print()
    reboot = reboot_table(rows, results)
    if reboot:
        print(reboot)
        print()
    if not keep:
        shutil.rmtree(top, ignore_errors=True)
    for f in failures:
        print("FAIL: " + f)
    checked = len(rows) + (1 if long_run else 0) + (1 if silence else 0)
    print(f"{len(ok_rows)} passed, {checked - len(ok_rows)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
