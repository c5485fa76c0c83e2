#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Runs one golden replay case: CASE.in on standard input of
`vorlok ARGS` (ARGS from CASE.args, default "-r"), and compares standard
output byte for byte with CASE.out, standard error with CASE.err (empty
when absent) and the exit status with CASE.status (0 when absent).

usage: run_golden.py VORLOK CASEDIR NAME [--update]
"""
import os
import subprocess
import sys


def read(path, default=b""):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return default


def main():
    vorlok, casedir, name = sys.argv[1:4]
    update = "--update" in sys.argv[4:]
    base = os.path.join(casedir, name)
    args = read(base + ".args", b"-r").decode().split()
    with open(base + ".in", "rb") as stdin:
        p = subprocess.run([vorlok] + args, stdin=stdin, capture_output=True, timeout=60)
    if update:
        with open(base + ".out", "wb") as f:
            f.write(p.stdout)
        if p.stderr:
            with open(base + ".err", "wb") as f:
                f.write(p.stderr)
        if p.returncode:
            with open(base + ".status", "w") as f:
                f.write("%d\n" % p.returncode)
        print("updated", name)
        return 0
    want_out = read(base + ".out")
    want_err = read(base + ".err")
    want_status = int(read(base + ".status", b"0"))
    ok = True
    if p.stdout != want_out:
        ok = False
        a, b = p.stdout.splitlines(True), want_out.splitlines(True)
        for i, (x, y) in enumerate(zip(a, b)):
            if x != y:
                print("stdout differs at line %d:\n  got  %r\n  want %r" % (i + 1, x, y))
                break
        else:
            print("stdout: got %d lines, want %d" % (len(a), len(b)))
    if p.stderr != want_err:
        ok = False
        print("stderr: got %r, want %r" % (p.stderr, want_err))
    if p.returncode != want_status:
        ok = False
        print("status: got %d, want %d" % (p.returncode, want_status))
    print(("ok " if ok else "FAILED ") + name)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
