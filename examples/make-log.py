#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Writes a simulated measurement log: the lines a plain run of vorlok
would print against a LAN server while the local clock drifts.

The local oscillator runs fast by DRIFT_PPM (plus a slow wander); the
kernel frequency adjustment stays at a fixed value, as in a run without
live mode, so the offset grows steadily. Round trips, server hold times,
root dispersion and the offset noise from path asymmetry are drawn from
simple distributions with a fixed seed, so the same command always writes
the same log.

usage: make-log.py [--seed N] [--hours H] [--interval S] [--drift PPM] > log
"""
import argparse
import math
import random
import sys

NTP_UNIX_OFFSET = 2208988800


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seed", type=int, default=20261220)
    ap.add_argument("--hours", type=float, default=30.0)
    ap.add_argument("--interval", type=int, default=600, help="seconds between probes")
    ap.add_argument("--drift", type=float, default=-37.5, help="clock frequency error, ppm")
    ap.add_argument("--start", type=int, default=4006800000, help="NTP seconds of the first probe")
    ap.add_argument("--freq", type=int, default=-1245184, help="kernel frequency, ppm * 65536")
    args = ap.parse_args()
    rnd = random.Random(args.seed)

    offset_us = 1830.0              # server minus local clock at the start
    wander_ppm = 0.0
    t = float(args.start) + 0.137
    n = int(args.hours * 3600 / args.interval)
    out = sys.stdout
    for _ in range(n):
        # The network: a base round trip with a long tail of queueing delay.
        base_rtt = 1450.0
        queue = rnd.expovariate(1 / 220.0) + (rnd.expovariate(1 / 2500.0) if rnd.random() < 0.06 else 0.0)
        stall = rnd.uniform(18.0, 65.0)
        elapsed = base_rtt + queue + stall
        # Asymmetric queueing shows up as offset error of up to half of it.
        asym = rnd.uniform(-0.5, 0.5) * queue
        skew = offset_us + asym + rnd.gauss(0.0, 25.0)
        dispersion = rnd.uniform(180.0, 420.0) + 15.2587890625 * rnd.randrange(0, 8)
        arrival = t + elapsed / 1e6
        whole = int(arrival)
        millis = int((arrival - whole) * 1000)
        day, sod = divmod(whole, 86400)
        out.write("%d %.5d.%.3d  %8.1f %8.1f  %8.1f %8.1f %9d\n"
                  % (day, sod, millis, elapsed, stall, skew, dispersion, args.freq))
        # Advance: the local clock loses against the server at drift + wander.
        step = args.interval + rnd.uniform(0.0, 0.004)
        wander_ppm += rnd.gauss(0.0, 0.02)
        wander_ppm *= 0.995
        offset_us -= (args.drift + wander_ppm) * step
        t += step


if __name__ == "__main__":
    main()
