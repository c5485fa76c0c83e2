#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause
"""Runs a command under the system-call filter of a systemd unit, the way
the service manager would apply it: SystemCallFilter= allow-lists expanded
with systemd-analyze, plus the calls systemd always allows; socket() for a
family that RestrictAddressFamilies= does not list fails with EAFNOSUPPORT;
no new privileges; every other call kills the process with SIGSYS.

usage: run_filtered.py UNIT COMMAND [ARG...]
"""
import errno
import os
import re
import subprocess
import sys

import seccomp

# systemd.exec(5): always allowed, whatever the filter says.
IMPLICIT = ["execve", "exit", "exit_group", "getrlimit", "rt_sigreturn", "sigreturn",
            "clock_gettime", "gettimeofday", "time", "nanosleep", "clock_nanosleep",
            "clock_getres"]
FAMILIES = {"AF_UNIX": 1, "AF_INET": 2, "AF_INET6": 10}


def unit_values(unit, key):
    words = []
    with open(unit) as f:
        for line in f:
            m = re.match(r"^%s=(.*)$" % key, line.strip())
            if m:
                words += m.group(1).split()
    return words


def expand(names):
    groups = [n for n in names if n.startswith("@")]
    calls = [n for n in names if not n.startswith("@")]
    if groups:
        out = subprocess.run(["systemd-analyze", "syscall-filter", "--no-pager"] + groups,
                             check=True, capture_output=True, text=True).stdout
        for line in out.splitlines():
            s = line.strip()
            if s and not s.startswith("#") and not s.startswith("@") and line.startswith(" "):
                calls.append(s)
    return calls


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    unit, command = sys.argv[1], sys.argv[2:]
    names = unit_values(unit, "SystemCallFilter")
    if not names:
        sys.exit("%s: no SystemCallFilter= to apply" % unit)
    if any(n.startswith("~") for n in names):
        sys.exit("%s: only allow-lists are understood here" % unit)
    families = unit_values(unit, "RestrictAddressFamilies")
    f = seccomp.SyscallFilter(defaction=seccomp.KILL_PROCESS)
    for call in set(expand(names) + IMPLICIT):
        if call == "socket" and families:
            continue
        try:
            f.add_rule(seccomp.ALLOW, call)
        except (RuntimeError, ValueError, OSError):
            pass   # a call that this architecture does not have
    allowed = sorted(FAMILIES[fam] for fam in families)
    refuse = seccomp.ERRNO(errno.EAFNOSUPPORT)
    for fam in range(allowed[-1] + 1 if allowed else 0):
        action = seccomp.ALLOW if fam in allowed else refuse
        f.add_rule(action, "socket", seccomp.Arg(0, seccomp.EQ, fam))
    if allowed:
        f.add_rule(refuse, "socket", seccomp.Arg(0, seccomp.GT, allowed[-1]))
    f.load()
    os.execv(command[0], command)


if __name__ == "__main__":
    main()
