#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Writes the hand-made seeds of fuzz/corpus/<target>/. Regression inputs
(crashes found by fuzzing) are added to the corpus by hand, named
regress-<what>, and are never rewritten by this script.

usage: fuzz/make_seeds.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

CROSS, SET_CLOCK, LIVE, DEBUG, AWAITING = 1, 2, 4, 8, 16


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def frac(seconds):
    return int(seconds * 2**32) & 0xFFFFFFFF


def stamp(sec, fraction_s=0.0):
    return struct.pack(">II", sec & 0xFFFFFFFF, frac(fraction_s))


SENT = 3913056000
ARRIVAL_S = 0.002   # after the request
NONCE = bytes.fromhex("9e3779b97f4a7c15")   # the request's transmit field


def reply(leap=0, version=4, mode=4, stratum=2, delay=0x0800, disp=0x1000,
          originate=None, transmit=None, receive=None):
    w0 = leap << 30 | version << 27 | mode << 24 | stratum << 16 | 6 << 8 | (256 - 20)
    orig = originate if originate is not None else NONCE
    recv = receive if receive is not None else stamp(SENT + 7, 0.0008)
    xmt = transmit if transmit is not None else stamp(SENT + 7, 0.0009)
    return (struct.pack(">IiiI", w0, delay, disp, 0x7F7F0101)
            + stamp(SENT - 1000) + orig + recv + xmt)


def case(flags, body, freq=-1245184, sent=None, arrival=None, nonce=NONCE):
    s = sent if sent is not None else stamp(SENT)
    a = arrival if arrival is not None else stamp(SENT, ARRIVAL_S)
    return bytes([flags]) + s + a + struct.pack(">i", freq) + nonce + body


def datagram_seeds():
    good = reply()
    checked = CROSS | AWAITING
    write("datagram", "empty", b"")
    write("datagram", "settings_only", case(checked, b""))
    for n in (1, 47, 1299, 1300, 1400):
        write("datagram", f"length_{n}", case(checked, (good * 30)[:n]))
    write("datagram", "good", case(checked, good))
    write("datagram", "good_debug", case(checked | DEBUG, good))
    write("datagram", "good_set_clock", case(checked | SET_CLOCK, good))
    write("datagram", "good_live", case(checked | LIVE, good))
    write("datagram", "good_live_debug", case(checked | LIVE | DEBUG, good))
    write("datagram", "good_all", case(0x1F, good + bytes(100)))
    write("datagram", "unchecked_garbage", case(LIVE | SET_CLOCK, bytes(range(48))))
    write("datagram", "not_awaiting", case(CROSS, good))
    rejections = {
        "leap3": reply(leap=3), "version2": reply(version=2), "mode3": reply(mode=3),
        "origin": reply(originate=stamp(SENT - 600)), "no_transmit": reply(transmit=bytes(8)),
        "departure_echoed": reply(originate=stamp(SENT)), "zero_origin": reply(originate=bytes(8)),
        "delay": reply(delay=0x10001), "dispersion": reply(disp=-0x10001),
        "stratum0": reply(stratum=0),
    }
    for name, body in rejections.items():
        write("datagram", f"reject_{name}", case(checked, body))
    # A server clock 60 years off: elapsed - stall saturates the slop.
    far = reply(receive=stamp(SENT - 0x7FFFFFFF), transmit=stamp(SENT + 0x7FFFFFFF))
    write("datagram", "saturated_slop", case(checked | LIVE, far))
    write("datagram", "extreme_freq", case(checked | LIVE, good, freq=-2**31))
    # -t: requests carry the departure time, and replies are timed from
    # their originate as echoed.
    write("datagram", "unchecked_departure", case(SET_CLOCK, reply(originate=stamp(SENT)),
                                                  nonce=stamp(SENT)))
    write("datagram", "unchecked_late_origin", case(DEBUG, reply(originate=stamp(SENT, 0.001)),
                                                    nonce=stamp(SENT)))


def line(day, second, elapsed, stall, skew, disp, freq):
    whole = int(second)
    millis = int(round((second - whole) * 1000))
    return ("%d %.5d.%.3d  %8.1f %8.1f  %8.1f %8.1f %9d\n"
            % (day, whole, millis, elapsed, stall, skew, disp, freq)).encode()


def session(n, drift_ppm=3.0, step=600, freq=-1245184, start=(46375, 138.0)):
    day, second = start
    out = b""
    for i in range(n):
        noise = ((i * 7919) % 23 - 11) * 9.0
        out += line(day, second, 1600 + (i * 37) % 300, 40 + i % 30,
                    1900 + drift_ppm * step * i + noise, 250 + (i * 53) % 180, freq)
        second += step + 0.003
        if second >= 86400:
            second -= 86400
            day += 1
    return out


def replay_seeds():
    write("replay", "empty", b"")
    write("replay", "empty_line", b"\n")
    write("replay", "one_line_no_newline", session(1).rstrip(b"\n"))
    write("replay", "session_20", session(20))
    write("replay", "session_40_fast_drift", session(40, drift_ppm=80.0, step=64))
    write("replay", "long_line", b"46375 00000.138 " + b"1" * 140 + b" 22.5 1916.0 264.9 0\n")
    write("replay", "nul_bytes", session(3) + b"46375 00\x0000.1 1 2 3 4 5\n" + session(2))
    write("replay", "nan_inf", session(16) + b"46375 nan inf -inf 1916.0 nan 0\n"
          + b"46376 100.0 INF 1 NaN 1 5\n" + session(4))
    write("replay", "overflow", session(16)
          + b"99999999999 1e40 -1e40 3 1e400 4 99999999999\n"
          + b"-2147483648 -86400.5 0x1p99 0 -1e308 0 -2147483648\n")
    write("replay", "out_of_order", session(10)[::-1].replace(b"\n\n", b"\n")
          + b"".join(reversed(session(18).splitlines(keepends=True))))
    write("replay", "same_time", line(46375, 100.0, 1600, 40, 10, 250, 0) * 20)
    write("replay", "midnight", line(46375, 86399.999, 1600, 40, 10, 250, 0)
          + session(17, start=(46376, 0.5)))
    write("replay", "header_line", session(2) + b" day   second     elapsed\n")
    write("replay", "box_line", session(17) + b"# box [( 1 , 2 )]\n")


