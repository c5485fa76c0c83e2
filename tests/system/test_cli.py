# SPDX-License-Identifier: BSD-2-Clause
"""The command line of the built binary: usage text and status 1, --help,
--version and --print-frequency, the configuration dump with -d, -f through
the clock shim and,
without it, refused by the kernel (CAP_SYS_TIME is out of reach), and runs
that would change the clock refused at start, before any request."""

import os
import re

from vlk_rig import (HOST, NO_REPLY, USAGE, Meas, Re, Rig, config_dump as dump, debug_lines,
                     fail, kernel_freq, src_lines, with_server)

rig = Rig()


# Command lines that end in the usage text: (args, the parser's complaint).
USAGE_CASES = [
    ([], None),
    (["-c"], "vorlok: option requires an argument -- 'c'"),
    (["-d", "-h"], "vorlok: option requires an argument -- 'h'"),
    (["-x", "-h", HOST], "vorlok: invalid option -- 'x'"),
    (["-d"], None),                                # no -h: no dump either
    (["word", "-h", HOST], None),                  # an operand ends the options
    (["-d", "--", "-h", HOST], None),              # so does "--"
    (["-c", "1", "-", "-h", HOST], None),          # and "-" alone
    # Long words are read as whole words only as the first argument; any
    # other long word, and these anywhere else, are letters like any other.
    (["--helpx"], "vorlok: invalid option -- '-'"),
    (["--versio"], "vorlok: invalid option -- '-'"),
    (["-d", "--help"], "vorlok: invalid option -- '-'"),
    (["-h", HOST, "--version"], "vorlok: invalid option -- '-'"),
    (["-d", "--print-frequency"], "vorlok: invalid option -- '-'"),
]


def usage_case(args, complaint):
    res = rig.run(args)
    rig.expect(res, status=1, out=[], err=([complaint] if complaint else []) + USAGE, log=[])


def usage_invocation_name():
    # The usage text names the program exactly as it was invoked.
    res = rig.run([], argv0="./some/where/vlk")
    rig.expect(res, status=1, out=[],
               err=[USAGE[0].replace("vorlok", "./some/where/vlk", 1), USAGE[1]])


# The option column of the --help rows: the usage text's own names, and
# the options beyond it: -a, -b, -j, -k, -m, and NTS's -n, -C and -N.
HELP_OPTIONS = ["-a", "-b limit", "-c count", "-d", "-f frequency", "-g goodness", "-h hostname",
                "-i interval", "-j", "-k file", "-l", "-m file", "-p port", "-q min_delay", "-r",
                "-s", "-t", "-n", "-C file", "-N port", "--help", "--version",
                "--print-frequency", "--status"]


def help_text():
    # The usage text with the name as invoked, then a row per option; the
    # words after --help are not read.
    res = rig.run(["--help", "-x", "-s"], argv0="./vlk")
    rows = [Re(r"  %s {2,}\S.*" % re.escape(o)) for o in HELP_OPTIONS]
    rig.expect(res, status=0, err=[], log=[],
               out=[USAGE[0].replace("vorlok", "./vlk", 1), USAGE[1], ""] + rows)


def version_text():
    # The version the build was made from, whatever the program is called.
    version = os.environ.get("VLK_VERSION", "")
    if not re.fullmatch(r"\d+\.\d+\.\d+", version):
        fail(f"VLK_VERSION={version!r}: CTest names the project's version")
    res = rig.run(["--version", "-h", HOST], argv0="./vlk")
    rig.expect(res, status=0, err=[], log=[], out=[f"vorlok {version}"])


# --print-frequency through the shim: what the (fake) kernel reads, in its
# own units, the ends of its +-500 ppm range included; nothing is written.
PRINT_FREQUENCY = [0, 1, 1198150, -1245184, 32768000, -32768000]


def print_frequency_shim(freq):
    res = rig.run(["--print-frequency", "-f", "7"], env={"VLK_SHIM_FREQ": str(freq)})
    rig.expect(res, status=0, out=[str(freq)], err=[], log=[])


def print_frequency_kernel():
    # No shim: the kernel's own value, read with CAP_SYS_TIME out of reach
    # (the rig's bounding set), by root and by an unprivileged user. The
    # test reads it too, before and after, in case something steers it.
    def as_nobody():
        os.setgroups([])
        os.setresgid(65534, 65534, 65534)
        os.setresuid(65534, 65534, 65534)
    for who, pre in (("root", None), ("nobody", as_nobody)):
        before = kernel_freq()
        res = rig.run(["--print-frequency"], shim=False, preexec_fn=pre)
        after = kernel_freq()
        rig.expect(res, status=0, err=[], out=[Re(r"-?\d+")])
        if int(res.out) not in (before, after):
            fail(f"{who}: printed {res.out.strip()}, the kernel reads {before} and {after}")


