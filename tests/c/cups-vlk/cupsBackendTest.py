#!/usr/bin/python3
"""cups-vlk as root in a private machine (tests/support/privateSystem.py: /etc and /var are
overlays, /run and /tmp fresh): run by a private cupsd (cups-daemon) from its own ServerBin copy
and driven with lpadmin, lp, lpstat and lpinfo (cups-client), or run by hand with the
scheduler's arguments. A python3 stand-in for the print service (printSvcStandIn.py) listens on
/var/run/velkor/cups/cups.sock.<uid> and reports what it received.

    cupsBackendTest.py --list
    cupsBackendTest.py --backend BIN CASE
"""

import argparse
import hashlib
import json
import os
import pwd
import re
import resource
import shutil
import socket
import stat
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import privateSystem  # noqa: E402

STAND_IN = os.path.join(HERE, "printSvcStandIn.py")
SOCKET_DIR = "/var/run/velkor/cups"
USER = "vlktest"
OTHER_USER = "vlkother"
CUPS_DIR = "/tmp/w84cups"
CUPS_SOCKET = os.path.join(CUPS_DIR, "cupsd.sock")
ERROR_LOG = os.path.join(CUPS_DIR, "log", "error_log")
WAIT_S = 30.0
DEVICE_LINE = ('file cups-vlk:/ "Velkor Virtual Printer" "CUPS-VLK" "MFG:Generic;MDL:CUPS-BRF '
               'Printer;DES:Generic CUPS-BRF Printer;CLS:PRINTER;CMD:BRF;"\n')
PARAMS, READY, FINISH, DATA = 3, 1, 2, 0

ARGS = None


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def waitUntil(predicate, what, limitS=WAIT_S):
    deadline = time.monotonic() + limitS
    while not predicate():
        check(time.monotonic() < deadline, "timed out waiting for " + what)
        time.sleep(0.05)


def uidOf(name):
    return pwd.getpwnam(name).pw_uid


def writeJob(path, size):
    data = os.urandom(size)
    with open(path, "wb") as f:
        f.write(data)
    return hashlib.sha256(data).hexdigest()


