# SPDX-License-Identifier: BSD-2-Clause
# gdb script: counts every call of malloc, calloc and realloc in the program
# under gdb by the program's own function that led to it (the innermost
# frame in the main executable) and the library function it called there.
#
#   gdb -q -batch -x alloc_sites.py --args PROGRAM ARG...
#
# Prints "alloc: N  function  caller -> callee" lines after the program
# exits; calls made before main (the dynamic loader's own) are counted apart.
import gdb

counts = {}


def site():
    frames = []
    frame = gdb.newest_frame()
    while frame is not None:
        frames.append(frame)
        frame = frame.older()
    if not any(f.name() == "main" for f in frames):
        return "(before main: the dynamic loader)"
    callee = "?"
    for f in frames:
        name = f.name() or hex(f.pc())
        if gdb.solib_name(f.pc()) is None:   # inside the main executable
            return "%s -> %s" % (name, callee)
        callee = name
    return "?"


class Count(gdb.Breakpoint):
    def stop(self):
        key = "%-8s %s" % (self.location, site())
        counts[key] = counts.get(key, 0) + 1
        return False


gdb.execute("set pagination off")
gdb.execute("set breakpoint pending on")

for fn in ("malloc", "calloc", "realloc"):
    Count(fn)
gdb.execute("run", to_string=False)
total = sum(counts.values())
print("alloc: %3d  calls in all" % total)
for key, n in sorted(counts.items(), key=lambda kv: -kv[1]):
    print("alloc: %3d  %s" % (n, key))
