"""The real seatKeeper in a private machine (launcherRig.py): its X server through the start
script (Xorg on the vlkmem driver), the X authority file read by xauth and xdpyinfo, the
"GreeterStarted" signal seen by dbus-monitor, the roads of its command line, its failures before
and during the X server start, the desktop manager's requests on its pipe, and SIGTERM.

    launcherProcessTest.py --list
    launcherProcessTest.py --launcher BIN --module-dir DIR --pam-probe MODULE [--preload LIB]...
        Case.test_name
"""

import argparse
import datetime
import grp
import json
import os
import pwd
import re
import resource
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import launcherRig  # noqa: E402

ARGS = None
XAUTH_PATH = "/var/velkor/orbagent/xauth/.xauth:100"
INTERFACE = "org.velkor.vlkdm.Greeter"
SILENT_BODY = 'echo $$ >> "$(dirname "$0")/starts.pids"\nexec sleep 1000\n'
ACCOUNTS_STAND_IN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "accountsStandIn.py")
GREETER_CONFIG = "/etc/velkor/orbagent-greeter.conf"
RELAY_TEXTS = [[6, "Verifying SSO credentials ..."], [5, "SSO credentials verification failed."]]


def sessionFile(command, extra=""):
    return "[Desktop Entry]\nName=x\nExec=%s\n%s" % (command, extra)


def ssoRequest(kind, user, secret):
    return json.dumps({"Request": {"SSO": {"type": kind, "username": user, "password": secret}}})


def logTime(log, text):
    """The timestamp of the first log line holding text."""
    for line in log.splitlines():
        if text in line:
            stamp = line.split(" ", 1)[0].rstrip("Z")
            return datetime.datetime.fromisoformat(stamp).timestamp()
    raise AssertionError("no log line holds %r" % text)


def fdLinks(pid):
    links = {}
    base = "/proc/%d/fd" % pid
    for name in os.listdir(base):
        try:
            links[int(name)] = os.readlink(os.path.join(base, name))
        except OSError:
            pass
    return links


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class BusWatch:
    """dbus-monitor on the rig's system bus, for the launcher's signals."""

    def __init__(self, rig):
        self.path = os.path.join(rig.work, "dbus-monitor.out")
        self.out = open(self.path, "w")
        self.process = subprocess.Popen(
            ["dbus-monitor", "--system", "type='signal',interface='%s'" % INTERFACE],
            stdout=self.out, stderr=subprocess.STDOUT)
        rig.processes.append(self.process)
        deadline = time.monotonic() + launcherRig.WAIT_S
        while "NameAcquired" not in self.text() and time.monotonic() < deadline:
            time.sleep(0.05)

    def text(self):
        with open(self.path) as f:
            return f.read()

    def greeterStarted(self):
        """The arguments of each GreeterStarted signal: (display, path, xdmcp)."""
        found = []
        for block in self.text().split("signal ")[1:]:
            if "member=GreeterStarted" in block:
                strings = re.findall(r'string "([^"]*)"', block)
                booleans = re.findall(r"boolean (true|false)", block)
                found.append((strings[0], strings[1], booleans[0] == "true"))
        return found


def launcherStatus(pid):
    """The "Name: value" lines of /proc/<pid>/status."""
    with open("/proc/%d/status" % pid) as f:
        return dict(line.split(":\t", 1) for line in f.read().splitlines() if ":\t" in line)


def withDevices(*names):
    """Keeps these nodes of the machine's /dev in the case's private machine."""
    def mark(test):
        test.devices = names
        return test
    return mark