class StandIn:
    """The print service of a user: printSvcStandIn.py on that user's socket."""

    def __init__(self, uid, options=()):
        self.path = os.path.join(SOCKET_DIR, "cups.sock.%d" % uid)
        reportDir = "/tmp/w84standin"
        os.makedirs(reportDir, exist_ok=True)
        os.chmod(reportDir, 0o777)
        self.report = os.path.join(reportDir, "report-%d.json" % uid)
        if os.path.exists(self.report):
            os.unlink(self.report)
        self.process = subprocess.Popen(
            [sys.executable, STAND_IN, "--path", self.path, "--report", self.report] +
            list(options), stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline()
        check(line == "READY\n", "the stand-in said %r" % line)

    def connections(self, count=1):
        waitUntil(lambda: len(self.received()) >= count, "%d connections" % count)
        return self.received()

    def received(self):
        """The connections served so far."""
        try:
            with open(self.report) as f:
                return json.load(f)["connections"]
        except (OSError, ValueError):
            return []

    def stop(self):
        self.process.kill()
        self.process.wait()


def runBackend(args, stdin=None, env=None, passFds=(), preexec=None):
    environment = {"PATH": "/usr/bin:/bin", "PRINTER": "vlk"}
    environment.update(env or {})
    environment = {k: v for k, v in environment.items() if v is not None}
    return subprocess.run([ARGS.backend] + list(args), stdin=stdin or subprocess.DEVNULL,
                          capture_output=True, env=environment, pass_fds=passFds,
                          preexec_fn=preexec, timeout=60)


def jobArgs(jobId="7", user=USER, title="report.pdf", copies="3", options="media=A4", *more):
    return [jobId, user, title, copies, options] + list(more)


def checkJob(record, sha, size, copies, title="report.pdf", jobId=7, options="media=A4"):
    types = record["types"]
    check(types[:2] == [PARAMS, READY] and types[-1] == FINISH and
          all(t == DATA for t in types[2:-1]), "frame order %r" % types)
    lengths = record["lengths"]
    check(lengths[0] == 5640 and lengths[1] == 0 and lengths[-1] == 0, "lengths %r" % lengths)
    check(all(0 < n <= 8192 for n in lengths[2:-1]), "data frames %r" % lengths[2:-1])
    check(record["dataBytes"] == size and record["dataSha256"] == sha,
          "%d bytes of print data, %d sent" % (record["dataBytes"], size))
    params = record["params"]
    check(params == {"jobId": jobId, "copies": copies, "printer": "vlk", "user": USER,
                     "title": title, "options": options, "zeroFilled": True},
          "params %r" % params)
    check(record["end"] == "finish", "the connection ended by %s" % record["end"])


# ---- The scheduler ---------------------------------------------------------------------------

CUPSD_CONF = """LogLevel debug
Listen %(socket)s
Browsing No
WebInterface No
DefaultAuthType None
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
"""

CUPS_FILES_CONF = """ServerRoot %(dir)s/etc
ServerBin %(dir)s/serverbin
CacheDir %(dir)s/cache
StateDir %(dir)s/state
ErrorLog %(dir)s/log/error_log
AccessLog %(dir)s/log/access_log
PageLog %(dir)s/log/page_log
RequestRoot /var/spool/cups
TempDir /var/spool/cups/tmp
User lp
Group lp
SystemGroup root
"""


class Scheduler:
    def __init__(self, backendMode):
        for sub in ("etc", "cache", "state", "log"):
            os.makedirs(os.path.join(CUPS_DIR, sub), exist_ok=True)
        os.chmod(CUPS_DIR, 0o755)
        serverBin = os.path.join(CUPS_DIR, "serverbin")
        shutil.copytree("/usr/lib/cups", serverBin, symlinks=True)
        backend = os.path.join(serverBin, "backend", "cups-vlk")
        shutil.copy(ARGS.backend, backend)
        os.chmod(backend, backendMode)
        values = {"dir": CUPS_DIR, "socket": CUPS_SOCKET}
        self.conf = os.path.join(CUPS_DIR, "cupsd.conf")
        self.files = os.path.join(CUPS_DIR, "cups-files.conf")
        with open(self.conf, "w") as f:
            f.write(CUPSD_CONF % values)
        with open(self.files, "w") as f:
            f.write(CUPS_FILES_CONF % values)
        self.process = subprocess.Popen(["cupsd", "-f", "-c", self.conf, "-s", self.files],
                                        stdin=subprocess.DEVNULL)
        waitUntil(lambda: "scheduler is running" in self.client(["lpstat", "-r"]).stdout,
                  "cupsd")

    def client(self, argv, check_=False):
        run = subprocess.run([argv[0], "-h", CUPS_SOCKET] + argv[1:], capture_output=True,
                             text=True, timeout=60, stdin=subprocess.DEVNULL)
        if check_:
            check(run.returncode == 0, "%s: %s%s" % (argv, run.stdout, run.stderr))
        return run

    def errorLog(self):
        with open(ERROR_LOG, errors="replace") as f:
            return f.read()

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def scheduledJob(backendMode, expectedUid):
    scheduler = Scheduler(backendMode)
    standIn = StandIn(uidOf(USER))
    try:
        devices = scheduler.client(["lpinfo", "--include-schemes", "cups-vlk", "-v"]).stdout
        check("file cups-vlk:/" in devices.splitlines(), "lpinfo -v lists %r" % devices)
        scheduler.client(["lpadmin", "-p", "vlk", "-E", "-v", "cups-vlk:/", "-m", "raw"], True)
        jobFile = "/tmp/w84job.bin"
        sha = writeJob(jobFile, 50000)
        out = scheduler.client(["lp", "-d", "vlk", "-U", USER, "-n", "3", "-t", "Q3/report",
                                jobFile], True).stdout
        match = re.search(r"request id is vlk-(\d+)", out)
        check(match, "lp said %r" % out)
        jobId = int(match.group(1))
        record = standIn.connections()[0]
        check(record["peerUid"] == expectedUid, "the backend ran as uid %d" % record["peerUid"])
        params = record["params"]
        checkJob(record, sha, 50000, 3, title="Q3/report", jobId=jobId,
                 options=params["options"])
        waitUntil(lambda: "vlk-%d" % jobId in
                  scheduler.client(["lpstat", "-W", "completed", "-o", "vlk"]).stdout,
                  "the job among the completed ones")
        log = scheduler.errorLog()
        check("[cups-vlk] Successfully connect to printer server via UDS" in log,
              "the error log has no backend lines")
        check("uid=%08x" % expectedUid in log, "no start line for uid %d" % expectedUid)
        check("[Job %d] [cups-vlk] Job %d goes to the print service of %s (uid %d), the user the "
              "job names\n" % (jobId, jobId, USER, uidOf(USER)) in log,
              "no line names the job's user")
    finally:
        standIn.stop()
        scheduler.stop()


# A job's texts come from whoever submits it: lines they hold must stay inside the backend's own.
# This machine's scheduler already turns control characters into spaces, other spoolers and
# older schedulers do not; the backend is run by hand with them.
HOSTILE_TITLE = ("Q3\nERROR: vlk-forged-error\nSTATE: +vlk-forged-reason\r"
                 "ATTR: marker-names=vlk-forged")
HOSTILE_OPTIONS = "media=A4\nPPD: *vlkForged: True"


def caseSchedulerRunsTheBackendAsLp(_):
    scheduledJob(0o755, uidOf("lp"))


def caseSchedulerRunsAPrivateBackendAsRoot(_):
    scheduledJob(0o700, 0)



# ---- By hand, with the scheduler's arguments -------------------------------------------------

def noConnection(standIn):
    time.sleep(0.3)
    return not standIn.received()


def caseNoArgumentsListsTheDevice(_):
    standIn = StandIn(uidOf(USER))
    try:
        run = runBackend([])
        check(run.returncode == 0 and run.stdout.decode() == DEVICE_LINE,
              "%d %r" % (run.returncode, run.stdout))
        check(noConnection(standIn), "listing the device connected to the service")
    finally:
        standIn.stop()
    run = runBackend(["7", USER, "t", "3"])
    err = run.stderr.decode()
    check(run.returncode == 1 and run.stdout == b"", "four arguments: %d" % run.returncode)
    check(err.endswith("ERROR: [cups-vlk] Usage: %s job-id user title copies options [file]"
                       % ARGS.backend), "the usage text: %r" % err[-120:])


def caseJobOnStandardInput(_):
    standIn = StandIn(uidOf(USER), ["--connections", "2"])
    try:
        sha = writeJob("/tmp/w84job.bin", 20000)
        with open("/tmp/w84job.bin", "rb") as job:
            run = runBackend(jobArgs(), stdin=job)
        check(run.returncode == 0, "status %d: %s" % (run.returncode, run.stderr[-500:]))
        with open("/tmp/w84empty.bin", "wb"):
            pass
        with open("/tmp/w84empty.bin", "rb") as job:
            empty = runBackend(jobArgs(), stdin=job)
        check(empty.returncode == 0, "an empty job: status %d" % empty.returncode)
        first, second = standIn.connections(2)
        # Without a file the copies are 1, whatever the argument says.
        checkJob(first, sha, 20000, 1)
        check(first["lengths"][2:-1] == [8192, 8192, 3616], "chunks %r" % first["lengths"])
        check(second["types"] == [PARAMS, READY, FINISH], "empty job %r" % second["types"])
        err = run.stderr.decode()
        for line in ("DEBUG: [cups-vlk] cups-vlk get 6 arguments:\n",
                     "DEBUG: [cups-vlk] cups-vlk argv[5]=media=A4\n",
                     "DEBUG: [cups-vlk] Get 3616 bytes print data from fd 0\n",
                     "DEBUG: [cups-vlk] Select loop stopped, totally received 20000 bytes"):
            check(line in err, "no %r in %r" % (line, err[-600:]))
    finally:
        standIn.stop()


def caseControlCharactersOfTheJobNeverReachTheSchedulersLines(_):
    standIn = StandIn(uidOf(USER))
    try:
        sha = writeJob("/tmp/w84job.bin", 1000)
        run = runBackend(jobArgs("7", USER, HOSTILE_TITLE, "1", HOSTILE_OPTIONS,
                                 "/tmp/w84job.bin"), env={"PRINTER": "vlk\nPPD: *x"})
        check(run.returncode == 0, "status %d: %r" % (run.returncode, run.stderr[-400:]))
        # The print service still gets the job's own texts.
        params = standIn.connections()[0]["params"]
        check(params["title"] == HOSTILE_TITLE and params["options"] == HOSTILE_OPTIONS,
              "params %r" % params)
    finally:
        standIn.stop()
    err = run.stderr.decode()
    lines = err.split("\n")
    own = ("DEBUG: [cups-vlk] ", "NOTICE: [cups-vlk] ", "ERROR: [cups-vlk] ")
    check(all(line.startswith(own) for line in lines[:-1]) and lines[-1] == "",
          "lines the backend did not write: %r" % [l for l in lines if not l.startswith(own)])
    check("\r" not in err and "\t" not in err, "control characters in %r" % err[-400:])
    check("argv[3]=Q3?ERROR: vlk-forged-error?STATE: +vlk-forged-reason?ATTR: "
          "marker-names=vlk-forged\n" in err, "the title's line: %r" % err[-800:])
    check("NOTICE: [cups-vlk] Job 7 goes to the print service of %s (uid %d), the user the job "
          "names\n" % (USER, uidOf(USER)) in err, "no line names the job's user")


def caseFailuresBeforeTheDataPass(_):
    uid = uidOf(USER)
    writeJob("/tmp/w84job.bin", 100)
    cases = [
        (jobArgs("7", USER, "t", "3", "o", "/tmp/w84job.bin"), {},
         "ERROR: [cups-vlk] Failed to connect to printSvc via %s/cups.sock.%d, errno=2\n"
         % (SOCKET_DIR, uid)),
        (jobArgs(), {"PRINTER": None}, "ERROR: [cups-vlk] Unable to get pinterName\n"),
        (jobArgs("7", USER, "t", "3", "o", "/tmp/w84missing"), {},
         "ERROR: [cups-vlk] Unable to open print file\n"),
        (jobArgs("7", "w84nosuchuser"), {},
         "ERROR: [cups-vlk] Failed to get pwd of user w84nosuchuser\n"),
        (jobArgs("seven"), {}, "ERROR: [cups-vlk] Invalid job-id seven\n"),
        (jobArgs("99999999999"), {}, "ERROR: [cups-vlk] Invalid job-id 99999999999\n"),
        (jobArgs("7", USER, "t", "three", "o", "/tmp/w84job.bin"), {},
         "ERROR: [cups-vlk] Invalid copies three\n"),
    ]
    for args, env, message in cases:
        run = runBackend(args, env=env)
        err = run.stderr.decode()
        check(run.returncode == 1 and message in err, "%r: %d %r" % (args, run.returncode, err))
    # The failures that come before the connection leave a listening service untouched.
    standIn = StandIn(uid)
    try:
        for args, env, message in cases[1:]:
            runBackend(args, env=env)
        check(noConnection(standIn), "a failing job connected to the service")
    finally:
        standIn.stop()


def caseOnlyTheOwnersOrRootsServiceGetsTheJob(_):
    uid = uidOf(USER)
    sha = writeJob("/tmp/w84job.bin", 30000)
    args = jobArgs("7", USER, "report.pdf", "2", "media=A4", "/tmp/w84job.bin")
    for listener, admitted in ((uidOf(OTHER_USER), False), (uidOf("nobody"), False),
                               (uid, True), (0, True)):
        standIn = StandIn(uid, ["--listen-uid", str(listener)])
        try:
            run = runBackend(args)
            record = standIn.connections()[0]
            if admitted:
                check(run.returncode == 0, "uid %d: status %d" % (listener, run.returncode))
                checkJob(record, sha, 30000, 2)
            else:
                check(run.returncode == 1, "uid %d: status %d" % (listener, run.returncode))
                check(("Refusing printSvc on %s/cups.sock.%d: it runs as uid %d"
                       % (SOCKET_DIR, uid, listener)) in run.stderr.decode(),
                      "uid %d: %r" % (listener, run.stderr[-300:]))
                check(record["types"] == [], "uid %d received %r" % (listener, record["types"]))
        finally:
            standIn.stop()
    # A folder that others could write, or that is not root's, is refused.
    for mode, owner in ((0o777, 0), (0o775, 0), (0o755, uid)):
        os.chmod(SOCKET_DIR, mode)
        os.chown(SOCKET_DIR, owner, 0)
        standIn = StandIn(uid)
        try:
            run = runBackend(args)
            check(run.returncode == 1 and "Refusing the socket folder" in run.stderr.decode(),
                  "folder %o of uid %d: %d" % (mode, owner, run.returncode))
            check(standIn.connections()[0]["types"] == [], "the folder's service got frames")
        finally:
            standIn.stop()
    os.chmod(SOCKET_DIR, 0o755)
    os.chown(SOCKET_DIR, 0, 0)


def caseDumpFileIsNewAndPrivate(_):
    os.makedirs("/etc/velkor", exist_ok=True)
    with open("/etc/velkor/config", "w") as f:
        f.write('cupsBackend.enableDump = "TRUE"\n')
    dumpPath = "/tmp/p_q_%s_7_Q3_a_b.pdf" % USER
    victim = "/tmp/w84victim"
    with open(victim, "w") as f:
        f.write("keep")
    os.symlink(victim, dumpPath)
    sha = writeJob("/tmp/w84job.bin", 20000)
    standIn = StandIn(uidOf(USER))
    try:
        run = runBackend(jobArgs("7", USER, "Q3/a/b", "1", "o", "/tmp/w84job.bin"),
                         env={"PRINTER": "p/q"})
        check(run.returncode == 0, "status %d" % run.returncode)
        standIn.connections()
    finally:
        standIn.stop()
    err = run.stderr.decode()
    for line in ("DEBUG: [cups-vlk] Dump to file is enabled.\n",
                 "DEBUG: [cups-vlk] Print file will be dumped to %s\n" % dumpPath,
                 "DEBUG: [cups-vlk] Totally 20000 bytes dumped to %s\n" % dumpPath):
        check(line in err, "no %r" % line)
    with open(victim) as f:
        check(f.read() == "keep", "the dump went through the symbolic link")
    st = os.lstat(dumpPath)
    check(stat.S_ISREG(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o600,
          "the dump file has mode %o" % st.st_mode)
    with open(dumpPath, "rb") as f:
        check(hashlib.sha256(f.read()).hexdigest() == sha, "the dump differs from the job")


def raiseDescriptorLimit():
    resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))


