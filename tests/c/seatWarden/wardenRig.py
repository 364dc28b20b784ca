"""The private machine that seatWarden's process tests run in, and what they look at.

The test script is process 1 of its own PID namespace (privateSystem), with /etc, /var, /usr/lib
and /usr/share as private overlays and fresh /run and /tmp. The rig adds the accounts the
service needs, installs the session-launcher stub (seatKeeperStub) at the launcher's path,
writes the service's configuration (its log goes to /run/seatWarden.log at level trace), and runs
the IPC test server (tests/c/common/ipcTestServer.py) and the service itself.
"""

import json
import os
import pwd
import shutil
import signal
import struct
import subprocess
import sys
import time

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))
import privateSystem  # noqa: E402

SYSTEM_DIRS = ["/etc", "/var", "/usr/lib", "/usr/share"]
IPC_SERVER = os.path.join(SOURCE_DIR, "tests", "c", "common", "ipcTestServer.py")
LAUNCHER_PATH = "/usr/lib/velkor/orbagent/SeatWarden/seatKeeper"
START_X_SCRIPT = "/usr/lib/velkor/orbagent/bin/StartXServer.sh"
MAGIC_PATH = "/var/velkor/vlk_desktop_magic"
LOGIN_DIR = "/var/velkor/orbagent/vlkdm"
LOG_PATH = "/run/seatWarden.log"
STUB_DIR = "/run/vlkstub"
CONFIG_PATH = "/etc/velkor/config"
SCRIPT_DIR = "/usr/lib/velkor/orbagent/bin"
SCRIPT_RECORDS = "/run/scripts"
BUS_POLICY = os.path.join(SOURCE_DIR, "c", "seatWarden", "dbus", "org.velkor.vlkdm.Greeter.conf")
GREETER_INTERFACE = "org.velkor.vlkdm.Greeter"
GREETER_PATH = "/org/velkor/vlkdm/Greeter"
# Stand-ins of the scripts run after a desktop ended: each records its arguments (NUL-ended)
# in /run/scripts/<name>.<pid>; XdmcpIsReady.sh exits with the status in xdmcp-status.
SCRIPT_STANDIN = """#!/bin/sh
printf '%%s\\0' "$@" > %s/%s.$$
%s
"""
# What the sanitizers of a sanitizer build print when they find something.
SANITIZER_MARKS = ("WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                   "ERROR: LeakSanitizer", "runtime error:")
WAIT_S = 20.0
POLL_S = 0.02


class RigError(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise RigError(message)


def waitUntil(predicate, what, timeoutS=WAIT_S):
    deadline = time.monotonic() + timeoutS
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise RigError("timed out waiting for " + what)
        time.sleep(POLL_S)


def readText(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def processState(pid):
    """The state letter of /proc/<pid>/stat, None when the process is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return None
    return text[text.rindex(")") + 2]


def alive(pid):
    state = processState(pid)
    return state is not None and state != "Z"


def decodeFrames(data):
    """The request frames of a stub's record: a list of (length, JSON members as nested lists of
    (name, value) pairs). Every frame must hold 1 to 8192 bytes of JSON."""
    frames = []
    pos = 0
    while pos < len(data):
        check(len(data) - pos >= 4, "a cut frame header")
        (length,) = struct.unpack("=i", data[pos:pos + 4])
        check(1 <= length <= 8192, "frame length %d" % length)
        payload = data[pos + 4:pos + 4 + length]
        check(len(payload) == length, "a cut frame")
        frames.append((length, json.loads(payload.decode(), object_pairs_hook=list)))
        pos += 4 + length
    return frames


class Stub:
    """What one started launcher stub recorded."""

    def __init__(self, pid):
        self.pid = pid

    def _path(self, kind):
        return os.path.join(STUB_DIR, "%d.%s" % (self.pid, kind))

    @property
    def argv(self):
        with open(self._path("argv"), "rb") as f:
            return f.read().decode().split("\0")[:-1]

    @property
    def fds(self):
        """{fd: link target} of the descriptors the stub was started with."""
        result = {}
        for line in readText(self._path("fds")).splitlines():
            fd, target = line.split(" ", 1)
            result[int(fd)] = target
        return result

    @property
    def child(self):
        return int(readText(self._path("child")))

    def option(self, name):
        argv = self.argv
        return argv[argv.index(name) + 1]

    def frames(self):
        try:
            with open(self._path("frames"), "rb") as f:
                return decodeFrames(f.read())
        except FileNotFoundError:
            return []

    def run(self, command):
        """Runs a shell command in the stub's process group; its wait status."""
        tmp = self._path("run.tmp")
        with open(tmp, "w") as f:
            f.write(command)
        os.rename(tmp, self._path("run"))
        ran = waitUntil(lambda: readText(self._path("ran")), "the stub to run %r" % command)
        os.unlink(self._path("ran"))
        return int(ran)

    def exit(self, status):
        tmp = self._path("exit.tmp")
        with open(tmp, "w") as f:
            f.write("%d\n" % status)
        os.rename(tmp, self._path("exit"))


class Rig:
    def __init__(self, wardenBinary, stubBinary):
        self.wardenBinary = wardenBinary
        self.stubBinary = stubBinary
        self.server = None
        self.warden = None
        self.wardenOut = "/run/seatWarden.stdout"
        self.serverReport = "/run/ipc.report"
        self.recordDir = "/run/ipc.recv"
        self.spoolDir = "/run/ipc.spool"
        self.spoolTmp = "/run/ipc.spool.tmp"
        self.sentCount = 0
        self.bus = None

    # Machine ---------------------------------------------------------------------------------

    def setUp(self, config=None):
        for account, options in (("vlkdm", ["--system"]), ("vlkflarn", ["--system"]),
                                 ("vlktest", [])):
            subprocess.run(["useradd", "--no-create-home"] + options + [account], check=True)
        for directory in ("/var/velkor/orbagent", "/var/velkor/vlk_desktop",
                          os.path.dirname(LAUNCHER_PATH),
                          "/etc/velkor", self.recordDir, self.spoolDir, self.spoolTmp):
            os.makedirs(directory, exist_ok=True)
        shutil.copy(self.stubBinary, LAUNCHER_PATH)
        self.writeConfig(config or {})

    def installScripts(self, xdmcpStatus=0):
        os.makedirs(SCRIPT_DIR, exist_ok=True)
        os.makedirs(SCRIPT_RECORDS, exist_ok=True)
        with open(os.path.join(SCRIPT_RECORDS, "xdmcp-status"), "w") as f:
            f.write("%d\n" % xdmcpStatus)
        for name, tail in (("XdmcpIsReady", "exit $(cat %s/xdmcp-status)" % SCRIPT_RECORDS),
                           ("ResetDisplayManager", ""), ("PostLogout", "")):
            path = os.path.join(SCRIPT_DIR, name + ".sh")
            with open(path, "w") as f:
                f.write(SCRIPT_STANDIN % (SCRIPT_RECORDS, name, tail))
            os.chmod(path, 0o755)

    def scriptRuns(self, name):
        """The argument lists of the stand-in's runs so far."""
        runs = []
        for entry in sorted(os.listdir(SCRIPT_RECORDS)):
            if entry.startswith(name + "."):
                with open(os.path.join(SCRIPT_RECORDS, entry), "rb") as f:
                    runs.append(f.read().decode().split("\0")[:-1])
        return runs

    def startBus(self, policy=False):
        """The system bus of the private machine: dbus-daemon with the stock system policy (and
        ours when asked), at the standard socket path."""
        if policy:
            os.makedirs("/etc/dbus-1/system.d", exist_ok=True)
            shutil.copy(BUS_POLICY, "/etc/dbus-1/system.d/")
        os.makedirs("/run/dbus", exist_ok=True)
        self.bus = subprocess.Popen(["dbus-daemon", "--system", "--nofork", "--nopidfile",
                                     "--print-address=1"], stdout=subprocess.PIPE,
                                    stdin=subprocess.DEVNULL)
        line = self.bus.stdout.readline().decode()
        check(line.startswith("unix:"), "the bus did not start: %r" % line)

    def writeConfig(self, settings):
        lines = {"SeatWarden.log.filename": LOG_PATH, "SeatWarden.log.logLevel": "trace"}
        lines.update(settings)
        with open(CONFIG_PATH, "w") as f:
            for key, value in lines.items():
                f.write('%s = "%s"\n' % (key, value))

    # IPC server ------------------------------------------------------------------------------

    def startServer(self, extra=None):
        self.server = subprocess.Popen(
            ["/usr/bin/python3", IPC_SERVER, "--report", self.serverReport, "--record-dir",
             self.recordDir, "--spool", self.spoolDir] + (extra or []),
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        line = self.server.stdout.readline().decode()
        check(line.startswith("READY "), "the IPC server did not start: %r" % line)

    def report(self, word):
        return [line.split(" ", 1)[1] if " " in line else ""
                for line in readText(self.serverReport).splitlines()
                if line.split(" ", 1)[0] == word]

    def clientInfo(self):
        """(client magic, client name, client id, heartbeat) of the client information."""
        infos = waitUntil(lambda: self.report("clientinfo"), "the client information")
        info = bytes.fromhex(infos[0].split(" ")[1])
        magic, name, clientId, heartbeat = struct.unpack("=40s40sQI", info)
        return magic.rstrip(b"\0").decode(), name.rstrip(b"\0").decode(), clientId, heartbeat

    def send(self, document):
        """Queues one document for the server to send to the service."""
        name = "send-%04d" % self.sentCount
        self.sentCount += 1
        tmp = os.path.join(self.spoolTmp, name)
        with open(tmp, "w") as f:
            f.write(document)
        os.rename(tmp, os.path.join(self.spoolDir, name))
        waitUntil(lambda: any(line.startswith(name + " ") for line in self.report("sent")),
                  "the server to send " + name)

    def received(self):
        """The documents the service sent so far, in order."""
        return [readText(os.path.join(self.recordDir, name))
                for name in sorted(os.listdir(self.recordDir)) if name.startswith("recv-")]

    def stopServer(self):
        if self.server is not None:
            self.server.kill()
            self.server.wait()
            self.server = None

    # Service ---------------------------------------------------------------------------------

    def startWarden(self, args):
        with open(self.wardenOut, "ab") as out:
            self.warden = subprocess.Popen([self.wardenBinary] + args, stdin=subprocess.DEVNULL,
                                           stdout=out, stderr=out)
        return self.warden

    def waitWardenExit(self, timeoutS=WAIT_S):
        try:
            return self.warden.wait(timeoutS)
        except subprocess.TimeoutExpired:
            raise RigError("seatWarden did not end within %.0f s\n%s" % (timeoutS, self.log()))

    def signalWarden(self, sig=signal.SIGTERM):
        self.warden.send_signal(sig)

    def log(self):
        return readText(LOG_PATH)

    def stdout(self):
        return readText(self.wardenOut)

    def waitLog(self, text, count=1, timeoutS=WAIT_S):
        waitUntil(lambda: self.log().count(text) >= count, "%r in the log" % text, timeoutS)

    # Launcher stubs --------------------------------------------------------------------------

    def stubs(self):
        """The stubs that have recorded their start, oldest first."""
        if not os.path.isdir(STUB_DIR):
            return []
        pids = sorted(int(n.split(".")[0]) for n in os.listdir(STUB_DIR) if n.endswith(".argv"))
        return [Stub(pid) for pid in pids]

    def waitStubs(self, count, timeoutS=WAIT_S):
        return waitUntil(lambda: len(self.stubs()) >= count and self.stubs(),
                         "%d launcher stubs" % count, timeoutS)

    def close(self):
        if self.warden is not None and self.warden.poll() is None:
            self.warden.kill()
            self.warden.wait()
        self.stopServer()
        if self.bus is not None:
            self.bus.kill()
            self.bus.wait()


def greeterSignal(member, *args, sender=None):
    """The command that sends a login-screen signal (args: ("string", text) or ("boolean",
    "true"/"false") pairs): dbus-send, which leaves the bus at once, or with sender the
    busSignal tool, which stays on it a while as a launcher does."""
    values = ["%s:%s" % (kind, value) for kind, value in args]
    if sender is not None:
        return [sender, GREETER_PATH, GREETER_INTERFACE, member] + values
    return ["dbus-send", "--system", "--type=signal", GREETER_PATH,
            "%s.%s" % (GREETER_INTERFACE, member)] + values


def accountUid(name):
    return pwd.getpwnam(name).pw_uid


def main(cases):
    """Runs the case named by the command line inside the private machine:
    script <seatWarden binary> <stub binary> <idle binary> <case> [<more tools>...]."""
    argv = privateSystem.enter(sys.argv, SYSTEM_DIRS)
    wardenBinary, stubBinary, idleBinary, case = argv[1:5]
    rig = Rig(wardenBinary, stubBinary)
    rig.idleBinary = idleBinary
    rig.extra = argv[5:]
    try:
        cases[case](rig)
        rig.close()
        reports = [line for line in rig.stdout().splitlines()
                   if any(mark in line for mark in SANITIZER_MARKS)]
        check(not reports, "sanitizer reports from seatWarden:\n" + "\n".join(reports[:20]))
    except RigError as e:
        print("FAIL %s: %s" % (case, e), flush=True)
        print("---- seatWarden log\n%s\n---- seatWarden output\n%s" % (rig.log()[-6000:],
                                                                       rig.stdout()[-3000:]))
        return 1
    finally:
        rig.close()
    print("PASS %s" % case, flush=True)
    return 0