def print_frequency_refused():
    res = rig.run(["--print-frequency"], env={"VLK_SHIM_READ_FAIL": "1"})
    rig.expect(res, status=1, out=[], err=["adjtimex: Operation not permitted"], log=[])


# Configuration dumps: (args, the dump's values, whether a request goes out).
# The fake server answers every request properly.
DUMP_CASES = [
    # A single probe keeps a short interval.
    (["-d", "-c", "1", "-i", "5", "-h", HOST], dict(count=1, interval=5), True),
    # -s alone: one probe at the default interval; the clock is set (shim).
    (["-d", "-s", "-h", HOST], dict(count=1, interval=600, set_clock=1), True),
    # -p above 32767 shows as negative and binds the port typed.
    (["-d", "-c", "1", "-i", "1", "-p", "40000", "-h", HOST],
     dict(count=1, interval=1, port=-25536), True),
    # -p above 65535 binds its low 16 bits.
    (["-d", "-c", "1", "-i", "1", "-p", "65660", "-h", HOST],
     dict(count=1, interval=1, port=124), True),
    # Everything at once. A negative count ends the run before any request;
    # the later -h wins; the operand after the options is ignored.
    (["-dd", "-l", "-l", "-t", "-q", "abc", "-c", "-1", "-g", "7", "-i", "0", "-h", "elsewhere",
      "-h" + HOST, "extra"],
     dict(count=-1, debug=2, goodness=7, interval=15, live=2, min_delay="0.000000",
          cross=0), False),
    # A count other than 1 raises a short interval to 15.
    (["-d", "-c", "-3", "-i", "5", "-h", HOST], dict(count=-3, interval=15), False),
]


def dump_case(args, values, answered):
    def go(srv):
        res = rig.run(args, server=srv)
        if not answered:
            rig.expect(res, status=1, out=dump(**values) + ["Listening..."],
                       err=[NO_REPLY], log=[])
            if res.requests:
                rig.expect(res, out=["(no request expected)"])
            return
        reply = srv.sent[0][1]
        extra = []
        settime = []
        if values.get("set_clock"):
            extra = [Re(r"set time to \d+\.\d{9}")]
            settime = [Re(r"settime \d+ \d+")]
        rig.expect(res, status=0, err=["Sending ..."], log=settime,
                   out=dump(**values) + ["Listening..."] + src_lines() + debug_lines(reply)
                   + extra + [Meas(freq=0)])
        port = values.get("port", 0) & 0xFFFF
        if port and res.requests[0].addr[1] != port:
            rig.expect(res, out=[f"(request from port {res.requests[0].addr[1]},"
                                 f" expected {port})"])
    with_server(rig, go)


# -f: (args, shim env, status, stdout, stderr, shim log). For a run that
# measures, stdout holds the lines before the configuration dump; the dump,
# the exchange and the measurement follow, with the frequency written.
F_CASES = [
    # With -d first the value is printed, then written.
    (["-d", "-f", "65536", "-c", "1", "-i", "1", "-h", HOST], {}, 0,
     ["initial frequency 65536"], ["Sending ..."], ["freq 65536"]),
    # -f before -d: debug is still 0 when -f is read; the value is written.
    (["-f", "65536", "-d", "-c", "1", "-i", "1", "-h", HOST], {}, 0,
     [], ["Sending ..."], ["freq 65536"]),
    # Without -h: each -f acts at once, then the usage text.
    (["-f", "-327680", "-f", "7", "-i", "1"], {}, 1, [], USAGE,
     ["freq -327680", "freq 7"]),
    # A later usage error does not undo an earlier -f.
    (["-f", "12", "-z"], {}, 1, [], ["vorlok: invalid option -- 'z'"] + USAGE, ["freq 12"]),
    # The shim refusing the write: reported, status 1, nothing else happens.
    (["-d", "-f", "65536", "-h", HOST], {"VLK_SHIM_WRITE_FAIL": "1"}, 1,
     ["initial frequency 65536"], ["adjtimex: Operation not permitted"], []),
]


