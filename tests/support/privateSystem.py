"""A private system for tests of programs that run as root and touch system directories.

enter(argv) re-runs the calling script (once) under unshare(1) in new mount, PID and network
namespaces with their own /proc, so that scans of /proc see only the test's processes; loopback
is the only network and it is up. Process 1 of the namespace only reaps: orphans are re-parented
to it, so a process of the test whose parent is 1 has truly lost its parent, and the script goes
on as process 2. When it ends, the namespace and everything left in it end. Then the given system directories become overlays whose changes land in a private
tmpfs, and /run and /tmp become fresh tmpfs mounts. The machine's directories stay untouched.

    import privateSystem
    privateSystem.enter(sys.argv, ["/etc", "/var", "/usr/lib", "/usr/share"])

Outside root, or where namespaces cannot be made, the script exits with SKIP_STATUS.
"""

import os
import subprocess
import sys
import tempfile

INSIDE_FLAG = "--inside-private-system"
SKIP_STATUS = 77


def _run(argv):
    subprocess.run(argv, check=True, stdin=subprocess.DEVNULL)


def _overlay(directory, scratch, n):
    base = os.path.join(scratch, str(n))
    upper = os.path.join(base, "upper")
    work = os.path.join(base, "work")
    os.makedirs(upper)
    os.makedirs(work)
    _run(["mount", "-t", "overlay", "overlay", "-o",
          "lowerdir=%s,upperdir=%s,workdir=%s" % (directory, upper, work), directory])


def enter(argv, directories):
    """Returns argv without the inside marker, once running inside."""
    if INSIDE_FLAG not in argv:
        if os.geteuid() != 0:
            print("SKIP: needs root", flush=True)
            sys.exit(SKIP_STATUS)
        command = ["unshare", "--mount", "--pid", "--fork", "--net", "--mount-proc",
                   "--propagation", "private", sys.executable, os.path.abspath(argv[0]),
                   INSIDE_FLAG] + argv[1:]
        try:
            sys.exit(subprocess.run(command).returncode)
        except OSError as e:
            print("SKIP: unshare: %s" % e, flush=True)
            sys.exit(SKIP_STATUS)
    scratch = tempfile.mkdtemp(prefix="privateSystem.")
    _run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", scratch])
    for n, directory in enumerate(directories):
        _overlay(directory, scratch, n)
    # The overlays keep the tmpfs alive; its mount point leaves the tree.
    _run(["umount", "-l", scratch])
    os.rmdir(scratch)
    for directory in ("/run", "/tmp"):
        _run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", directory])
    _run(["ip", "link", "set", "lo", "up"])
    test = os.fork()
    if test != 0:
        _reapUntil(test)
    return [a for a in argv if a != INSIDE_FLAG]


def _reapUntil(test):
    """Process 1: reaps every child until the test ends, then ends with its status."""
    while True:
        pid, status = os.wait()
        if pid == test:
            os._exit(os.waitstatus_to_exitcode(status) & 0xFF)