def caseDescriptorsAbove1023(_):
    sha = writeJob("/tmp/w84job.bin", 100000)
    resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
    held = [os.open("/dev/null", os.O_RDONLY) for _ in range(1100)]
    standIn = StandIn(uidOf(USER))
    try:
        run = runBackend(jobArgs("7", USER, "report.pdf", "1", "media=A4", "/tmp/w84job.bin"),
                         passFds=held, preexec=raiseDescriptorLimit)
        check(run.returncode == 0, "status %d: %r" % (run.returncode, run.stderr[-400:]))
        checkJob(standIn.connections()[0], sha, 100000, 1)
        fd = int(re.search(rb"printFileFd=(\d+)", run.stderr).group(1))
        check(fd > 1100, "the job file had descriptor %d" % fd)
    finally:
        standIn.stop()
        for fd in held:
            os.close(fd)


def caseQuietPeersAreNotPolledForever(_):
    """The service and the side channel each say something and then end their sending side:
    the backend reads each end once, and the job, fed slowly, still completes."""
    standIn = StandIn(uidOf(USER), ["--say", b"hello".hex(), "--shut-write"])
    ours, theirs = socket.socketpair()
    try:
        def sideChannelOnFour():
            os.dup2(theirs.fileno(), 4)

        backend = subprocess.Popen([ARGS.backend] + jobArgs(), stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   env={"PRINTER": "vlk"}, close_fds=False,
                                   preexec_fn=sideChannelOnFour)
        theirs.close()
        ours.sendall(b"sc")
        ours.shutdown(socket.SHUT_WR)
        data = os.urandom(20000)
        backend.stdin.write(data[:10000])
        backend.stdin.flush()
        time.sleep(1.0)
        backend.stdin.write(data[10000:])
        backend.stdin.close()
        err = backend.stderr.read().decode()
        check(backend.wait(30) == 0, "status %d: %r" % (backend.returncode, err[-400:]))
        checkJob(standIn.connections()[0], hashlib.sha256(data).hexdigest(), 20000, 1)
        for line, count in (("Get 5 bytes data from printSvc\n", 1),
                            ("Get 0 bytes data from printSvc\n", 1),
                            ("Get 2 bytes data from cupsd\n", 1),
                            ("Get 0 bytes data from cupsd\n", 1)):
            check(err.count(line) == count, "%d times %r" % (err.count(line), line))
    finally:
        ours.close()
        standIn.stop()