def record(family, port, v4=bytes(4), v6=bytes(16), scope=0):
    return bytes([family, 0]) + struct.pack(">H", port) + v4 + v6 + struct.pack(">I", scope)


def source_seeds():
    lo4 = bytes([127, 0, 0, 1])
    lo6 = bytes(15) + b"\x01"
    link = b"\xfe\x80" + bytes(13) + b"\x01"
    mapped = bytes(10) + b"\xff\xff" + bytes([192, 0, 2, 1])
    seeds = {
        "ipv4_server": record(0, 123, lo4) + record(0, 123, lo4) + b"127.0.0.1",
        "ipv4_other_port": record(0, 124, lo4) + record(0, 123, lo4),
        "ipv6_server": record(1, 123, v6=lo6) + record(1, 123, v6=lo6) + b"::1",
        "ipv6_bracketed": record(1, 123, v6=lo6) + record(1, 123, v6=lo6) + b"[::1]",
        "ipv6_zone": record(1, 123, v6=link, scope=2) + record(1, 123, v6=link, scope=3)
        + b"[fe80::1%eth0]",
        "ipv6_mapped": record(1, 123, v6=mapped) + record(0, 123, bytes([192, 0, 2, 1]))
        + b"::ffff:192.0.2.1",
        "ipv6_longest_text": record(1, 65535, v6=b"\xff" * 10 + b"\xff\xff" + b"\xff" * 4)
        + record(1, 123) + b"fe80::1%" + b"x" * 56,
        "other_family": record(3, 123, lo4) + record(3, 123, lo4) + b"[::1",
        "empty": b"",
        # -h texts: the forms the socket layer reads without a resolver.
        "host_full_groups": record(1, 123, v6=link) + record(1, 123) + b"1:2:3:4:5:6:7:8",
        "host_quad_tail": record(1, 123, v6=mapped) + record(1, 123)
        + b"1:2:3:4:5:6:192.0.2.1",
        "host_zone_index": record(1, 123, v6=link, scope=7) + record(1, 123) + b"fe80::1%0007",
        "host_zone_too_big": record(1, 123) + record(1, 123) + b"fe80::1%4294967296",
        "host_name": record(0, 123, lo4) + record(0, 123, lo4) + b"ntp.example.net",
        "host_bad_quad": record(0, 123, lo4) + record(0, 123, lo4) + b"192.0.2.01",
    }
    for name, data in seeds.items():
        write("source", name, data)


def keep_seeds():
    boot = b"5a1e" * 8
    seeds = {
        "saved": b"1198150 " + boot + b"\n",
        "negative_limit": b"-32768000 " + boot + b"\n",
        "unfinished": b"0 " + boot,
        "beyond": b"32768001 " + boot + b"\n",
        "beyond_64_bits": b"18446744073709552616 " + boot + b"\n",
        "nul_byte": b"11\x009150 " + boot + b"\n",
        "second_line": b"1 " + boot + b"\n2 " + boot + b"\n",
        "minus_zero": b"-0 " + boot + b"\n",
        "blank_line": b"\n",
        "empty": b"",
        "long_line": b"7" * 100,
        "kernel_boot_id": b"5a1e5a1e-5a1e-5a1e-5a1e-5a1e5a1e5a1e\n",
        "path": b"/var/lib/vorlok/frequency",
    }
    for name, data in seeds.items():
        write("keep", name, data)


def options_seeds():
    seeds = {
        "argc0": [],
        "no_host": ["vorlok"],
        "host": ["vorlok", "-h", "localhost"],
        "counts": ["vorlok", "-c5", "-d", "-h", "host", "-i", "3"],
        "set_clock": ["vorlok", "-s", "-h", "h"],
        "set_clock_live": ["vorlok", "-sl", "-c", "0", "-h", "h", "-i", "1"],
        "freq_then_replay": ["vorlok", "-d", "-f", "-5000", "-r", "-h", "x"],
        "invalid": ["vorlok", "-x"],
        "missing_arg": ["vorlok", "-h", "a", "-c"],
        "double_dash": ["vorlok", "--", "-h", "x"],
        "lone_dash": ["vorlok", "-", "-h", "x"],
        "operand": ["vorlok", "-h", "a", "operand", "-d"],
        "grouped": ["vorlok", "-ltdh", "host", "-q", "nan", "-p", "70000",
                    "-g", "-9999999999999"],
        "numbers": ["vorlok", "-h", "h", "-c", " +12x", "-i", "2147483648",
                    "-q", "1e999", "-p", "-1"],
        "colon": ["vorlok", "-:", "-h", "h"],
        "long_word_help": ["vorlok", "--help", "-x"],
        "long_word_later": ["vorlok", "-d", "--version"],
    }
    for name, args in seeds.items():
        write("options", name, b"\0".join(a.encode() for a in args))


if __name__ == "__main__":
    datagram_seeds()
    replay_seeds()
    options_seeds()
    source_seeds()
    keep_seeds()