class LauncherCase(unittest.TestCase):
    def setUp(self):
        self.rig = launcherRig.LauncherRig(ARGS)
        self.rig.enter(getattr(getattr(self, self._testMethodName), "devices", ()))

    def tearDown(self):
        self.rig.close()
        # Sanitizer reports of the launcher, for the failure that their exit status causes.
        try:
            with open(os.path.join(self.rig.work, "launcher.out"), errors="replace") as f:
                out = f.read()
        except OSError:
            out = ""
        ended = [line for line in self.rig.logText().splitlines()
                 if "exited, status=" in line or "killed by signal" in line]
        if ended:
            sys.stderr.write("children that ended:\n%s\n" % "\n".join(ended))
        for marker in ("WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                       "ERROR: LeakSanitizer", "runtime error:"):
            if marker in out:
                sys.stderr.write(out[out.index(marker) - 20:][:12000])
                break

    def launch(self, args, **kwargs):
        self.launcher = self.rig.startLauncher(["-d", ":100", "-s", "5"] + args, **kwargs)
        return self.launcher

    def xserverPid(self):
        log = self.rig.logText()
        match = re.search(r"Xserver\((\d+)\) is ready", log)
        self.assertIsNotNone(match, log[-3000:])
        return int(match.group(1))

    def terminate(self):
        self.launcher.send_signal(signal.SIGTERM)
        return self.rig.waitExit(self.launcher)

    def greeterPlan(self, credentials, **more):
        """The login stand-ins with the user vlktest and a plain session; the greeter's plan
        sends credentials (more: other plan keys). Returns the launcher's environment and the
        report path."""
        import json
        plan, report = self.rig.installLogin("vlktest", "Right-pw1")
        launcherRig.installSession({"plain": sessionFile("plain-session")})
        with open(plan, "w") as f:
            json.dump(dict(more, credentials=credentials, report=report), f)
        return {"VLK_TEST_GREETER_PLAN": plan}, report

    def readReport(self, path, closed=False):
        """The greeter's report (once it says the link closed, with closed)."""
        import json
        deadline = time.monotonic() + launcherRig.WAIT_S
        while True:
            got = None
            if os.path.exists(path):
                with open(path) as f:
                    got = json.load(f)
                if not closed or got["closed"]:
                    return got
            if time.monotonic() > deadline:
                raise AssertionError("greeter report %r" % got)
            time.sleep(0.05)


class Roads(LauncherCase):
    def test_anXdmcpDisplayIsAnnouncedAndSigtermEndsTheServerThenTheLauncher(self):
        self.rig.writeXScript()
        bus = BusWatch(self.rig)
        self.launch(["-g"])
        self.rig.waitLog("Send out GreeterStarted signal for DISPLAY 100\n")
        self.assertEqual([["-d", ":100", "-c"]], self.rig.scriptStarts())
        log = self.rig.logText()
        self.assertGreaterEqual(logTime(log, "Send out GreeterStarted") -
                                logTime(log, "is ready."), 0.95)

        listed = subprocess.run(["xauth", "-f", XAUTH_PATH, "list"], capture_output=True,
                                text=True, check=True).stdout.splitlines()
        self.assertEqual(1, len(listed), listed)
        self.assertRegex(listed[0], r"/unix:100  MIT-MAGIC-COOKIE-1  [0-9a-f]{32}$")
        self.assertEqual(0o600, os.stat(XAUTH_PATH).st_mode & 0o7777)
        self.assertEqual(0o700, os.stat(os.path.dirname(XAUTH_PATH)).st_mode & 0o7777)
        env = dict(os.environ, DISPLAY=":100", XAUTHORITY=XAUTH_PATH)
        self.assertEqual(0, subprocess.run(["xdpyinfo"], env=env, capture_output=True).returncode)
        env["XAUTHORITY"] = "/dev/null"
        self.assertNotEqual(0, subprocess.run(["xdpyinfo"], env=env,
                                              capture_output=True).returncode)

        deadline = time.monotonic() + launcherRig.WAIT_S
        while not bus.greeterStarted() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual([("100", XAUTH_PATH, True)], bus.greeterStarted())
        self.assertNotIn("Greeter", log.replace("GreeterStarted", ""))

        xpid = self.xserverPid()
        self.assertEqual(0, self.terminate())
        self.assertFalse(alive(xpid))
        log = self.rig.logText()
        self.assertIn("Waiting for Xserver/Xsession exit, xpid: %d, spid: -1.\n" % xpid, log)
        self.assertIn("Xsever/Xsession exit.\n", log)
        self.assertIn("Desktop exit.\n", log)

    def test_prelaunchedWithoutOwnGreeterWaitsForTheServerAlone(self):
        self.rig.writeXScript()
        bus = BusWatch(self.rig)
        self.launch(["-c", "-g", "-m"])
        self.rig.waitLog("Waiting for Xserver/Xsession exit")
        self.assertEqual([["-d", ":100", "-m", "-c"]], self.rig.scriptStarts())
        time.sleep(1.5)
        self.assertEqual([], bus.greeterStarted())
        log = self.rig.logText()
        self.assertNotIn("GreeterStarted", log)
        self.assertNotIn("KVAM", log)
        self.assertIsNone(self.launcher.poll())
        self.assertEqual(0, self.terminate())

    def test_aSmartCardDesktopTakesTheGreeterRoadWithoutOwnGreeter(self):
        self.rig.writeXScript()
        bus = BusWatch(self.rig)
        self.launch(["-g", "-r", "smartcard", "-m"])
        self.rig.waitLog("Send out GreeterStarted signal for DISPLAY 100\n")
        self.assertEqual([["-d", ":100", "-m"]], self.rig.scriptStarts())
        self.assertEqual(255, self.rig.waitExit(self.launcher))
        # No greeter program is installed: its link never comes up.
        self.assertIn("Establish connection failed.\n", self.rig.logText())
        self.assertIn("Login failed.\n", self.rig.logText())
        self.assertEqual([("100", XAUTH_PATH, False)], bus.greeterStarted())


class Failures(LauncherCase):
    def test_badOptionsEndTheLauncherBeforeTheServer(self):
        self.rig.writeXScript()
        cases = [
            (["-d", ":100", "-s", "5", "-p", "abc"], "Pipe fd is not a decimal number: abc.\n"),
            (["-d", ":100", "-s", "5x"], "Desktop ID is not a decimal number: 5x.\n"),
            (["-d", "100", "-s", "5"], "Malformed display name: 100.\n"),
            (["-d", ":100/../../x", "-s", "5"], "Malformed display name: :100/../../x.\n"),
            (["-d", ":100"], "Desktop ID is empty.\n"),
        ]
        for args, line in cases:
            p = self.rig.startLauncher(args, pipe="-p" not in args)
            self.assertEqual(255, self.rig.waitExit(p), args)
            self.rig.waitLog(line)
        self.assertEqual([], self.rig.scriptStarts())
        self.assertFalse(os.path.exists(launcherRig.XAUTH_DIR))

    def test_aLauncherWhoseParentDiedEndsBeforeTheServer(self):
        self.rig.writeXScript()
        r, w = os.pipe()
        # The launcher's parent shell exits at once, so it runs as a child of init.
        subprocess.run(["sh", "-c", '( sleep 0.5; exec "$0" -x "$1" -d :100 -s 5 -p %d ) &' % r,
                        self.rig.launcherPath, launcherRig.SCRIPT_PATH], pass_fds=(r,),
                       check=True)
        self.rig.waitLog("Seat Warden seems died, exit.\n")
        self.rig.waitLog("Desktop exit.\n")
        self.assertEqual([], self.rig.scriptStarts())
        self.assertFalse(os.path.exists(XAUTH_PATH))

    def test_aScriptThatCannotRunIsTriedThreeTimes(self):
        self.rig.writeXScript()
        os.chmod(launcherRig.SCRIPT_PATH, 0o644)
        self.launch(["-g"])
        self.assertEqual(255, self.rig.waitExit(self.launcher))
        log = self.rig.logText()
        for n in (1, 2, 3):
            self.assertIn("Failed to execute X server at round %d, error: " % n, log)
        self.assertIn("Failed to start X server after 3 times.\n", log)
        self.assertIn("Failed to start X server.\n", log)
        self.assertNotIn("GreeterStarted", log)

    def test_anXServerThatEndsAtOnceIsNotWaitedFor(self):
        # Another user holds the display's abstract X socket name: Xorg cannot listen and ends
        # at once, and each attempt ends with it instead of waiting 10, 20 and 30 seconds.
        self.rig.writeXScript()
        user = self.rig.addUser("vlktest")
        squatter = subprocess.Popen(
            ["/usr/bin/python3", "-c",
             "import socket, time\n"
             "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
             "s.bind('\\0/tmp/.X11-unix/X100')\n"
             "s.listen(8)\n"
             "print('bound', flush=True)\n"
             "time.sleep(120)\n"], user=user.pw_uid, group=user.pw_gid, stdout=subprocess.PIPE)
        self.rig.processes.append(squatter)
        self.assertEqual(b"bound\n", squatter.stdout.readline())
        self.launch(["-g"])
        self.assertEqual(255, self.rig.waitExit(self.launcher, 30))
        log = self.rig.logText()
        for n in (1, 2, 3):
            self.assertIn("The X server ended before it was ready at round %d.\n" % n, log)
        self.assertNotIn("Failed to wait for SIGUSR1", log)
        self.assertIn("Failed to start X server after 3 times.\n", log)
        self.assertEqual(3, len(self.rig.scriptStarts()))

    def test_sigtermDuringTheSecondWaitStopsThatServerAndTheStart(self):
        self.rig.writeXScript(body=SILENT_BODY)
        self.launch(["-g"])
        deadline = time.monotonic() + 40
        while len(self.rig.scriptStarts()) < 2 and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(2, len(self.rig.scriptStarts()))
        time.sleep(0.5)
        began = time.monotonic()
        self.assertEqual(255, self.terminate())
        self.assertLess(time.monotonic() - began, 5)
        log = self.rig.logText()
        self.assertIn("Failed to wait for SIGUSR1 at round 1, error: ", log)
        self.assertIn("Stop waiting for SIGUSR1 cause of SIGTERM.\n", log)
        self.assertIn("Failed to start X server.\n", log)
        self.assertEqual(2, len(self.rig.scriptStarts()))
        with open(os.path.join(os.path.dirname(launcherRig.SCRIPT_PATH), "starts.pids")) as f:
            for pid in f.read().split():
                self.assertFalse(alive(int(pid)), pid)

    def test_aSilentScriptIsGivenTenTwentyAndThirtySeconds(self):
        self.rig.writeXScript(body=SILENT_BODY)
        began = time.monotonic()
        self.launch(["-g"])
        self.assertEqual(255, self.rig.waitExit(self.launcher, 90))
        elapsed = time.monotonic() - began
        self.assertGreaterEqual(elapsed, 62)
        self.assertLess(elapsed, 75)
        log = self.rig.logText()
        for n in (1, 2, 3):
            self.assertIn("Failed to wait for SIGUSR1 at round %d, error: " % n, log)
        self.assertIn("Failed to start X server after 3 times.\n", log)
        self.assertEqual(3, len(self.rig.scriptStarts()))


class Signals(LauncherCase):
    def test_readySignalsNeverEndTheLauncherWhileItsLogIsBusy(self):
        # Floods the log pipe, reports ready, and signals again while the launcher waits.
        body = ('head -c 400000 /dev/zero | od -v | head -c 300000\n'
                'kill -USR1 $PPID\n'
                'for i in 1 2 3 4 5; do kill -USR1 $PPID; done\n'
                'exec sleep 30\n')
        self.rig.writeXScript(body=body)
        for n in range(20):
            p = self.rig.startLauncher(["-d", ":100", "-s", "5", "-c", "-g", "-m"])
            self.rig.waitLog("Waiting for Xserver/Xsession exit", pid=p.pid)
            self.assertIsNone(p.poll(), "launcher %d ended early" % n)
            p.send_signal(signal.SIGTERM)
            self.assertEqual(signal.SIGTERM, self.rig.waitExit(p), "launcher %d" % n)


class Requests(LauncherCase):
    def test_helpersRunWithTheRequestedEnvironmentAndInheritNoLauncherDescriptor(self):
        self.rig.writeXScript()
        self.launch(["-c", "-g", "-m"])
        self.rig.waitLog("Waiting for Xserver/Xsession exit")
        pipeInode = os.fstat(self.rig.pipeWrite).st_ino
        self.rig.sendRequest(
            '{"Request":{"<xmlattr>":{"name":"StartProcess","id":"7"},"StartProcess":'
            '{"DesktopId":"5","ProcessName":"napper","ProcessPath":"\\/bin\\/sleep",'
            '"ProcessParams":{"Param":"300"},"DesktopEnvs":{"FOO":"bar"},'
            '"Monitor":"1","ConnectionId":"12"}}}')
        self.rig.waitLog("RdeProcessMgr->startProcess Start process napper\n")
        deadline = time.monotonic() + launcherRig.WAIT_S
        while True:
            # The forked child shows the launcher's command line until its exec.
            helpers = [p for p in launcherRig.childPids(self.launcher.pid)
                       if launcherRig.cmdline(p).startswith("napper\0")]
            if helpers or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(1, len(helpers))
        helper = helpers[0]
        with open("/proc/%d/environ" % helper) as f:
            env = f.read().split("\0")
        self.assertIn("FOO=bar", env)
        self.assertIn("VLK_DESKTOP_ID=5", env)
        with open("/proc/%d/status" % helper) as f:
            status = f.read()
        self.assertRegex(status, r"SigBlk:\s+0+\n")
        self.assertEqual([0, 1, 2], sorted(fdLinks(helper)))
        xpid = self.xserverPid()
        # Xorg makes pipes of its own; none of the launcher's may be among them.
        links = fdLinks(xpid)
        self.assertNotIn("pipe:[%d]" % pipeInode, links.values())
        self.assertNotIn(links[1], [t for fd, t in links.items() if fd > 2])

        os.kill(helper, signal.SIGKILL)
        self.rig.waitLog("Process napper will restart at onExitCb")
        self.rig.sendRequest('{"Request":{"SetLogLevel":{"Level":"debug"}}}')
        self.rig.waitLog("Change log level from info to debug")
        os.close(self.rig.pipeWrite)
        self.rig.waitLog("Error during receive pipe message, exception: ")
        self.rig.waitLog("RdeProcessMgr->stopAllProcess Stop all processes\n")
        self.assertIsNone(self.launcher.poll())
        self.assertEqual(0, self.terminate())

    def test_aRootHelpersRequestedVariablesRunNoCodeOfAnotherUser(self):
        # What a user who passed for the agent would hand a helper the launcher starts as root:
        # variables that make the shell, the interpreter or the loader run the user's code.
        self.rig.addUser("vlkhostile")
        hostile = os.path.join(self.rig.work, "hostile")
        os.mkdir(hostile)
        os.chmod(self.rig.work, 0o755)
        with open(os.path.join(hostile, "env.sh"), "w") as f:
            f.write("touch %s/m-bashenv\n" % hostile)
        with open(os.path.join(hostile, "sitecustomize.py"), "w") as f:
            f.write("open(%r, 'w').close()\n" % os.path.join(hostile, "m-pythonpath"))
        with open(os.path.join(hostile, "x.so"), "w") as f:
            f.write("not a library\n")
        subprocess.run(["chown", "-R", "vlkhostile", hostile], check=True)
        sleeper = "exec /bin/sleep 300"
        cases = [
            ("bashenv", "/bin/bash", ["-c", sleeper], {"BASH_ENV": hostile + "/env.sh"}),
            ("bashfunc", "/bin/bash", ["-c", "sleep 300"],
             {"BASH_FUNC_sleep%%": "() { touch %s/m-bashfunc; %s; }" % (hostile, sleeper)}),
            ("pythonpath", "/usr/bin/python3",
             ["-c", "import os; os.execv('/bin/sleep', ['sleep', '300'])"],
             {"PYTHONPATH": hostile}),
            ("loader", "/bin/sleep", ["300"],
             {"LD_PRELOAD": hostile + "/x.so", "LD_LIBRARY_PATH": hostile,
              "LD_AUDIT": hostile + "/x.so", "GCONV_PATH": hostile, "KEEP": "LD_PRELOAD=1"}),
        ]
        self.rig.writeXScript()
        self.launch(["-c", "-g", "-m"])
        self.rig.waitLog("Waiting for Xserver/Xsession exit")
        xpid = self.xserverPid()
        for n, (name, path, params, envs) in enumerate(cases):
            self.rig.sendRequest(json.dumps({"Request": {
                "<xmlattr>": {"name": "StartProcess", "id": str(20 + n)},
                "StartProcess": {"DesktopId": "5", "ProcessName": name, "ProcessPath": path,
                                 "ProcessParams": {"Param%d" % i: p for i, p in
                                                   enumerate(params)},
                                 "DesktopEnvs": envs, "Monitor": "0",
                                 "ConnectionId": str(30 + n)}}}))
            self.rig.waitLog("RdeProcessMgr->startProcess Start process %s\n" % name)
        sleep = os.path.realpath("/bin/sleep")
        deadline = time.monotonic() + launcherRig.WAIT_S
        while True:
            helpers = [p for p in launcherRig.childPids(self.launcher.pid) if p != xpid]
            exes = []
            for pid in helpers:
                try:
                    exes.append(os.readlink("/proc/%d/exe" % pid))
                except OSError:
                    exes.append(None)
            if (len(helpers) == len(cases) and exes == [sleep] * len(cases)) or \
                    time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual([sleep] * len(cases), exes, self.rig.logText()[-3000:])
        self.assertEqual([], sorted(n for n in os.listdir(hostile) if n.startswith("m-")))
        unsafe = {name for _, _, _, envs in cases for name in envs if name != "KEEP"}
        kept = []
        for pid in helpers:
            with open("/proc/%d/status" % pid) as f:
                self.assertIn("Uid:\t0\t0\t0\t0", f.read())
            with open("/proc/%d/environ" % pid) as f:
                entries = [e for e in f.read().split("\0") if e]
            self.assertEqual(set(), {e.split("=", 1)[0] for e in entries} & unsafe)
            kept += [e for e in entries if e.startswith("KEEP=")]
        self.assertEqual(["KEEP=LD_PRELOAD=1"], kept)
        log = self.rig.logText()
        for name in unsafe:
            self.assertIn("%s from the request is not passed" % name, log)
        self.assertEqual(0, self.terminate())


class Webcam(LauncherCase):
    SOCKET = "/var/velkor/vlk_kvam100"
    DEVICE = "/dev/video0"

    def connect(self):
        import socket
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(self.SOCKET)
        s.settimeout(5)
        return s

    def readStatus(self, s, timeoutS=5):
        import struct
        s.settimeout(timeoutS)
        data = b""
        while len(data) < 4:
            chunk = s.recv(4 - len(data))
            if not chunk:
                raise AssertionError("the monitor closed the link")
            data += chunk
        return struct.unpack("=i", data)[0]

    def holder(self, user):
        """A process of user that holds the device open until killed."""
        import pwd
        entry = pwd.getpwnam(user)

        def drop():
            os.setgid(entry.pw_gid)
            os.setuid(entry.pw_uid)
        p = subprocess.Popen(["sh", "-c", "exec 3<%s; echo open; exec sleep 60" % self.DEVICE],
                             preexec_fn=drop, stdout=subprocess.PIPE)
        self.assertEqual(b"open\n", p.stdout.readline())
        self.rig.processes.append(p)
        return p

    def test_thePlugInLearnsWhetherAnotherUsersProcessHoldsTheDevice(self):
        self.rig.writeXScript()
        self.rig.addUser("vlktest")
        path = self.rig.installWebcamStandIns()
        open(self.DEVICE, "w").close()  # a device left over from an earlier start
        # A link left at the socket's name: replaced, its target neither given away nor changed.
        victim = os.path.join(self.rig.work, "victim")
        open(victim, "w").close()
        os.chmod(victim, 0o644)
        os.symlink(victim, self.SOCKET)
        self.launch(["-c", "-g"], env={"PATH": path})
        self.rig.waitLog("start: KVAM monitor started\n")
        deadline = time.monotonic() + launcherRig.WAIT_S
        while not os.path.exists(self.SOCKET) and time.monotonic() < deadline:
            time.sleep(0.05)
        # The socket appears under its name only once its owner and mode are set.
        deadline = time.monotonic() + launcherRig.WAIT_S
        while os.path.islink(self.SOCKET) and time.monotonic() < deadline:
            time.sleep(0.05)
        st = os.lstat(self.SOCKET)
        import stat
        self.assertTrue(stat.S_ISSOCK(st.st_mode))
        victimSt = os.stat(victim)
        self.assertEqual((0, 0o644), (victimSt.st_uid, victimSt.st_mode & 0o777))
        self.assertFalse(os.path.exists(self.SOCKET + ".new"))
        import pwd
        self.assertEqual(pwd.getpwnam("vlkflarn").pw_uid, st.st_uid)
        self.assertEqual(0o600, st.st_mode & 0o777)
        with open(os.path.join(self.rig.work, "v4l2.args")) as f:
            self.assertEqual(["delete /dev/video0",
                              'add -x 1 -n Velkor Virtual Webcam /dev/video0'],
                             f.read().splitlines())
        acl = subprocess.run(["getfacl", "-p", self.DEVICE], capture_output=True, text=True).stdout
        self.assertIn("user:vlkflarn:rwx", acl)

        plugIn = self.connect()
        self.assertEqual(0, self.readStatus(plugIn))
        user = self.holder("vlktest")
        self.assertEqual(1, self.readStatus(plugIn))
        user.kill()
        user.wait()
        self.assertEqual(0, self.readStatus(plugIn))
        service = self.holder("vlkflarn")
        import socket
        with self.assertRaises(socket.timeout):
            self.readStatus(plugIn, 1.5)
        service.kill()
        service.wait()

        # A new plug-in gets the state at once.
        plugIn.close()
        self.rig.waitLog("monitor: session disconnected, stop monitor kvam\n")
        user = self.holder("vlktest")
        plugIn = self.connect()
        self.assertEqual(1, self.readStatus(plugIn))
        user.kill()
        user.wait()
        self.assertEqual(0, self.readStatus(plugIn))
        self.assertEqual(0, self.terminate())
        self.assertFalse(os.path.exists(self.SOCKET))
        self.assertTrue(os.path.exists(self.DEVICE))
        self.assertIn("stop: KVAM monitor stopped\n", self.rig.logText())

    def test_aSecondDesktopLeavesTheFirstDesktopsDeviceAlone(self):
        # Every desktop names the same device: the second desktop's monitor must not delete and
        # recreate the device the first one's plug-in watches.
        self.rig.writeXScript()
        path = self.rig.installWebcamStandIns()
        self.launch(["-c", "-g"], env={"PATH": path})
        deadline = time.monotonic() + launcherRig.WAIT_S
        while not os.path.exists(self.SOCKET) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(os.path.exists(self.SOCKET))
        second = self.rig.startLauncher(["-d", ":101", "-s", "6", "-c", "-g"], env={"PATH": path})
        self.rig.waitLog("monitor: The device /dev/video0 belongs to another desktop's monitor, "
                         "skip KVAM monitor.\n")
        with open(os.path.join(self.rig.work, "v4l2.args")) as f:
            self.assertEqual(['add -x 1 -n Velkor Virtual Webcam /dev/video0'],
                             f.read().splitlines())
        self.assertFalse(os.path.exists("/var/velkor/vlk_kvam101"))
        second.send_signal(signal.SIGTERM)
        self.rig.waitExit(second)
        self.assertEqual(0, self.terminate())

    def test_withoutThePlugInLibraryTheMonitorNeverStarts(self):
        self.rig.writeXScript()
        self.launch(["-c", "-g"])
        self.rig.waitLog("initDevice: KVAM doesn't installed, skip KVAM monitor.\n")
        self.rig.waitLog("start: Skip to start KVAM monitor.\n")
        self.rig.waitLog("Waiting for Xserver/Xsession exit")
        self.assertEqual(0, self.terminate())
        self.assertFalse(os.path.exists(self.SOCKET))


class Login(LauncherCase):
    def test_aWrongThenARightPasswordLogsInOverTheGreeterLink(self):
        self.rig.writeXScript()
        env, report = self.greeterPlan([[2, "vlktest", "wrong"], [2, "vlktest", "Right-pw1"]])
        self.launch(["-m"], env=env)
        self.rig.waitLog("vlktest logged in.\n")
        self.rig.waitLog("Process VLKdmGreeter(")
        got = self.readReport(report, closed=True)
        self.assertTrue(got["magicOk"])
        # The failure text, then the report of the login before the link closes.
        self.assertEqual(2, len(got["received"]), got)
        self.assertEqual(4, got["received"][0][0])
        self.assertIn("Authentication failure", got["received"][0][1])
        self.assertEqual([8, "vlktest"], got["received"][1])
        self.assertTrue(got["closed"])
        log = self.rig.logText()
        self.assertIn("Server signature verification success.\n", log)
        self.assertIn("pam_authenticate: Authentication failure\n", log)
        self.assertNotIn("Right-pw1", log)
        self.rig.waitLog("Waiting for Xserver/Xsession exit")
        self.assertEqual(0, self.terminate())
        dump = subprocess.run(["utmpdump", "/var/log/wtmp"], capture_output=True,
                              text=True).stdout.splitlines()
        records = [line for line in dump if "vlktest" in line or "[8]" in line]
        self.assertEqual(2, len(records), dump)
        self.assertTrue(records[0].startswith("[7]"), records)
        self.assertIn("[:100", records[0])
        self.assertTrue(records[1].startswith("[8]"), records)

    def test_singleSignOnDuringTheGreeterLoopIsRelayedAndMayFailFirst(self):
        self.rig.writeXScript()
        env, report = self.greeterPlan([], wait=True)
        self.launch(["-m", "-r", "doviran"], env=env)
        deadline = time.monotonic() + launcherRig.WAIT_S
        while not (os.path.exists(report) and self.readReport(report)["magicOk"]):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        time.sleep(0.5)  # from the magic to the loop
        self.rig.sendRequest(ssoRequest("doviran", "vlktest", "wrong"))
        while len(self.readReport(report)["received"]) < 2:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        self.assertEqual(RELAY_TEXTS, self.readReport(report)["received"])
        self.rig.sendRequest(ssoRequest("doviran", "vlktest", "Right-pw1"))
        got = self.readReport(report, closed=True)
        self.assertEqual(RELAY_TEXTS + RELAY_TEXTS[:1] + [[8, "vlktest"]], got["received"])
        self.rig.waitLog("vlktest logged in.\n")
        log = self.rig.logText()
        self.assertIn("pam_authenticate: Authentication failure\n", log)
        self.assertNotIn("Right-pw1", log)
        self.rig.waitLog("Waiting for Xserver/Xsession exit")
        self.assertEqual(0, self.terminate())

    def test_aPamRunPastTheSmartCardTimerEndsTheLauncher(self):
        self.rig.writeXScript()
        env, report = self.greeterPlan([[3, "vlktest", "Right-pw1"]])
        launcherRig.writePamServices(["auth required pam_exec.so /bin/sleep 30"] +
                                     launcherRig.PAM_UNIX)
        with open(GREETER_CONFIG, "w") as f:
            f.write("# the card's PAM run\n[SSOFailed]\nscAuthTimeout=2\n")
        self.launch(["-m", "-r", "smartcard"], env=env)
        try:
            self.assertEqual(255, self.rig.waitExit(self.launcher, 25))
        finally:
            try:
                os.killpg(self.launcher.pid, signal.SIGKILL)  # pam_exec's sleep, if left
            except ProcessLookupError:
                pass
        got = self.readReport(report)
        self.assertEqual([[4, "Authentication timeout."]], got["received"])
        log = self.rig.logText()
        self.assertIn("The pam authentication timeout.\n", log)
        self.assertIn("Login failed.\n", log)
        self.assertNotIn("logged in.", log)

    def test_aChattyModulesMessagesGoToTheLaunchersOutput(self):
        self.rig.writeXScript()
        env, report = self.greeterPlan([[2, "vlktest", "Right-pw1"]])
        launcherRig.writePamServices([
            "auth [default=ignore] /usr/lib/x86_64-linux-gnu/pam_wrapper/pam_chatty.so "
            "num_lines=2 "
            "info error"] + launcherRig.PAM_UNIX)
        # The module never frees the answers to its texts: no leak check of the launcher.
        env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        self.launch(["-m"], env=env)
        self.rig.waitLog("vlktest logged in.\n")
        self.assertEqual(0, self.terminate())
        # The module ignores the failed conversation of its error messages; both kinds of text
        # are printed by the conversation, none reaches the greeter.
        with open(os.path.join(self.rig.work, "launcher.out"), errors="replace") as f:
            out = f.read()
        self.assertIn("Authentication generated an error\n", out)
        self.assertIn("Authentication succeeded\n", out)
        self.assertEqual([[8, "vlktest"]], self.readReport(report)["received"])

    def test_aStockSessionStackLogsInTheMappedUserAndOnlyTheSessionTakesOnTheLogin(self):
        self.rig.writeXScript()
        env, report = self.greeterPlan([[2, "vlktest@corp", "Right-pw1"]])
        subprocess.run(["groupadd", "vlkextra"], check=True)
        subprocess.run(["usermod", "-aG", "vlkextra", "vlktest"], check=True)
        # An entry larger than a first lookup buffer is still found.
        with open("/etc/passwd") as f:
            entries = [line.split(":") for line in f.read().splitlines()]
        with open("/etc/passwd", "w") as f:
            for entry in entries:
                if entry[0] == "vlktest":
                    entry[4] = "x" * 20000
                f.write(":".join(entry) + "\n")
        extra = grp.getgrnam("vlkextra").gr_gid
        with open("/etc/security/limits.conf", "a") as f:
            f.write("vlktest hard nofile 777\n")
        # The stacks of stock display managers: the login uid, the environment, limits and a
        # session keyring, behind a module that maps the typed name to the account's.
        launcherRig.writePamServices([
            "auth required %s strip=@corp" % ARGS.pam_probe,
            "auth required pam_unix.so",
            "account required pam_unix.so",
            "session required pam_loginuid.so",
            "session required pam_env.so readenv=1",
            "session required pam_limits.so",
            "session optional pam_keyinit.so force revoke",
            "session required pam_unix.so"])
        launcherRig.installSession({"plain": sessionFile("plain-session")})
        before = launcherStatus(os.getpid())
        self.launch(["-m"], env=env)
        got = launcherRig.readSessionReport()
        user = pwd.getpwnam("vlktest")
        self.assertEqual([[8, "vlktest"]], self.readReport(report)["received"])
        self.rig.waitLog("vlktest logged in.\n")
        self.assertEqual([user.pw_uid, user.pw_uid], [got["uid"], got["euid"]])
        self.assertEqual(["vlktest", "vlktest"], [got["env"]["USER"], got["env"]["LOGNAME"]])
        self.assertEqual(user.pw_dir, got["env"]["HOME"])
        self.assertEqual(str(user.pw_uid), got["loginuid"])
        self.assertEqual(777, got["nofile"][1])
        self.assertIn(extra, got["groups"])
        # The root launcher keeps its own groups, login uid and limits: later root children
        # (helpers, a next X server) get nothing of the user's.
        after = launcherStatus(self.launcher.pid)
        self.assertEqual(before["Groups"], after["Groups"])
        self.assertNotIn(str(extra), after["Groups"].split())
        with open("/proc/%d/loginuid" % self.launcher.pid) as f:
            self.assertEqual("4294967295", f.read())
        self.assertNotEqual(777, resource.prlimit(self.launcher.pid, resource.RLIMIT_NOFILE)[1])
        self.assertEqual(0, self.terminate())
        dump = subprocess.run(["utmpdump", "/var/log/wtmp"], capture_output=True,
                              text=True).stdout.splitlines()
        self.assertEqual(["[7]", "[8]"], [line[:3] for line in dump if "[vlktest" in line], dump)

    def test_modulesErrorsReachTheGreeterAndLaterPromptsNeverGetThePassword(self):
        self.rig.writeXScript()
        answers = os.path.join(self.rig.work, "code.answers")
        cases = [
            # A second factor asked after the password gets no answer, never the password.
            (["auth required pam_unix.so",
              "auth required %s prompt=Verification-code: record=%s" % (ARGS.pam_probe, answers)],
             "Authentication failure"),
            # A module that refuses the account says why: the greeter shows its text.
            (["auth required %s error=This-account-is-locked." % ARGS.pam_probe,
              "auth required pam_unix.so"], "This-account-is-locked."),
            # Information texts before the refusal reach the greeter too, in order.
            (["auth required %s info=Password-expires-in-3-days." % ARGS.pam_probe,
              "auth required %s error=This-account-is-locked." % ARGS.pam_probe,
              "auth required pam_unix.so"],
             "Password-expires-in-3-days.\nThis-account-is-locked.\n"),
        ]
        for stack, shown in cases:
            env, report = self.greeterPlan([[2, "vlktest", "Right-pw1"]])
            launcherRig.writePamServices(stack + ["account required pam_unix.so",
                                                  "session required pam_unix.so"])
            self.launch(["-m"], env=env)
            self.assertEqual(255, self.rig.waitExit(self.launcher), stack)
            received = self.readReport(report)["received"]
            self.assertEqual(1, len(received), received)
            self.assertEqual(4, received[0][0], received)
            self.assertIn(shown, received[0][1], stack)
            os.remove(report)
        with open(answers) as f:
            self.assertEqual("(no answer)\n", f.read())
        self.assertNotIn("Right-pw1", self.rig.logText())

    def test_aPamRunPastItsTimerIsEndedAndTheNextLoginWorks(self):
        self.rig.writeXScript()
        env, report = self.greeterPlan([[3, "vlktest", "Right-pw1"], [3, "vlktest", "Right-pw1"]])
        # Only the first run hangs in its module.
        hang = os.path.join(self.rig.work, "hang.sh")
        with open(hang, "w") as f:
            f.write("#!/bin/sh\n[ -e %s.done ] && exit 0\n: > %s.done\nexec sleep 30\n"
                    % (hang, hang))
        os.chmod(hang, 0o755)
        launcherRig.writePamServices(["auth required pam_exec.so " + hang] +
                                     launcherRig.PAM_UNIX)
        with open(GREETER_CONFIG, "w") as f:
            f.write("[SSOFailed]\nscAuthTimeout=2\n")
        self.launch(["-m", "-r", "smartcard"], env=env)
        try:
            self.rig.waitLog("vlktest logged in.\n")
            got = self.readReport(report, closed=True)
            self.assertEqual([[4, "Authentication timeout."], [8, "vlktest"]], got["received"])
            self.assertIn("The pam authentication timeout.\n", self.rig.logText())
            self.assertEqual(0, self.terminate())
        finally:
            try:
                os.killpg(self.launcher.pid, signal.SIGKILL)  # pam_exec's sleep, if left
            except ProcessLookupError:
                pass

    @withDevices(*["tty%d" % n for n in range(64)])
    def test_theLoginsTerminalIsTheFirstFreeVirtualTerminal(self):
        if not os.path.exists("/dev/tty1"):
            self.skipTest("no virtual terminals on this machine")
        self.rig.writeXScript()
        env, report = self.greeterPlan([[2, "vlktest", "Right-pw1"]])
        record = os.path.join(self.rig.work, "pam.tty")
        recorder = os.path.join(self.rig.work, "recordTty.sh")
        with open(recorder, "w") as f:
            f.write('#!/bin/sh\necho "$PAM_TYPE $PAM_TTY" >> %s\n' % record)
        os.chmod(recorder, 0o755)
        items = os.path.join(self.rig.work, "session.items")
        launcherRig.writePamServices(launcherRig.PAM_UNIX +
                                     ["session optional pam_exec.so " + recorder,
                                      "session required %s record=%s" % (ARGS.pam_probe, items)])
        launcherRig.installSession({"plain": sessionFile("plain-session")})
        self.launch(["-m"], env=env)
        got = launcherRig.readSessionReport()
        vt = got["env"]["XDG_VTNR"]
        self.assertRegex(vt, r"^[0-9]+$")
        self.assertEqual(0, self.terminate())
        # The session modules see the terminal and its number when the session opens.
        with open(record) as f:
            self.assertEqual(["open_session /dev/tty" + vt, "close_session /dev/tty" + vt],
                             [line.strip() for line in f.read().splitlines()])
        with open(items) as f:
            self.assertEqual(["PAM_TTY=/dev/tty%s XDG_VTNR=%s USER=vlktest" % (vt, vt)],
                             f.read().splitlines())

    def test_aReplayedProofOverAnotherTlsIdentityGetsNoMagic(self):
        self.rig.writeXScript()
        env, report = self.greeterPlan([[2, "vlktest", "Right-pw1"]],
                                       tlsCert=os.path.join(self.rig.work, "other.crt"),
                                       tlsKey=os.path.join(self.rig.work, "other.key"))
        launcherRig.makeCertificate(os.path.join(self.rig.work, "other.key"),
                                    os.path.join(self.rig.work, "other.crt"), "vlkgreeter")
        self.launch(["-m"], env=env)
        self.assertEqual(255, self.rig.waitExit(self.launcher, 60))
        got = self.readReport(report)
        self.assertTrue(got["proofSent"])
        self.assertFalse(got["magicOk"])
        self.assertIn("Server signature verification failed.\n", self.rig.logText())

    def test_squattersOnTheLinksNamesGetNothingAndTheLoginCompletes(self):
        # Any user may bind both of the link's abstract names first, and connect first: the
        # link goes over a socket pair the greeter inherits instead.
        self.rig.writeXScript()
        env, report = self.greeterPlan([[2, "vlktest", "Right-pw1"]])
        user = pwd.getpwnam("vlktest")
        received = os.path.join(self.rig.work, "squatter.bytes")
        squatter = subprocess.Popen(
            ["/usr/bin/python3", "-c",
             "import select, socket, sys\n"
             "names = ['\\0vlkgreeter-recver:100', '\\0vlkgreeter-sender:100']\n"
             "socks = []\n"
             "for name in names:\n"
             "    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
             "    s.bind(name)\n"
             "    s.listen(8)\n"
             "    socks.append(s)\n"
             "print('bound', flush=True)\n"
             "data = b''\n"
             "while True:\n"
             "    ready = select.select(socks, [], [], 60)[0]\n"
             "    if not ready: break\n"
             "    c, _ = ready[0].accept()\n"
             "    c.settimeout(2)\n"
             "    try:\n"
             "        data += c.recv(4096)\n"
             "    except OSError:\n"
             "        pass\n"
             "    open(sys.argv[1], 'wb').write(data)\n", received],
            user=user.pw_uid, group=user.pw_gid, stdout=subprocess.PIPE)
        self.rig.processes.append(squatter)
        os.chmod(self.rig.work, 0o777)
        self.assertEqual(b"bound\n", squatter.stdout.readline())
        self.launch(["-m"], env=env)
        self.rig.waitLog("vlktest logged in.\n")
        got = self.readReport(report)
        self.assertTrue(got["inherited"])
        self.assertTrue(got["magicOk"])
        self.assertFalse(os.path.exists(received), "the squatter was reached")
        self.terminate()

    def test_aPeerWithAnotherKeyGetsNoMagic(self):
        self.rig.writeXScript()
        env, report = self.greeterPlan([[2, "vlktest", "Right-pw1"]])
        # The greeter serves and signs with a key that is not the machine's public one.
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=other", "-keyout", "/etc/velkor/ssl/rui.key",
                        "-out", "/etc/velkor/ssl/rui.crt"], check=True, capture_output=True)
        self.launch(["-m"], env=env)
        self.assertEqual(255, self.rig.waitExit(self.launcher, 60))
        got = self.readReport(report)
        self.assertTrue(got["proofSent"])
        self.assertFalse(got["magicOk"])
        log = self.rig.logText()
        self.assertIn("Server signature verification failed.\n", log)
        self.assertIn("Verify server signature failed.\n", log)
        self.assertIn("Login failed.\n", log)


