#!/usr/bin/python3
"""The real vlkdmGreeter, started by the real seatKeeper in the launcher's private machine
(tests/c/seatKeeper/launcherRig.py) on Xorg with the vlkmem driver: typed with xdotool, shot
with import, and its link and identity looked at from outside.

    greeterProcessTest.py --launcher BIN --module-dir DIR --greeter BIN --resources DIR
                          [--preload LIB]... Case.test_name
"""

import argparse
import json
import os
import pwd
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "seatKeeper"))
import launcherRig  # noqa: E402

ARGS = None
RESOURCES = "/usr/lib/velkor/orbagent/resources/vlkdmGreeter"
XAUTH = "/var/velkor/orbagent/xauth/.xauth:100"
PASSWORD = "Right-pw1"
PROBE = os.path.join(HERE, "atspiProbe.py")


class Machine(unittest.TestCase):
    def setUp(self):
        self.rig = launcherRig.LauncherRig(ARGS)
        self.rig.enter()
        self.rig.writeXScript()
        launcherRig.installLoginFiles()
        self.rig.addUser("vlktest")
        self.rig.addUser("vlkdm", system=True)
        launcherRig.setPassword("vlktest", PASSWORD)
        shutil.copy(ARGS.greeter, launcherRig.GREETER_PATH)
        if os.path.exists(RESOURCES):
            shutil.rmtree(RESOURCES)
        shutil.copytree(ARGS.resources, RESOURCES)
        with open("/etc/velkor/config") as f:
            self.config = f.read() + ('Greeter.log.fileName = "%s/greeter.log"\n'
                                      % launcherRig.LAUNCHER_LOG_DIR)
        self.setLogLevel("debug")
        os.chmod("/etc/velkor/ssl/rui.key", 0o600)
        os.chmod("/var/velkor/orbagent/ipc.magic", 0o600)

    def tearDown(self):
        out = getattr(self, "greeterOut", None)
        if out is not None and os.path.exists(out):
            with open(out, errors="replace") as f:
                text = f.read()
            for marker in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                           "WARNING: ThreadSanitizer"):
                if marker in text:
                    sys.stderr.write(text[text.index(marker) - 20:][:8000])
                    break
        self.rig.close()

    def setLogLevel(self, level):
        with open("/etc/velkor/config", "w") as f:
            f.write(self.config + 'Greeter.logLevel = "%s"\n' % level)

    def x(self, *argv):
        env = dict(os.environ, DISPLAY=":100", XAUTHORITY=XAUTH)
        return subprocess.run(list(argv), env=env, capture_output=True, text=True)

    def greeterPid(self, launcher):
        """The launcher's greeter child (other tests' greeters may run beside it)."""
        deadline = time.monotonic() + launcherRig.WAIT_S
        while time.monotonic() < deadline:
            for pid in launcherRig.childPids(launcher.pid):
                try:
                    with open("/proc/%d/comm" % pid) as f:
                        if f.read().strip() == "vlkdmGreeter":
                            return pid
                except OSError:
                    pass
            time.sleep(0.05)
        raise AssertionError("no greeter; log:\n" + self.rig.logText()[-3000:])

    def type(self, text, key="Return"):
        self.x("xdotool", "type", "--delay", "30", "--", text)
        self.x("xdotool", "key", key)

    def waitShown(self, pid):
        """Waits until process pid shows a window (keys go to the window under the pointer)."""
        deadline = time.monotonic() + launcherRig.WAIT_S
        while time.monotonic() < deadline:
            if self.x("xdotool", "search", "--pid", str(pid), "--onlyvisible", ".").stdout.split():
                return
            time.sleep(0.1)
        raise AssertionError("the greeter never showed a window")