def caseServiceThatHangsUp(_):
    writeJob("/tmp/w84job.bin", 1 << 20)
    standIn = StandIn(uidOf(USER), ["--close-after-params"])
    try:
        run = runBackend(jobArgs("7", USER, "t", "1", "o", "/tmp/w84job.bin"))
        err = run.stderr.decode()
        check(run.returncode == 1, "status %d" % run.returncode)
        check("ERROR: [cups-vlk] Failed to send" in err, "no failed send in %r" % err[-400:])
    finally:
        standIn.stop()


CASES = {name[4:]: fn for name, fn in list(globals().items()) if name.startswith("case")}


def setUpMachine():
    for name in (USER, OTHER_USER):
        subprocess.run(["useradd", "-M", "-s", "/usr/sbin/nologin", name], check=True)
    os.makedirs(SOCKET_DIR, mode=0o755, exist_ok=True)
    os.chmod(SOCKET_DIR, 0o755)


def main():
    global ARGS
    if "--list" in sys.argv:
        print("\n".join(sorted(CASES)))
        return 0
    argv = privateSystem.enter(sys.argv, ["/etc", "/var"])
    parser = argparse.ArgumentParser()
    parser.add_argument("--backend", required=True)
    parser.add_argument("case", choices=sorted(CASES))
    ARGS = parser.parse_args(argv[1:])
    setUpMachine()
    try:
        CASES[ARGS.case](None)
    except Exception:
        if os.path.exists(ERROR_LOG):
            with open(ERROR_LOG, errors="replace") as f:
                sys.stderr.write("cupsd's error log, last lines:\n" +
                                 "".join(f.readlines()[-60:]))
        raise
    print("PASS %s" % ARGS.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