def f_case(args, env, status, out, err, log):
    def go(srv):
        res = rig.run(args, server=srv, env=env)
        rig.expect(res, status=status, err=err, log=log)
        if status != 0:
            rig.expect(res, out=out)
            return
        # The shim's reads report what was written.
        freq = int(log[-1].split()[1])
        rig.expect(res, out=out + dump() + ["Listening..."] + src_lines()
                   + debug_lines(srv.sent[0][1], freq=freq) + [Meas(freq=freq)])
    with_server(rig, go)


def f_refused_by_kernel():
    # No shim: the kernel refuses, since CAP_SYS_TIME is out of reach.
    res = rig.run(["-f", "65536", "-h", HOST], shim=False)
    rig.expect(res, status=1, out=[], err=["adjtimex: Operation not permitted"])
    res = rig.run(["-d", "-f", "0", "-h", HOST], shim=False)
    rig.expect(res, status=1, out=["initial frequency 0"],
               err=["adjtimex: Operation not permitted"])


# Runs that would change the clock, without CAP_SYS_TIME and without the
# shim: (args, standard output, the refusal). Each ends at start, after the
# dump, before the socket: the server sees no request, and a name that does
# not resolve is not even looked up.
REFUSED = ["clock_settime: Operation not permitted"]
REFUSED_LIVE = ["adjtimex: Operation not permitted"]
START_REFUSALS = [
    (["-s", "-h", HOST], [], REFUSED),
    (["-l", "-h", HOST], [], REFUSED_LIVE),
    # The clock is set before the discipline's first write.
    (["-l", "-s", "-c", "3", "-h", HOST], [], REFUSED),
    # -d keeps live mode from writing, not -s from setting.
    (["-d", "-s", "-h", HOST], dump(count=1, interval=600, set_clock=1), REFUSED),
    (["-s", "-h", "no-such-host.invalid"], [], REFUSED),
]


def start_refusal(args, out, err, shim=False):
    def go(srv):
        res = rig.run(args, server=srv, shim=shim, timeout=5)
        rig.expect(res, status=1, out=out, err=err)
        late = srv.expect_request(0.3)
        if res.requests or late is not None:
            fail(f"a request reached the server\n{res.describe()}")
    with_server(rig, go)


def live_debug_not_refused():
    # -d -l writes no frequency: without CAP_SYS_TIME it runs as asked. The
    # frequency shown is the kernel's, read before or after the run.
    def go(srv):
        before = kernel_freq()
        res = rig.run(["-d", "-l", "-c", "1", "-i", "2", "-h", HOST], server=srv, shim=False)
        after = kernel_freq()
        rig.expect(res, status=0, err=["Sending ..."])
        freq = int(res.out.split()[-1]) if res.out.split() else None
        if freq not in (before, after):
            fail(f"freq {freq} is not the kernel's ({before}, {after})\n{res.describe()}")
        rig.expect(res, out=dump(count=1, interval=2, live=1) + ["Listening..."] + src_lines()
                   + debug_lines(srv.sent[0][1], freq=freq)
                   + [Re(r"xontemplate \d+ -?\d+\.\d \d+\.\d %d" % freq), Meas(freq=freq)])
        if len(res.requests) != 1:
            fail(f"{len(res.requests)} requests, expected 1")
    with_server(rig, go)


for i, (a, c) in enumerate(USAGE_CASES):
    rig.case(f"usage[{i}] {' '.join(a)}", usage_case, a, c)
rig.case("usage names the program as invoked", usage_invocation_name)
rig.case("--help", help_text)
rig.case("--version", version_text)
for f in PRINT_FREQUENCY:
    rig.case(f"--print-frequency {f} through the shim", print_frequency_shim, f)
rig.case("--print-frequency from the kernel, without privilege", print_frequency_kernel)
rig.case("--print-frequency refused", print_frequency_refused)
for i, (a, v, answered) in enumerate(DUMP_CASES):
    rig.case(f"dump[{i}] {' '.join(a)}", dump_case, a, v, answered)
for i, row in enumerate(F_CASES):
    rig.case(f"-f[{i}] {' '.join(row[0])}", f_case, *row)
rig.case("-f refused by the kernel without the shim", f_refused_by_kernel)
for i, (a, o, e) in enumerate(START_REFUSALS):
    rig.case(f"refused at start[{i}] {' '.join(a)}", start_refusal, a, o, e)
# The stamps-only preload leaves capget to the kernel as well.
rig.case("refused at start with the stamps-only preload", start_refusal,
         ["-l", "-h", HOST], [], REFUSED_LIVE, "stamps")
rig.case("-d -l is not refused", live_debug_not_refused)
rig.finish()