class EndToEnd(Machine):
    def test_aTypedPasswordLogsInThroughTheGreeterRunningAsVlkdm(self):
        launcherRig.installSession({"plain": "[Desktop Entry]\nName=x\nExec=plain-session\n"})
        launcher = self.rig.startLauncher(["-d", ":100", "-s", "5", "-m"])
        pid = self.greeterPid(launcher)
        self.rig.waitLog("Verify client identity successful.\n")
        vlkdm = pwd.getpwnam("vlkdm")
        with open("/proc/%d/status" % pid) as f:
            ids = {line.split(":")[0]: line.split()[1:] for line in f.read().splitlines()}
        # Root is gone for good before the screen runs: real, effective, saved and file-system
        # ids are all the account's, and so are the groups.
        self.assertEqual([str(vlkdm.pw_uid)] * 4, ids["Uid"])
        self.assertEqual([str(vlkdm.pw_gid)] * 4, ids["Gid"])
        self.assertEqual([str(vlkdm.pw_gid)], ids["Groups"])
        # Only the session store, a child of the greeter, keeps root.
        helpers = launcherRig.childPids(pid)
        self.assertEqual(1, len(helpers), helpers)
        with open("/proc/%d/status" % helpers[0]) as f:
            self.assertIn("Uid:\t0\t0\t0\t0", f.read())
        self.waitShown(pid)
        time.sleep(0.5)
        self.type("vlktest")
        self.type("wrong")
        self.rig.waitLog("pam_authenticate: Authentication failure\n")
        self.typePassword()
        got = launcherRig.readSessionReport()
        self.assertEqual(pwd.getpwnam("vlktest").pw_uid, got["uid"])
        # The greeter ends by itself once the login is through (its link loop's last line may
        # not be written: the program ends without waiting for that thread).
        self.rig.waitLog("Process VLKdmGreeter(%d) exited, status=0" % pid)
        log = self.rig.logText()
        self.assertNotIn(PASSWORD, log)

    def typePassword(self):
        # Login turns sensitive again only once the launcher's failure text reached the
        # greeter; until then the typed secret waits in the entry and Return does nothing.
        self.x("xdotool", "type", "--delay", "30", "--", PASSWORD)
        deadline = time.monotonic() + launcherRig.WAIT_S
        while "vlktest logged in.\n" not in self.rig.logText():
            self.assertLess(time.monotonic(), deadline,
                            "never logged in; log:\n" + self.rig.logText()[-3000:])
            self.x("xdotool", "key", "Return")
            time.sleep(1)

    def test_anotherUserHoldingTheLinksNamesLeavesTheTypedLoginWorking(self):
        # Another user binds and listens on both of the link's abstract names before the
        # launcher starts: the launcher and the greeter meet over their socket pair instead.
        launcherRig.installSession({"plain": "[Desktop Entry]\nName=x\nExec=plain-session\n"})
        hostile = self.rig.addUser("vlkhostile")
        folder = os.path.join(self.rig.work, "hostile")
        os.mkdir(folder)
        os.chown(folder, hostile.pw_uid, hostile.pw_gid)
        os.chmod(self.rig.work, 0o711)
        received = os.path.join(folder, "received")
        squatter = subprocess.Popen(
            ["/usr/bin/python3", "-c",
             "import select, socket, sys\n"
             "socks = []\n"
             "for name in ('\\0vlkgreeter-recver:100', '\\0vlkgreeter-sender:100'):\n"
             "    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
             "    s.bind(name)\n"
             "    s.listen(8)\n"
             "    socks.append(s)\n"
             "print('bound', flush=True)\n"
             "for _ in range(100):\n"
             "    ready = select.select(socks, [], [], 60)[0]\n"
             "    if not ready:\n"
             "        break\n"
             "    c, _ = ready[0].accept()\n"
             "    c.settimeout(2)\n"
             "    try:\n"
             "        data = c.recv(4096)\n"
             "    except OSError:\n"
             "        data = b''\n"
             "    open(sys.argv[1], 'ab').write(b'accepted %d\\n' % len(data))\n", received],
            user=hostile.pw_uid, group=hostile.pw_gid, extra_groups=[], stdout=subprocess.PIPE)
        self.rig.processes.append(squatter)
        self.assertEqual(b"bound\n", squatter.stdout.readline())
        launcher = self.rig.startLauncher(["-d", ":100", "-s", "5", "-m"])
        pid = self.greeterPid(launcher)
        self.rig.waitLog("Verify client identity successful.\n")
        self.waitShown(pid)
        time.sleep(0.5)
        self.type("vlktest")
        self.typePassword()
        self.assertEqual(pwd.getpwnam("vlktest").pw_uid, launcherRig.readSessionReport()["uid"])
        # The greeter ends by itself once the login is through (its link loop's last line may
        # not be written: the program ends without waiting for that thread).
        self.rig.waitLog("Process VLKdmGreeter(%d) exited, status=0" % pid)
        self.assertFalse(os.path.exists(received), "the squatter was reached")

    def test_coverWindowsFollowTheMonitors(self):
        launcher = self.rig.startLauncher(["-d", ":100", "-s", "5", "-m"])
        self.greeterPid(launcher)
        self.rig.waitLog("Verify client identity successful.\n")
        time.sleep(1)
        for output, left in (("Virtual2", "Virtual1"), ("Virtual3", "Virtual2")):
            self.x("xrandr", "--output", output, "--auto", "--right-of", left)
        deadline = time.monotonic() + launcherRig.WAIT_S
        wanted = ["2048x1536+2048+0", "2048x1536+4096+0"]
        while True:
            tree = self.x("xwininfo", "-root", "-tree").stdout.splitlines()
            login = [l for l in tree if '"Login"' in l]
            placed = [w for w in wanted if any(w in l and "VLKdmGreeter" in l for l in tree)]
            if (placed == wanted and login and "2048x1536+0+0" in login[0]) or \
                    time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(wanted, placed, "\n".join(tree))
        self.assertIn("2048x1536+0+0", login[0])


