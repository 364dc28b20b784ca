"""A private system for tests of programs that run as root and touch system directories.

enter(argv) re-runs the calling script (once) under unshare(1) in new mount, PID and network
namespaces with their own /proc, so that scans of /proc see only the test's processes; loopback
is the only network and it is up. Process 1 of the namespace only reaps: orphans are re-parented
to it, so a process of the test whose parent is 1 has truly lost its parent, and the script goes
on as process 2. When it ends, the namespace and everything left in it end; so they do when the
calling process dies, even by SIGKILL. Then the given system directories become overlays whose
changes land in a private tmpfs, and /run and /tmp become fresh tmpfs mounts. The machine's
directories stay untouched.

    import privateSystem
    privateSystem.enter(sys.argv, ["/etc", "/var", "/usr/lib", "/usr/share"])

The tree stays where it is, wherever it lies (Trees): the source tree of this file (read-only),
the build tree of the working directory and of each path given as keep (writable, or the path
itself read-only outside a build tree) are bound back over whatever the private system mounted
on them or above them.

SIGINT, SIGTERM and SIGHUP sent to the calling process reach the script inside once, and only
the script: the namespace's processes are in a session of their own, so that a terminal's or a
process group's signal does not reach them all at once, and whatever the script started ends in
the order the script stops it.

Outside root, or where namespaces cannot be made, the script exits with SKIP_STATUS.
"""

import ctypes
import os
import select
import signal
import subprocess
import sys
import tempfile
import time

INSIDE_FLAG = "--inside-private-system"
SKIP_STATUS = 77
SOURCE_TREE = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                            ".."))
# What the namespace's process 1 passes on to the script, and the outside process to the
# namespace.
FORWARDED_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# The directories every private system replaces with fresh tmpfs mounts.
FRESH_DIRECTORIES = ["/run", "/tmp"]

_MS_RDONLY = 1
_MS_NOSUID = 2
_MS_NODEV = 4
_MS_NOEXEC = 8
_MS_REMOUNT = 32
_MS_BIND = 4096
_MS_REC = 16384
_PR_SET_PDEATHSIG = 1

_libc = ctypes.CDLL(None, use_errno=True)
# Where the outside tells the inside the process id of the namespace's process 1.
_PID_FD_VARIABLE = "PRIVATE_SYSTEM_PID_FD"
_outsidePid = None
# The outside looks for the namespace's process 1 every 0.2 s.
OUTSIDE_PID_WAIT_S = 5.0
_libc.mount.argtypes = [ctypes.c_char_p] * 3 + [ctypes.c_ulong, ctypes.c_char_p]


def _run(argv):
    subprocess.run(argv, check=True, stdin=subprocess.DEVNULL)


def _under(path, directory):
    return path == directory or path.startswith(directory.rstrip("/") + "/")


def buildTreeOf(path):
    """The build tree that path lies in (its nearest directory holding CMakeCache.txt, itself
    included), or None."""
    path = os.path.realpath(path)
    while True:
        if os.path.isfile(os.path.join(path, "CMakeCache.txt")):
            return path
        if path == "/":
            return None
        path = os.path.dirname(path)


def hiddenBy(path, directories):
    """The first of directories (each replaced or overlaid by a private system) that path lies
    in, or None."""
    return next((d for d in directories if _under(os.path.realpath(path), d)), None)


class Trees:
    """The trees a private system keeps visible at their own paths. Opened before anything is
    mounted, so that bindBack can find them under whatever hides them then; close gives their
    descriptors back (a test may count on the numbers)."""

    def __init__(self, keep=()):
        wanted = {SOURCE_TREE: False}
        anchors = [os.getcwd()] + [os.path.abspath(p) for p in keep]
        for anchor in anchors:
            build = buildTreeOf(anchor)
            if build is not None:
                wanted[build] = True
            elif anchor != anchors[0]:
                wanted.setdefault(os.path.realpath(anchor), False)
        # Parents before the trees inside them, which are bound over them.
        self.trees = []
        for path in sorted(wanted, key=lambda p: (p.count("/"), p)):
            if os.path.isdir(path):
                fd = os.open(path, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
                self.trees.append((path, wanted[path], fd, os.statvfs(path).f_flag))

    def refusal(self, directories):
        """Why a tree cannot be kept when directories are replaced or overlaid (a tree that
        holds one of them would undo it), or None."""
        for path, _, _, _ in self.trees:
            inside = [d for d in directories if _under(d, path)]
            if inside:
                return "the tree %s holds %s, which a private system replaces" % (path, inside[0])
        return None

    def bindBack(self, mounted):
        """Binds each tree lying in one of the mounted directories back over its path."""
        why = self.refusal(mounted)
        if why is not None:
            raise SystemExit("privateSystem: " + why)
        for path, writable, fd, flags in self.trees:
            if hiddenBy(path, mounted) is None:
                continue
            os.makedirs(path, exist_ok=True)
            _mount("/proc/self/fd/%d" % fd, path, _MS_BIND | _MS_REC)
            if not writable:
                # A read-only bind keeps the source mount's other restrictions.
                kept = ((_MS_NOSUID if flags & os.ST_NOSUID else 0) |
                        (_MS_NODEV if flags & os.ST_NODEV else 0) |
                        (_MS_NOEXEC if flags & os.ST_NOEXEC else 0))
                _mount(None, path, _MS_REMOUNT | _MS_BIND | _MS_RDONLY | kept)


    def close(self):
        for _, _, fd, _ in self.trees:
            os.close(fd)
        self.trees = []


def _mount(source, target, flags):
    if _libc.mount(source and source.encode(), target.encode(), None, flags, None) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "binding %s on %s: %s" % (source, target, os.strerror(err)))