class Session(LauncherCase):
    PLAIN = sessionFile("vlk-plain-session --flag", "DesktopNames=Plain;Other;\n")

    def loginWith(self, args, credentials, sessions, exitStatus=None):
        self.rig.writeXScript()
        env, _ = self.greeterPlan(credentials)
        launcherRig.installSession(sessions, exitStatus)
        self.user = pwd.getpwnam("vlktest")
        return env

    def test_theSessionRunsAsTheUserWithTheLoginsEnvironmentAndItsOwnAuthority(self):
        env = self.loginWith(["-m"], [[2, "vlktest", "Right-pw1"]], {"plain": self.PLAIN})
        self.launch(["-m"], env=env)
        got = launcherRig.readSessionReport()
        uid = self.user.pw_uid
        self.assertEqual(["vlk-plain-session --flag"], got["args"])
        self.assertEqual([uid, uid, self.user.pw_gid], [got["uid"], got["euid"], got["gid"]])
        self.assertEqual(sorted(os.getgrouplist("vlktest", self.user.pw_gid)), got["groups"])
        self.assertEqual(self.user.pw_dir, got["cwd"])
        expected = {"DISPLAY": ":100", "XDG_SESSION_TYPE": "x11", "GDMSESSION": "plain",
                    "DESKTOP_SESSION": "plain", "XDG_SESSION_DESKTOP": "plain",
                    "XDG_CURRENT_DESKTOP": "Plain:Other", "USER": "vlktest",
                    "LOGNAME": "vlktest", "HOME": self.user.pw_dir,
                    "SHELL": self.user.pw_shell, "XAUTHORITY": "/tmp/%d/Xauthority" % uid}
        self.assertEqual(expected, {k: got["env"].get(k) for k in expected})
        self.assertEqual([uid, 0o600], got["auth"])
        self.assertEqual(0, got["xdpyinfo"])
        st = os.stat("/tmp/%d" % uid)
        self.assertEqual([uid, 0o711], [st.st_uid, st.st_mode & 0o7777])
        log = self.rig.logText()
        self.assertIn("Session file: /usr/share/xsessions/plain.desktop.\n", log)
        self.assertIn("username: vlktest, session name: plain, desktop names: Plain:Other\n", log)
        self.assertIn("Env: USER=vlktest\n", log)
        self.assertIn("Starting xsession...\n", log)
        self.assertNotRegex(log, r"spid: -1\.")
        self.assertEqual(0, self.terminate())
        dump = subprocess.run(["utmpdump", "/var/log/wtmp"], capture_output=True,
                              text=True).stdout
        self.assertIn("[8]", dump)

    def test_aSmartCardSessionGetsDashKAndTheAccountsServicesChoice(self):
        env = self.loginWith(["-m"], [[3, "vlktest", "Right-pw1"]],
                             {"aa": sessionFile("aa-session"), "mate": sessionFile("mate-session")},
                             exitStatus=3)
        uid = self.user.pw_uid
        os.makedirs("/run/user/%d" % uid, 0o700)
        os.chown("/run/user/%d" % uid, uid, self.user.pw_gid)
        os.makedirs("/var/lib/AccountsService/users", exist_ok=True)
        with open("/var/lib/AccountsService/users/vlktest", "w") as f:
            f.write("[User]\nXSession=mate\n")
        accounts = subprocess.Popen(["/usr/libexec/accounts-daemon"], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.rig.processes.append(accounts)
        self.launch(["-m", "-r", "smartcard"], env=env)
        # The low byte of the session's wait status: 0 for any normal end.
        self.assertEqual(0, self.rig.waitExit(self.launcher))
        self.assertRegex(self.rig.logText(), r"Process pamSession\(\d+\) exited, status=3\n")
        got = launcherRig.readSessionReport()
        self.assertEqual(["-k", "mate-session"], got["args"])
        self.assertEqual("/run/user/%d/Xauthority" % uid, got["env"]["XAUTHORITY"])
        self.assertEqual(0, got["xdpyinfo"])
        log = self.rig.logText()
        self.assertIn("Got session name from org.freedesktop.Accounts: mate.\n", log)
        self.assertIn("Got configured desktop file.\n", log)

    def test_aFailingAccountsServiceAndASquattedTmpFolderLeaveTheDefaults(self):
        env = self.loginWith(["-m"], [[2, "vlktest", "Right-pw1"]],
                             {"aa": sessionFile("aa-session"), "zz": sessionFile("zz-session"),
                              "gone": sessionFile("gone-session", "TryExec=vlk-not-here\n")})
        uid = self.user.pw_uid
        other = self.rig.addUser("vlkother")
        os.mkdir("/tmp/%d" % uid)
        os.chown("/tmp/%d" % uid, other.pw_uid, other.pw_gid)
        os.chmod("/tmp/%d" % uid, 0o777)
        accounts = subprocess.Popen(["/usr/bin/python3", ACCOUNTS_STAND_IN, str(uid),
                                     json.dumps({"XSession": "gone"})], stdout=subprocess.PIPE)
        self.rig.processes.append(accounts)
        self.assertEqual(b"READY\n", accounts.stdout.readline())
        self.launch(["-m"], env=env)
        got = launcherRig.readSessionReport()
        self.assertEqual(["aa-session"], got["args"])
        self.assertEqual(XAUTH_PATH, got["env"]["XAUTHORITY"])
        self.assertNotEqual(0, got["xdpyinfo"])
        self.assertEqual([], os.listdir("/tmp/%d" % uid))
        log = self.rig.logText()
        self.assertIn("Accounts vlktest: 'Session' not found, ", log)
        self.assertIn("Got session name from org.freedesktop.Accounts: gone.\n", log)
        self.assertIn("TryExec: vlk-not-here not found.\n", log)
        self.assertIn("prepareXauthEnv: /tmp/%d is not the user's own folder, skipped" % uid, log)
        self.assertEqual(0, self.terminate())


    def test_aKilledXServerIsReportedInTheExitStatus(self):
        env = self.loginWith(["-m"], [[2, "vlktest", "Right-pw1"]], {"plain": self.PLAIN})
        self.launch(["-m"], env=env)
        launcherRig.readSessionReport()
        self.rig.waitLog("Waiting for Xserver/Xsession exit")
        # The session then ends normally, its display gone: the X server's end decides.
        os.kill(self.xserverPid(), signal.SIGKILL)
        self.assertEqual(signal.SIGKILL, self.rig.waitExit(self.launcher))
        self.assertIn("The X server ended first: killed by signal 9.\n", self.rig.logText())

    def test_aSessionThatCannotStartOrBePreparedEndsTheDesktop(self):
        cases = [
            # The wrapper cannot be executed.
            ({"plain": self.PLAIN}, True,
             "Failed to start the session of vlktest: Permission denied\n"),
            # No session file: nothing to start on the display.
            ({}, False, "Failed to prepare Desktop Environment.\n"),
        ]
        for sessions, lockWrapper, why in cases:
            env = self.loginWith(["-m"], [[2, "vlktest", "Right-pw1"]], sessions)
            os.chmod(launcherRig.SESSION_WRAPPER, 0o644 if lockWrapper else 0o755)
            logged = len(self.rig.logText())
            recorded = len(self.wtmpRecords())
            self.launch(["-m"], env=env)
            self.assertEqual(255, self.rig.waitExit(self.launcher), why)
            log = self.rig.logText()[logged:]
            self.assertIn(why, log)
            self.assertIn("Ending the desktop: the session of vlktest did not start.\n", log)
            self.assertEqual(["[7]", "[8]"], self.wtmpRecords()[recorded:], why)

    def wtmpRecords(self):
        """The types of vlktest's login records, oldest first."""
        dump = subprocess.run(["utmpdump", "/var/log/wtmp"], capture_output=True,
                              text=True).stdout.splitlines()
        return [r[:3] for r in dump if "[vlktest" in r]

def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--launcher")
    parser.add_argument("--module-dir")
    parser.add_argument("--preload", action="append", default=[])
    parser.add_argument("--pam-probe", help="the rig's PAM module (pamProbe.cpp)")
    ARGS, rest = parser.parse_known_args()
    loader = unittest.TestLoader()
    if ARGS.list:
        for group in loader.loadTestsFromModule(sys.modules[__name__]):
            for case in group:
                print("%s.%s" % (type(case).__name__, case._testMethodName))
        return 0
    if not ARGS.launcher or not ARGS.module_dir:
        parser.error("--launcher and --module-dir are required")
    suite = loader.loadTestsFromNames(rest, sys.modules[__name__]) if rest else \
        loader.loadTestsFromModule(sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