def frame(body):
    return struct.pack(">H", len(body) + 2) + body


def readFrame(conn):
    data = b""
    while len(data) < 2:
        chunk = conn.recv(2 - len(data))
        if not chunk:
            return None
        data += chunk
    total = struct.unpack(">H", data)[0]
    body = b""
    while len(body) < total - 2:
        chunk = conn.recv(total - 2 - len(body))
        if not chunk:
            return None
        body += chunk
    return body


def bls(kind, data):
    return frame(struct.pack(">BH", kind, len(data)) + data)


class Link(Machine):
    """The greeter started by the test itself on Xvfb, a python client as its launcher."""

    def setUp(self):
        super().setUp()
        self.xvfb = subprocess.Popen(["Xvfb", ":100", "-nolisten", "tcp", "-auth", XAUTH,
                                      "-screen", "0", "1920x1080x24"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.rig.processes.append(self.xvfb)
        os.makedirs(os.path.dirname(XAUTH), exist_ok=True)
        deadline = time.monotonic() + launcherRig.WAIT_S
        while not os.path.exists("/tmp/.X11-unix/X100"):
            self.assertLess(time.monotonic(), deadline, "Xvfb did not start")
            time.sleep(0.05)

    def startGreeter(self, args=(), level=None, env=None, passFds=()):
        if level is not None:
            self.setLogLevel(level)
        env = dict(env or os.environ, DISPLAY=":100")
        env.pop("XAUTHORITY", None)
        # The leak check stops the process's threads with ptrace, which a process whose
        # effective ids changed refuses.
        env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        self.greeterOut = os.path.join(self.rig.work, "greeter.out")
        with open(self.greeterOut, "ab") as out:
            p = subprocess.Popen([launcherRig.GREETER_PATH] + list(args), env=env, stdout=out,
                                 stderr=subprocess.STDOUT, pass_fds=passFds)
        self.rig.processes.append(p)
        return p

    def listening(self):
        """A socket that accepts (flag __SO_ACCEPTCON) is bound to the greeter's name."""
        with open("/proc/net/unix") as f:
            for line in f.read().splitlines()[1:]:
                fields = line.split()
                if (len(fields) > 7 and fields[-1] == "@vlkgreeter-recver:100" and
                        int(fields[3], 16) & 0x10000):
                    return True
        return False

    def waitListening(self):
        deadline = time.monotonic() + launcherRig.WAIT_S
        while not self.listening():
            self.assertLess(time.monotonic(), deadline, "the greeter never listened")
            time.sleep(0.05)

    def connect(self):
        raw = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        raw.bind("\0vlkgreeter-sender:100")
        raw.connect("\0vlkgreeter-recver:100")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        conn = context.wrap_socket(raw)
        conn.settimeout(launcherRig.WAIT_S)
        return conn

    def test_magicsThatAreEmptyShortOrLongAreRefusedAndTheGreeterEndsWithZero(self):
        with open("/var/velkor/orbagent/ipc.magic", "rb") as f:
            magic = f.read()
        for sent in (b"", magic[:-1], magic + b"M"):
            greeter = self.startGreeter()
            self.waitListening()
            conn = self.connect()
            digest = readFrame(conn)
            self.assertEqual((0, 32), (digest[0], struct.unpack(">H", digest[1:3])[0]))
            self.assertEqual(1, readFrame(conn)[0])
            # One link per greeter: a second launcher finds nobody listening.
            self.assertFalse(self.listening())
            second = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            with self.assertRaises(ConnectionRefusedError):
                second.connect("\0vlkgreeter-recver:100")
            second.close()
            conn.sendall(bls(0, sent))
            self.assertIsNone(readFrame(conn), sent)
            conn.close()
            self.assertEqual(0, greeter.wait(launcherRig.WAIT_S))
        self.assertIn("Verify the client magic string failed.\n", self.rig.logText())

    def test_aPeerThatIsNotTheParentGetsNothingAndTheGreeterListensOn(self):
        greeter = self.startGreeter()
        self.waitListening()
        for user in ("vlktest", None):
            prefix = ["runuser", "-u", user, "--"] if user else []
            client = subprocess.run(
                prefix + ["/usr/bin/python3", "-c",
                          "import socket\n"
                          "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
                          "s.connect('\\0vlkgreeter-recver:100')\n"
                          "s.settimeout(20)\n"
                          "print(len(s.recv(4096)))\n"], capture_output=True, text=True)
            self.assertEqual("0\n", client.stdout, client.stderr)
        time.sleep(0.3)
        self.assertIsNone(greeter.poll(), "a refused peer ended the greeter")
        self.assertTrue(self.listening())
        self.assertRegex(self.rig.logText(), r"The peer process \d+ \(uid 0\) is not the "
                                             r"launcher %d\.\n" % os.getpid())
        # Its parent still gets the proof.
        conn = self.connect()
        self.assertEqual(0, readFrame(conn)[0])
        conn.close()
        self.assertEqual(0, greeter.wait(launcherRig.WAIT_S))

    def test_theLauncherSocketPairIsTheOnlyLink(self):
        # With a socket handed down the greeter listens nowhere, and serves that socket.
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        greeter = self.startGreeter(env=dict(os.environ, VLK_GREETER_LINK_FD=str(theirs.fileno())),
                                    passFds=(theirs.fileno(),))
        theirs.close()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        conn = context.wrap_socket(ours)
        conn.settimeout(launcherRig.WAIT_S)
        self.assertEqual(0, readFrame(conn)[0])
        self.assertEqual(1, readFrame(conn)[0])
        self.assertFalse(self.listening())
        conn.close()
        self.assertEqual(0, greeter.wait(launcherRig.WAIT_S))

    def test_theRightMagicOpensTheLoopAndItsCloseEndsTheGreeter(self):
        with open("/var/velkor/orbagent/ipc.magic", "rb") as f:
            magic = f.read()
        greeter = self.startGreeter(level="debug")
        self.waitListening()
        conn = self.connect()
        readFrame(conn)
        readFrame(conn)
        conn.sendall(bls(0, magic))
        self.rig.waitLog("Verify client identity successful.\n")
        for kind in (2, 3, 7):
            conn.sendall(bls(kind, b"dropped"))
        conn.sendall(bls(4, b"still here"))
        time.sleep(0.5)
        self.assertIsNone(greeter.poll())
        conn.close()
        self.assertEqual(0, greeter.wait(launcherRig.WAIT_S))
        log = self.rig.logText()
        self.assertIn("Main loop dead\n", log)
        self.assertIn("Recv message from ssl queue failed.\n", log)

    def serve(self, env=None):
        """A greeter past its proof and magic check, and the launcher's end of its link."""
        with open("/var/velkor/orbagent/ipc.magic", "rb") as f:
            magic = f.read()
        greeter = self.startGreeter(env=env)
        self.waitListening()
        conn = self.connect()
        readFrame(conn)
        readFrame(conn)
        conn.sendall(bls(0, magic))
        self.rig.waitLog("Verify client identity successful.\n")
        time.sleep(1)  # the window is mapped and focused
        return greeter, conn

    def credential(self, conn, timeoutS=launcherRig.WAIT_S):
        """The next credential frame: (type, user, secret, uid, gid), or None."""
        conn.settimeout(timeoutS)
        try:
            body = readFrame(conn)
        except socket.timeout:
            return None
        kind, n = struct.unpack(">BH", body[:3])
        user = body[3:3 + n].decode()
        m = struct.unpack(">H", body[3 + n:5 + n])[0]
        secret = body[5 + n:5 + n + m].decode()
        uid, gid = struct.unpack(">II", body[5 + n + m:])
        return kind, user, secret, uid, gid

    def keys(self, *names):
        for name in names:
            self.x("xdotool", "key", name)
            time.sleep(0.1)

    def test_theLoginBoxStepsAsTheKeysAndTheLauncherSay(self):
        greeter, conn = self.serve()
        vlktest = pwd.getpwnam("vlktest")
        # An empty Return and the keypad's Enter do nothing; Escape in the secret step goes
        # back to the user name.
        self.keys("Return")
        self.type("someone", key="KP_Enter")
        self.keys("Return")
        self.type("secret1", key="Escape")
        self.type("vlktest")
        self.type("pw one")
        self.assertEqual((2, "vlktest", "pw one", vlktest.pw_uid, vlktest.pw_gid),
                         self.credential(conn))
        # While sent, Escape and Return change nothing; the launcher's answer opens the secret
        # step again.
        self.keys("Escape", "Return")
        self.assertIsNone(self.credential(conn, 0.5))
        conn.sendall(bls(4, b"Authentication failure"))
        time.sleep(0.3)
        self.type("pw two")
        self.assertEqual((2, "vlktest", "pw two", vlktest.pw_uid, vlktest.pw_gid),
                         self.credential(conn))
        # A user name from the launcher skips the user-name step; unknown users go as -1.
        conn.sendall(bls(4, b"again"))
        time.sleep(0.3)
        self.keys("Escape")
        conn.sendall(bls(1, b"nosuchuser"))
        time.sleep(0.3)
        self.type("pw three")
        self.assertEqual((2, "nosuchuser", "pw three", 0xffffffff, 0xffffffff),
                         self.credential(conn))
        conn.close()
        self.assertEqual(0, greeter.wait(launcherRig.WAIT_S))
        self.assertNotIn("pw two", self.rig.logText())

    def accessibilityEnv(self):
        """A session bus of the greeter's account, from which the accessibility bus is started,
        and the environment that reaches both: the greeter runs as vlkdm, and a session bus takes
        only its own user."""
        vlkdm = pwd.getpwnam("vlkdm")
        home = os.path.join(self.rig.work, "vlkdm-home")
        runtime = os.path.join(home, "runtime")
        os.makedirs(runtime, mode=0o700)
        os.chmod(self.rig.work, 0o755)
        # The accessibility bus's launcher reaches the display with a copy of its authority.
        xauth = os.path.join(home, "xauthority")
        if os.path.exists(XAUTH):
            shutil.copy(XAUTH, xauth)
        else:
            open(xauth, "w").close()
        for path in (home, runtime, xauth):
            os.chown(path, vlkdm.pw_uid, vlkdm.pw_gid)

        def becomeVlkdm():
            os.setgroups([])
            os.setgid(vlkdm.pw_gid)
            os.setuid(vlkdm.pw_uid)
        self.asVlkdm = becomeVlkdm
        # Its socket goes under the private runtime folder, never the real home.
        busEnv = dict(os.environ, XDG_RUNTIME_DIR=runtime, HOME=home, DISPLAY=":100",
                      XAUTHORITY=xauth)
        readEnd, writeEnd = os.pipe()
        with open(os.path.join(self.rig.work, "session-bus.err"), "wb") as err:
            bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                    "--print-address=%d" % writeEnd], stdin=subprocess.DEVNULL,
                                   stdout=err, stderr=err, pass_fds=(writeEnd,), env=busEnv,
                                   preexec_fn=becomeVlkdm)
        self.rig.processes.append(bus)
        os.close(writeEnd)
        with os.fdopen(readEnd) as f:
            address = f.readline().strip()
        self.assertTrue(address, "the session bus printed no address")
        return dict(busEnv, DBUS_SESSION_BUS_ADDRESS=address)

    def waitAccessibles(self, env, check, what):
        """The greeter's showing accessibles once check(nodes) holds."""
        deadline = time.monotonic() + launcherRig.WAIT_S
        while True:
            probe = subprocess.run(["/usr/bin/python3", PROBE, "vlkdmGreeter"], env=env,
                                   capture_output=True, text=True, timeout=launcherRig.WAIT_S,
                                   preexec_fn=self.asVlkdm)
            nodes = json.loads(probe.stdout) if probe.returncode == 0 else None
            if nodes and check(nodes):
                return nodes
            self.assertLess(time.monotonic(), deadline,
                            "%s; accessibles: %s %s" % (what, nodes, probe.stderr[-2000:]))
            time.sleep(0.2)

    def shot(self, name):
        from PIL import Image
        path = os.path.join(self.rig.work, name + ".png")
        taken = self.x("import", "-window", "root", path)
        self.assertEqual(0, taken.returncode, taken.stderr)
        with Image.open(path) as image:
            return image.convert("RGB")

    def settled(self, name, node):
        """A shot of the screen once the part under node's box stays the same between two
        shots (transitions have ended), and that part."""
        x, y, w, h = node["box"]
        self.assertGreater(w * h, 0, node)
        deadline = time.monotonic() + launcherRig.WAIT_S
        last = None
        while True:
            image = self.shot(name)
            part = image.crop((x, y, x + w, y + h))
            if last is not None and part.tobytes() == last.tobytes():
                return image, part
            self.assertLess(time.monotonic(), deadline, "%s never settled" % node)
            last = part
            time.sleep(0.1)

    def test_aLauncherStalledMidFrameLeavesTheLoginBoxWorking(self):
        # The greeter once read a whole frame under the lock its credential sender needed: a
        # launcher that stopped after the first byte froze the login screen.
        env = self.accessibilityEnv()
        greeter, conn = self.serve(env)
        failure = bls(4, b"Authentication failure")
        conn.sendall(failure[:1])
        time.sleep(0.3)
        self.type("vlktest")
        self.type("pw one")

        def login(nodes):
            found = [n for n in nodes if n["role"] == "push button" and n["name"] == "Login"]
            return found and not found[0]["sensitive"]
        self.waitAccessibles(env, login, "the sent state while the launcher stalls")
        conn.sendall(failure[1:])
        kind, user, secret, _, _ = self.credential(conn)
        self.assertEqual((2, "vlktest", "pw one"), (kind, user, secret))
        self.waitAccessibles(env, lambda nodes: any(n["name"] == "Authentication failure"
                                                    for n in nodes), "the late failure text")

    def test_theBoxAsTheAccessibilityBusAndTheScreenShowIt(self):
        env = self.accessibilityEnv()
        greeter, conn = self.serve(env)

        def one(nodes, role, name):
            found = [n for n in nodes if n["role"] == role and n["name"] == name]
            return found[0] if found else None

        def button(name, sensitive):
            return lambda nodes: (one(nodes, "push button", name) or {}).get("sensitive") == \
                sensitive

        def prompt(name, entryRole):
            return lambda nodes: one(nodes, "label", name) is not None and \
                any(n["role"] == entryRole for n in nodes)

        def colours(image):
            return len(image.getcolors(1 << 22))

        def drawn(part):
            """Light text or button face over the dark background."""
            return max(sum(pixel) for pixel in part.getdata()) > 400

        # The user-name step: "Username", Next insensitive while the entry is empty; the box is
        # drawn from the start.
        nodes = self.waitAccessibles(env, lambda n: prompt("Username", "text")(n) and
                                     button("Next", False)(n), "the user-name step")
        self.assertIsNone(one(nodes, "label", "vlktest"))
        start, label = self.settled("username", one(nodes, "label", "Username"))
        self.assertGreater(colours(start), 20, "the background is drawn")
        self.assertTrue(drawn(label), "the prompt is drawn at start")
        self.x("xdotool", "type", "--delay", "30", "vlktest")
        self.waitAccessibles(env, button("Next", True), "Next with a name typed")
        # The secret step shows the name as typed and a hidden entry.
        self.keys("Return")
        nodes = self.waitAccessibles(env, lambda n: prompt("Password", "password text")(n) and
                                     button("Login", True)(n), "the password step")
        name = one(nodes, "label", "vlktest")
        self.assertIsNotNone(name, nodes)
        self.assertTrue(drawn(self.settled("password", name)[1]), "the name is drawn")
        # Escape goes back to the user name.
        self.keys("Escape")
        nodes = self.waitAccessibles(env, prompt("Username", "text"), "Escape")
        self.assertIsNone(one(nodes, "label", "vlktest"))
        # Sent: Login greys out until the launcher's failure text opens the secret step again.
        self.type("vlktest")
        self.type("pw one")
        self.credential(conn)
        self.waitAccessibles(env, button("Login", False), "the sent state")
        conn.sendall(bls(4, b"Authentication failure"))
        nodes = self.waitAccessibles(env, lambda n: button("Login", True)(n) and
                                     one(n, "label", "Authentication failure") is not None,
                                     "the failure text")
        status = one(nodes, "label", "Authentication failure")
        self.assertTrue(drawn(self.settled("failure", status)[1]), "the failure text is drawn")
        login = one(nodes, "push button", "Login")
        enabled = self.settled("enabled", login)[1]
        # The launcher's disable and enable change sensitivity, not the step.
        controls = ("password text", "push button")
        conn.sendall(bls(6, b"Verifying SSO credentials ..."))
        nodes = self.waitAccessibles(
            env, lambda n: one(n, "label", "Verifying SSO credentials ...") is not None and
            not any(x["sensitive"] for x in n if x["role"] in controls), "ui-disable")
        self.assertIsNotNone(one(nodes, "label", "Password"))
        self.assertNotEqual(enabled.tobytes(), self.settled("disabled", login)[1].tobytes(),
                            "Login is drawn greyed")
        conn.sendall(bls(5, b"SSO credentials verification failed."))
        self.waitAccessibles(
            env, lambda n: one(n, "label", "SSO credentials verification failed.") and
            all(x["sensitive"] for x in n if x["role"] in controls), "ui-enable")
        self.assertEqual(enabled.tobytes(), self.settled("enabled", login)[1].tobytes(),
                         "Login is drawn again")
        conn.close()
        self.assertEqual(0, greeter.wait(launcherRig.WAIT_S))

    def smartCardEnv(self, env, mapLine):
        """A softhsm2 token with a "Test User" certificate written by pkcs11-tool, the install
        record that turns the smart-card search on and the [PKCS11] settings that reach it."""
        module = "/usr/lib/softhsm/libsofthsm2.so"
        if not os.path.exists(module) or not shutil.which("pkcs11-tool"):
            self.skipTest("needs softhsm2 and opensc")
        # Outside the test's own folder, which vlkdm cannot enter (/tmp is the rig's own).
        hsm = tempfile.mkdtemp(prefix="hsm.", dir="/tmp")
        os.chmod(hsm, 0o755)
        self.hsm = hsm
        os.makedirs(os.path.join(hsm, "tokens"))
        conf = os.path.join(hsm, "softhsm2.conf")
        with open(conf, "w") as f:
            f.write("directories.tokendir = %s/tokens\nobjectstore.backend = file\n" % hsm)
        env = dict(env, SOFTHSM2_CONF=conf)
        run = lambda *argv: subprocess.run(list(argv), env=env, check=True, capture_output=True)
        run("softhsm2-util", "--init-token", "--free", "--label", "t1", "--pin", "1234",
            "--so-pin", "0000")
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-keyout", os.path.join(hsm, "key.pem"), "-subj", "/CN=Test User",
            "-days", "1", "-outform", "DER", "-out", os.path.join(hsm, "cert.der"))
        run("pkcs11-tool", "--module", module, "--token-label", "t1", "--login", "--pin", "1234",
            "--write-object", os.path.join(hsm, "cert.der"), "--type", "cert", "--id", "01")
        with open(os.path.join(hsm, "map"), "w") as f:
            f.write(mapLine)
        # The search runs with the effective ids of vlkdm.
        vlkdm = pwd.getpwnam("vlkdm")
        for root, dirs, files in os.walk(hsm):
            for name in dirs + files:
                os.chown(os.path.join(root, name), vlkdm.pw_uid, vlkdm.pw_gid)
        with open("/etc/velkor/orbagent-config.txt", "w") as f:
            f.write("SCREDIRINST=true\n")
        with open("/etc/velkor/orbagent-greeter.conf", "w") as f:
            f.write("[PKCS11]\nmodule=%s\nservice=login\nmapper=%s/map\nwaitForToken=0\n"
                    % (module, hsm))
        return env

    def test_aSmartCardNameGivesThePinPromptAndEscapeSearchesAgain(self):
        env = self.smartCardEnv(self.accessibilityEnv(), "Test User -> vlktest\n")
        greeter, conn = self.serve(env)

        def label(nodes, text):
            return any(n["role"] == "label" and n["name"] == text for n in nodes)

        # "Smart card found." is cleared again by the step to the PIN.
        self.waitAccessibles(env, lambda n: label(n, "PIN") and label(n, "vlktest"),
                             "the PIN prompt")
        self.type("1234")
        vlktest = pwd.getpwnam("vlktest")
        self.assertEqual((3, "vlktest", "1234", vlktest.pw_uid, vlktest.pw_gid),
                         self.credential(conn))
        # A failure answer, Escape: the next search finds nobody once the map changes.
        conn.sendall(bls(4, b"Authentication failure"))
        with open(os.path.join(self.hsm, "map"), "w") as f:
            f.write("Somebody Else -> other\n")
        time.sleep(0.3)
        self.keys("Escape")
        self.waitAccessibles(env, lambda n: label(n, "Username") and
                             label(n, "Smart card not found, press ESC to try again."),
                             "the failed search")
        self.type("vlktest")
        self.waitAccessibles(env, lambda n: label(n, "Password"), "the password prompt")
        self.type("pw")
        self.assertEqual((2, "vlktest", "pw", vlktest.pw_uid, vlktest.pw_gid),
                         self.credential(conn))
        conn.close()
        self.assertEqual(0, greeter.wait(launcherRig.WAIT_S))
        log = self.rig.logText()
        self.assertIn("Certificate maps to user 'vlktest'", log)
        self.assertNotIn("1234", log)

    def chooserEnv(self, env, refuse):
        """Session files under a private XDG_DATA_DIRS, the whitelist, and the accounts
        stand-in on the rig's system bus recording what the greeter stores."""
        data = os.path.join(self.rig.work, "data")
        os.makedirs(os.path.join(data, "xsessions"), exist_ok=True)
        for name, title in (("gnome-xorg", "GNOME on Xorg"), ("gnome-classic", "Classic"),
                            ("xfce", "Xfce")):
            with open(os.path.join(data, "xsessions", name + ".desktop"), "w") as f:
                f.write("[Desktop Entry]\nName=%s\nExec=x\n" % title)
        os.makedirs("/usr/share/velkor", exist_ok=True)
        with open("/usr/share/velkor/orbagent-greeter-private.conf", "w") as f:
            f.write("[SessionChooser]\ndesktopEnvWhitelist=gnome\n")
        self.record = os.path.join(self.rig.work, "accounts.%d" % len(refuse))
        if getattr(self, "accounts", None) is not None:  # it owns the service's name
            self.accounts.terminate()
            self.accounts.wait(launcherRig.WAIT_S)
        self.accounts = accounts = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(HERE, "..", "..", "seatKeeper", "accountsStandIn.py"),
             str(pwd.getpwnam("vlktest").pw_uid), json.dumps({"refuse": refuse}), self.record],
            stdout=subprocess.PIPE)
        self.rig.processes.append(accounts)
        self.assertEqual(b"READY\n", accounts.stdout.readline())
        # The system folders follow: GTK finds its icons and pixbuf loaders there.
        return dict(env, XDG_DATA_DIRS=data + ":/usr/local/share:/usr/share")

    def recorded(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return f.read().splitlines()

    def click(self, node):
        x, y, w, h = node["box"]
        self.x("xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1")

    def test_theChosenSessionIsStoredOnlyAfterTheLoginSucceeded(self):
        uid = pwd.getpwnam("vlktest").pw_uid
        path = "/org/freedesktop/Accounts/User%d" % uid
        base = self.accessibilityEnv()
        for refuse, wanted in (([], ["SetSession %s gnome-xorg" % path]),
                               (["SetSession"], ["SetSession %s gnome-xorg" % path,
                                                 "SetXSession %s gnome-xorg" % path])):
            env = self.chooserEnv(base, refuse)
            greeter, conn = self.serve(env)

            def one(nodes, role, name):
                found = [n for n in nodes if n["role"] == role and n["name"] == name]
                return found[0] if found else None

            self.type("vlktest")
            nodes = self.waitAccessibles(env, lambda n: one(n, "toggle button", "Menu"),
                                         "the session button")
            self.click(one(nodes, "toggle button", "Menu"))
            nodes = self.waitAccessibles(env, lambda n: one(n, "push button", "GNOME on Xorg") and
                                         one(n, "push button", "Classic"), "the list")
            self.assertIsNone(one(nodes, "push button", "Xfce"))
            self.click(one(nodes, "push button", "GNOME on Xorg"))
            # The popover closes; opened again it shows the choice bold with a star.
            nodes = self.waitAccessibles(
                env, lambda n: not one(n, "push button", "Classic"), "the popover closed")
            self.click(one(nodes, "toggle button", "Menu"))
            nodes = self.waitAccessibles(env, lambda n: one(n, "push button", "* GNOME on Xorg"),
                                         "the choice marked")
            self.assertIsNotNone(one(nodes, "push button", "Classic"))
            self.click(one(nodes, "push button", "* GNOME on Xorg"))
            nodes = self.waitAccessibles(
                env, lambda n: not one(n, "push button", "Classic"), "the popover closed")
            self.click([n for n in nodes if n["role"] == "password text"][0])
            self.type("wrong")
            self.credential(conn)
            conn.sendall(bls(4, b"Authentication failure"))
            time.sleep(0.5)
            self.assertEqual([], self.recorded(), "stored before the login")
            self.type("right")
            self.credential(conn)
            conn.sendall(bls(8, b"vlktest"))
            conn.close()
            self.assertEqual(0, greeter.wait(launcherRig.WAIT_S))
            self.assertEqual(wanted, self.recorded())
        self.assertIn("Stored the session gnome-xorg for uid %d." % uid, self.rig.logText())

    def test_sigtermCountsFromTheParentOnlyAndTheKernelRefusesOtherUsers(self):
        greeter = self.startGreeter()
        self.waitListening()
        refused = subprocess.run(["runuser", "-u", "vlktest", "--", "kill", "-TERM",
                                  str(greeter.pid)], capture_output=True)
        self.assertNotEqual(0, refused.returncode)
        time.sleep(0.3)
        self.assertIsNone(greeter.poll())
        greeter.send_signal(signal.SIGTERM)
        self.assertEqual(0, greeter.wait(launcherRig.WAIT_S))

    def test_theBackgroundWindowListensNowhere(self):
        greeter = self.startGreeter(["-b"])
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            self.assertFalse(self.listening())
            self.assertIsNone(greeter.poll())
            time.sleep(0.2)
        tree = self.x("xwininfo", "-root", "-tree").stdout
        self.assertIn('"Background"', tree)
        self.assertNotIn('"Login"', tree)

    def test_logLevels(self):
        for level, shown, hidden in (("warn", None, "Start listen server on"),
                                     ("verbose", "Start listen server on",
                                      "Starting Background Greeter")):
            greeter = self.startGreeter(level=level)
            self.waitListening()
            greeter.send_signal(signal.SIGTERM)
            self.assertEqual(0, greeter.wait(launcherRig.WAIT_S))
            log = self.rig.logText()
            if shown:
                self.assertIn(shown, log)
            self.assertNotIn(hidden, log)
            for name in os.listdir(launcherRig.LAUNCHER_LOG_DIR):
                os.remove(os.path.join(launcherRig.LAUNCHER_LOG_DIR, name))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--launcher")
    parser.add_argument("--module-dir")
    parser.add_argument("--greeter")
    parser.add_argument("--resources")
    parser.add_argument("--preload", action="append", default=[])
    ARGS, rest = parser.parse_known_args()
    loader = unittest.TestLoader()
    if ARGS.list:
        for group in loader.loadTestsFromModule(sys.modules[__name__]):
            for case in group:
                print("%s.%s" % (type(case).__name__, case._testMethodName))
        return 0
    suite = loader.loadTestsFromNames(rest, sys.modules[__name__]) if rest else \
        loader.loadTestsFromModule(sys.modules[__name__])
    return 0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