def _overlay(directory, scratch, n):
    base = os.path.join(scratch, str(n))
    upper = os.path.join(base, "upper")
    work = os.path.join(base, "work")
    os.makedirs(upper)
    os.makedirs(work)
    _run(["mount", "-t", "overlay", "overlay", "-o",
          "lowerdir=%s,upperdir=%s,workdir=%s" % (directory, upper, work), directory])


def _childrenOf(pid):
    children = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        if int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
            children.append(int(entry))
    return children


def _dieWithParent():
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def _runOutside(command):
    """Runs unshare(1) in a session of its own, tells the inside the process id of the
    namespace's process 1 and passes it the forwarded signals that arrive meanwhile (unshare
    passes none); unshare's exit status."""
    pending = []

    def remember(sig, frame):
        pending.append(sig)

    for sig in FORWARDED_SIGNALS:
        signal.signal(sig, remember)
    readEnd, writeEnd = os.pipe()
    unshare = subprocess.Popen(command, start_new_session=True, preexec_fn=_dieWithParent,
                               pass_fds=(readEnd,),
                               env=dict(os.environ, **{_PID_FD_VARIABLE: str(readEnd)}))
    os.close(readEnd)
    init = []
    while True:
        try:
            return unshare.wait(0.2)
        except subprocess.TimeoutExpired:
            if not init:
                init = _childrenOf(unshare.pid)
                if init:
                    _tell(writeEnd, init[0])
            while pending and init:
                try:
                    os.kill(init[0], pending.pop(0))
                except ProcessLookupError:
                    pending.clear()


def _tell(fd, pid):
    try:
        os.write(fd, b"%d\n" % pid)
    except OSError:
        pass  # nobody inside listens any more
    os.close(fd)


def outsidePid():
    """Inside: the process id of the namespace's process 1 as the machine outside sees it
    (nsenter --all --target PID enters this private system from there), or None when the
    outside did not tell it."""
    return _outsidePid


def _readOutsidePid(fd, timeoutS):
    """The process id the outside writes to fd, read within timeoutS; fd is closed, so that the
    script's descriptors are its own."""
    line = b""
    deadline = time.monotonic() + timeoutS
    try:
        while not line.endswith(b"\n") and time.monotonic() < deadline:
            if not select.select([fd], [], [], max(0.0, deadline - time.monotonic()))[0]:
                break
            chunk = os.read(fd, 16)
            if not chunk:
                break
            line += chunk
    finally:
        os.close(fd)
    return int(line) if line.endswith(b"\n") else None


def enter(argv, directories, keep=()):
    """Returns argv without the inside marker, once running inside."""
    if INSIDE_FLAG not in argv:
        if os.geteuid() != 0:
            print("SKIP: needs root", flush=True)
            sys.exit(SKIP_STATUS)
        command = ["unshare", "--mount", "--pid", "--fork", "--kill-child=SIGKILL", "--net",
                   "--mount-proc", "--propagation", "private", sys.executable,
                   os.path.abspath(argv[0]), INSIDE_FLAG] + argv[1:]
        try:
            sys.exit(_runOutside(command))
        except OSError as e:
            print("SKIP: unshare: %s" % e, flush=True)
            sys.exit(SKIP_STATUS)
    pidFd = int(os.environ.pop(_PID_FD_VARIABLE, "-1"))
    trees = Trees(keep)
    scratch = tempfile.mkdtemp(prefix="privateSystem.")
    _run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", scratch])
    for n, directory in enumerate(directories):
        _overlay(directory, scratch, n)
    # The overlays keep the tmpfs alive; its mount point leaves the tree.
    _run(["umount", "-l", scratch])
    os.rmdir(scratch)
    for directory in FRESH_DIRECTORIES:
        _run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", directory])
    trees.bindBack(list(directories) + FRESH_DIRECTORIES)
    trees.close()
    _run(["ip", "link", "set", "lo", "up"])
    if pidFd >= 0:
        global _outsidePid
        _outsidePid = _readOutsidePid(pidFd, OUTSIDE_PID_WAIT_S)
    signal.pthread_sigmask(signal.SIG_BLOCK, FORWARDED_SIGNALS)
    test = os.fork()
    if test != 0:
        _reapUntil(test)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, FORWARDED_SIGNALS)
    return [a for a in argv if a != INSIDE_FLAG]


def _reapUntil(test):
    """Process 1: passes the forwarded signals on to the test and reaps every child until the
    test ends, then ends with its status."""
    def forward(sig, frame):
        try:
            os.kill(test, sig)
        except ProcessLookupError:
            pass

    for sig in FORWARDED_SIGNALS:
        signal.signal(sig, forward)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, FORWARDED_SIGNALS)
    while True:
        pid, status = os.wait()
        if pid == test:
            os._exit(os.waitstatus_to_exitcode(status) & 0xFF)


def runForwarding(argv):
    """Runs argv and passes the forwarded signals that arrive meanwhile on to it: it alone
    decides how to stop. Its exit status (128 + N when signal N ended it)."""
    child = subprocess.Popen(argv)

    def forward(sig, frame):
        if child.poll() is None:
            child.send_signal(sig)

    saved = [(sig, signal.signal(sig, forward)) for sig in FORWARDED_SIGNALS]
    try:
        status = child.wait()
    finally:
        for sig, handler in saved:
            signal.signal(sig, handler)
    return 128 - status if status < 0 else status
