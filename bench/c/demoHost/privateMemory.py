#!/usr/bin/python3
"""Where a running process's private memory lies: its private pages (Private_Clean +
Private_Dirty of /proc/PID/smaps) by kind of mapping, and what glibc's malloc holds free.

Usage: privateMemory.py PID [--malloc]

Kinds: "heap" (the brk heap), "stack" (the main thread's), "thread stacks" (the anonymous
mappings a thread's stack pointer lies in, from /proc/PID/task/TID/syscall), "anon" (the other
anonymous mappings: malloc's mmapped chunks and arenas, the libraries' own mappings), "file
data" (private pages of file mappings: the libraries' relocated data) and "other" (shared memory,
devices). The five largest anonymous mappings are listed too. With --malloc, gdb (when
installed) calls malloc_info in the process, which stops it for a moment, and the totals of its
arenas are shown: the bytes the arenas take from the system, the free bytes in them (fast bins
and the rest) and the bytes in mmapped chunks. Reading another process's stack pointers and
attaching to it need the rights to trace it.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

GDB_S = 30  # bound on gdb's attach and call


def mappings(pid):
    """[(start, end, perms, name, private KiB, private dirty KiB)] of the process."""
    out = []
    head = re.compile(r"([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+ *(.*)")
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            m = head.match(line)
            if m:
                out.append([int(m.group(1), 16), int(m.group(2), 16), m.group(3),
                            m.group(4).strip(), 0, 0])
            elif line.startswith(("Private_Clean:", "Private_Dirty:")) and out:
                kib = int(line.split()[1])
                out[-1][4] += kib
                if line.startswith("Private_Dirty:"):
                    out[-1][5] += kib
    return out


def stack_pointers(pid):
    """The stack pointers of the process's threads other than the main one, where readable."""
    sps = []
    for tid in os.listdir("/proc/%d/task" % pid):
        if int(tid) == pid:
            continue
        try:
            with open("/proc/%d/task/%s/syscall" % (pid, tid)) as f:
                fields = f.read().split()
        except OSError:
            continue
        # "NR args... SP PC" while blocked in a system call; "running" or "-1 SP PC" else.
        if len(fields) >= 3 and fields[0] != "running":
            sps.append(int(fields[-2], 16))
    return sps


def breakdown(pid):
    """{kind: (private KiB, private dirty KiB)} and the largest anonymous mappings."""
    maps = mappings(pid)
    sps = stack_pointers(pid)
    kinds = {}
    anon = []
    for start, end, perms, name, kib, dirty in maps:
        if name == "[heap]":
            kind = "heap"
        elif name == "[stack]":
            kind = "stack"
        elif name == "":
            kind = "thread stacks" if any(start <= sp < end for sp in sps) else "anon"
            if kind == "anon":
                anon.append((kib, dirty, end - start, perms))
        elif name.startswith("/") and not name.startswith(("/dev/", "/memfd:", "/SYSV")):
            kind = "file data"
        else:
            kind = "other"
        total = kinds.get(kind, (0, 0))
        kinds[kind] = (total[0] + kib, total[1] + dirty)
    anon.sort(reverse=True)
    return kinds, anon[:5], len(sps)


def malloc_totals(pid):
    """glibc's malloc_info of the process through gdb: {name: bytes} or None."""
    gdb = shutil.which("gdb")
    if gdb is None:
        return None
    with tempfile.TemporaryDirectory(prefix="vlkPrivateMemory") as tmp:
        path = os.path.join(tmp, "malloc.xml")
        commands = ['set $f = (void *) fopen("%s", "w")' % path,
                    "call (int) malloc_info(0, $f)", "call (int) fclose($f)"]
        argv = [gdb, "-nx", "-batch", "-p", str(pid)]
        for c in commands:
            argv += ["-ex", c]
        try:
            subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=GDB_S, check=False)
            with open(path) as f:
                text = f.read()
        except (OSError, subprocess.TimeoutExpired):
            return None
    # The totals after the last </heap> are the process's.
    tail = text.rsplit("</heap>", 1)[-1]
    totals = {}
    for m in re.finditer(r'<(total|system) type="([a-z]+)"(?: count="[0-9]+")? size="([0-9]+)"',
                         tail):
        totals[m.group(1) + " " + m.group(2)] = int(m.group(3))
    return totals


def report(pid, with_malloc):
    """The lines that show the process's private memory."""
    kinds, anon, threads = breakdown(pid)
    total = sum(k for k, _ in kinds.values())
    lines = ["private %.1f MiB (%d threads with a stack found):" % (total / 1024.0, threads)]
    for kind in ("heap", "anon", "thread stacks", "stack", "file data", "other"):
        kib, dirty = kinds.get(kind, (0, 0))
        lines.append("  %-14s %7.1f MiB (dirty %.1f)" % (kind, kib / 1024.0, dirty / 1024.0))
    lines.append("  largest anon: " + ", ".join(
        "%.1f/%.1f MiB %s" % (kib / 1024.0, size / 1048576.0, perms)
        for kib, _, size, perms in anon))
    if with_malloc:
        totals = malloc_totals(pid)
        if totals is None:
            lines.append("  malloc: not read")
        else:
            free = totals.get("total fast", 0) + totals.get("total rest", 0)
            lines.append("  malloc: arenas %.1f MiB (max %.1f), free in them %.1f MiB, mmapped "
                         "chunks %.1f MiB"
                         % (totals.get("system current", 0) / 1048576.0,
                            totals.get("system max", 0) / 1048576.0, free / 1048576.0,
                            totals.get("total mmap", 0) / 1048576.0))
    return lines


def main():
    args = sys.argv[1:]
    with_malloc = "--malloc" in args
    args = [a for a in args if a != "--malloc"]
    if len(args) != 1 or not args[0].isdigit():
        print(__doc__.split("\n\n")[1])
        return 2
    try:
        print("\n".join(report(int(args[0]), with_malloc)))
    except OSError as e:
        print("process %s: %s" % (args[0], e))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
