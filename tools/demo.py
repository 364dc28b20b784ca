#!/usr/bin/python3
"""What the agent does so far, end to end on this machine.

1. The UDP relay carries a client's datagram by label to a display server's port and the answer
   back, signed with HMAC-SHA-256 on both legs.
2. A desktop: Xorg on the memory-framebuffer driver vlkmem_drv at 1920x1080 (Xvfb when Xorg
   cannot start), with xterm and xclock in it.
3. demoHost serves that desktop through the display server and the Flarn listener on 127.0.0.1
   and prints the "wss://" URL with its ticket and the certificate's SHA-256 thumbprint.
4. The viewer demoView connects with the ticket, decodes the whole desktop, writes it to a PNG
   and checks it against `xwd -root`: exact for lossless rectangles, else PSNR 40 dB or more
   (on a mismatch it writes a map of the 16-pixel blocks that differ). It does so twice: over
   the WebSocket, then with the next ticket over the Tolm (UDP) connection the host announces.
5. Unless --once: demoHost goes on serving until Ctrl-C, printing the URL for the next client.

With --installed (as tools/run runs it, on tools/privateRun.py's private system) steps 2-5 are
the agent's instead, on two roads, each with its own demoAgent (seatWarden, flarnProxy), the
desktop manager's, launchers' and greeter's logs kept under /var/log/velkor. First the greeter:
the agent asks for a desktop without credentials, whose login greeter the viewer sees through
the proxy; typed on the display (xdotool), a wrong password is refused (the launcher's PAM
failure, the greeter's message on the screen: greeter-refused.png), the right one starts the
account's session (its xterm running as the account), which the viewer sees; the account's
logout (openbox --exit typed in its xterm) runs the logout script and brings a fresh greeter,
which the viewer sees again (with --udp every viewer of this road carries the session's data
over Tolm through the proxy's UDP relay, packetFerry). Then single sign-on: demoAgent signs the
test account on; its desktop (Xorg on vlkmem_drv, the account's session with an xterm running as
the account) comes up without the greeter and gets its display server behind the proxy; a viewer
with an unknown token is refused at the proxy; the viewer checks the desktop through the proxy
(wss://127.0.0.1:22443) the same way, then once more with the session's data over Tolm through
packetFerry (UDP port 22443), then a third time asking for network continuity: once its picture
is checked its connection to the proxy is cut (ss -K) and it comes back with the session's cookie
into the same session, whose picture it checks again; at the end (--once, or Ctrl-C) the agent destroys the
desktop and stops the proxy and seatWarden, and no process of the run nor the desktop magic file
is left.

SIGINT, SIGTERM and SIGHUP, however they arrive (a terminal's Ctrl-C, a signal to the process
group, `timeout -s INT`), end the run in order: the programs it started run in sessions of their
own, so that only this script is told, and it stops them as at the end of a run; the checks that
were not reached are not run. The run ends with one verdict line: the checks that passed, or the
names of those that failed. Exit status 0 when every check that ran passed, 1 when one failed,
130 when a stop request came before every check ran.

Usage: demo.py BUILD_DIR [--once] [--xvfb] [--installed [--udp]] [--out DIR]"""

import argparse
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "support"))
sys.path.insert(0, os.path.join(here, "..", "tests", "c", "packetFerry"))
from ferryPeer import Layout, Relay, udp  # noqa: E402
from xorgServer import SYSTEM_MODULE_DIR, XorgError, XorgServer, _privateMounts  # noqa: E402

LABEL = 0x2a
CLIENT_KEY = bytes(range(16))
SERVER_KEY = bytes(range(16, 32))
WIDTH, HEIGHT = 1920, 1080
START_TIMEOUT_S = 30.0
REFERENCE = "xwd -root -silent | /usr/bin/convert xwd:- rgba:-"


class StopRequested(Exception):
    """A stop request (SIGINT, SIGTERM or SIGHUP) reached the run."""


class Checks:
    """The run's checks in order, by name, and the stop request that cut the run short."""

    def __init__(self):
        self.results = []
        self.stoppedBy = None

    def check(self, name, passed):
        """Records a check ("road: what holds"); returns whether it passed."""
        self.results.append((name, bool(passed)))
        return bool(passed)

    def failed(self):
        return [name for name, passed in self.results if not passed]

    def verdict(self, complete):
        """The run's one verdict line; complete: every check that was asked for ran."""
        failed = self.failed()
        if failed:
            return "verdict: FAILED: " + "; ".join(failed)
        roads = []
        for name, _ in self.results:
            road = name.split(":", 1)[0]
            if roads and roads[-1][0] == road:
                roads[-1][1] += 1
            else:
                roads.append([road, 1])
        passed = "%d checks passed (%s)" % (len(self.results),
                                            ", ".join("%s %d" % (r, n) for r, n in roads))
        if not complete:
            return "verdict: stopped by %s before every check ran; %s" % (self.stoppedBy, passed)
        return "verdict: " + passed

    def status(self, complete):
        return 1 if self.failed() else 0 if complete else 130


CHECKS = Checks()
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def onStopSignal(sig, frame):
    """The first stop request ends what the run is doing; later ones are ignored, so that the
    stop itself runs to its end."""
    for other in STOP_SIGNALS:
        signal.signal(other, signal.SIG_IGN)
    CHECKS.stoppedBy = signal.Signals(sig).name
    print("%s: stopping in order" % CHECKS.stoppedBy, flush=True)
    raise StopRequested()


class Programs:
    """Where the programs of the demo are: the build tree, or an installed tree (at its real
    paths, as tools/privateRun.py shows one)."""

    def __init__(self, build, installed):
        if installed:
            demo = "/usr/lib/velkor/demo"
            self.packetFerry = "/usr/lib/velkor/orbagent/VelkorFlarnServer/PacketFerry"
            self.xorgModules = SYSTEM_MODULE_DIR
        else:
            demo = os.path.join(build, "c", "demoHost")
            self.packetFerry = os.path.join(build, "c", "packetFerry", "packetFerry")
            self.xorgModules = os.path.join(build, "xorgModules")
        self.installed = installed
        self.demoHost = os.path.join(demo, "demoHost")
        self.demoView = os.path.join(demo, "demoView")


def relay(programs):
    """The relay check: a signed datagram relayed both ways and re-signed."""
    print("== packetFerry relaying label 0x%x" % LABEL)
    try:
        relayed(programs)
        return CHECKS.check("relay: a signed datagram crosses packetFerry both ways", True)
    except (AssertionError, OSError, RuntimeError) as e:
        print("the relay failed: %s" % e)
        return CHECKS.check("relay: a signed datagram crosses packetFerry both ways", False)


def relayed(programs):
    layout = Layout(2)
    ferry = Relay(programs.packetFerry, "udpv2", "30")
    try:
        port = ferry.start()
        server, client = udp(), udp()
        host, sport = server.getsockname()
        # "down" is the client's side of the relay, "up" the display server's.
        ferry.cmd("set label 0x%x up_ip %s up_port %d "
                  "down_in_key %s down_in_algo sha256 down_out_key %s down_out_algo sha256 "
                  "up_in_key %s up_in_algo sha256 up_out_key %s up_out_algo sha256"
                  % (LABEL, host, sport, CLIENT_KEY.hex(), CLIENT_KEY.hex(), SERVER_KEY.hex(),
                     SERVER_KEY.hex()))
        m = ferry.mark()
        ferry.cmd("stats")
        ferry.wait_for(r"^Downstream Stats:", m)
        client.sendto(layout.build(LABEL, b"key press", CLIENT_KEY, "sha256"), ("127.0.0.1", port))
        up, back = server.recvfrom(4096)
        print("display server got %r (label 0x%x) from the relay at %s:%d"
              % (layout.payload(up), layout.label(up), back[0], back[1]))
        assert layout.field(up) == layout.mac(up, SERVER_KEY, "sha256"), "relay did not re-sign"
        server.sendto(layout.build(0, b"screen update", SERVER_KEY, "sha256"), back)
        down, src = client.recvfrom(4096)
        assert layout.field(down) == layout.mac(down, CLIENT_KEY, "sha256"), "answer not signed"
        print("client got %r from %s:%d" % (layout.payload(down), src[0], src[1]))
    finally:
        ferry.close()


class Xvfb:
    """Xvfb on a display it picks itself, in a private mount namespace when run as root (its
    keymap cache then lands on a tmpfs, not under the machine's /var)."""

    def __init__(self):
        self.process = None
        self.display = None

    def start(self):
        readEnd, writeEnd = os.pipe()
        asRoot = os.geteuid() == 0
        self.process = subprocess.Popen(
            ["/usr/bin/Xvfb", "-displayfd", str(writeEnd), "-screen", "0",
             "%dx%dx24" % (WIDTH, HEIGHT), "-nolisten", "tcp", "-noreset"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            pass_fds=(writeEnd,), preexec_fn=_privateMounts if asRoot else None)
        os.close(writeEnd)
        number = b""
        deadline = time.monotonic() + START_TIMEOUT_S
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(readEnd, 16)
            if not chunk:
                break
            number += chunk
        os.close(readEnd)
        if not number.strip():
            self.close()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number.decode().strip()

    def clientEnv(self):
        env = dict(os.environ)
        env["DISPLAY"] = self.display
        return env

    def close(self):
        if self.process is not None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.process = None


def startDisplay(programs, forceXvfb):
    if not forceXvfb:
        x = XorgServer(programs.xorgModules, modes=["%dx%d" % (WIDTH, HEIGHT)])
        try:
            x.start()
            # The driver starts with its four outputs showing the same picture: keep one.
            x.run(["xrandr", "--output", "Virtual2", "--off", "--output", "Virtual3", "--off",
                   "--output", "Virtual4", "--off"])
            print("Xorg on vlkmem_drv: display %s" % x.display)
            return x
        except (XorgError, OSError) as e:
            print("Xorg could not start (%s); using Xvfb" % str(e).splitlines()[0])
            x.close()
    x = Xvfb()
    x.start()
    print("Xvfb: display %s" % x.display)
    return x


def startClients(x):
    """xterm and xclock on the desktop, waited for until both windows are mapped."""
    clients = []
    for argv in (["xterm", "-geometry", "100x32+60+60", "-e", "sh", "-c",
                  "uname -sr; echo; echo velkor demo desktop; date; exec sleep 100000"],
                 ["xclock", "-geometry", "240x240+1100+120"]):
        if shutil.which(argv[0]) is None:
            print("%s is not installed; the desktop goes without it" % argv[0])
            continue
        clients.append(subprocess.Popen(argv, env=x.clientEnv(), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    deadline = time.monotonic() + START_TIMEOUT_S
    while time.monotonic() < deadline:
        tree = subprocess.run(["xwininfo", "-root", "-tree"], env=x.clientEnv(),
                              capture_output=True, text=True).stdout
        if all(('"%s"' % p.args[0]) in tree or p.args[0] in tree for p in clients):
            break
        time.sleep(0.2)
    time.sleep(1.0)  # let the first paint land
    return clients


class LineProcess:
    """A child process whose output lines are read as they come."""

    def __init__(self, argv, env=None):
        # A session of its own: a signal to this script's process group does not reach it, the
        # script stops it in order.
        self.process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, start_new_session=True)
        self.fd = self.process.stdout.fileno()
        self.pending = b""

    def waitFor(self, prefix, timeoutS, echo=None):
        """The rest of the first line that begins with prefix (each line read is printed with
        echo in front when given); None when the output ended or timeoutS passed first."""
        deadline = time.monotonic() + timeoutS
        while time.monotonic() < deadline:
            line = self.readLine(deadline - time.monotonic())
            if line is None:
                return None
            if line and echo is not None:
                print(echo + line, flush=True)
            if line.startswith(prefix):
                return line[len(prefix):]
        return None

    def readLine(self, timeoutS):
        """The next line; "" when none came within timeoutS, None at the end of its output."""
        deadline = time.monotonic() + timeoutS
        while b"\n" not in self.pending:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return ""
            if select.select([self.fd], [], [], remaining)[0]:
                chunk = os.read(self.fd, 4096)
                if not chunk:
                    return None
                self.pending += chunk
        line, _, self.pending = self.pending.partition(b"\n")
        return line.decode(errors="replace").strip()

    def close(self, timeoutS=15):
        """Stops it; its exit status (0 for a clean stop)."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeoutS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return -1


class Host(LineProcess):
    """demoHost serving the display of x; url and thumbprint once it serves."""

    def __init__(self, programs, x, work):
        super().__init__([programs.demoHost, "--config-root", work,
                          "--log", os.path.join(work, "demoHost.log")], env=x.clientEnv())
        self.url = self.thumbprint = None
        while self.url is None or self.thumbprint is None:
            line = self.readLine(START_TIMEOUT_S)
            if line is None:
                raise RuntimeError("demoHost stopped before it served (log: %s)"
                                   % os.path.join(work, "demoHost.log"))
            key, _, value = line.partition(": ")
            if key == "url":
                self.url = value
            elif key == "thumbprint-sha256":
                self.thumbprint = value

    def nextUrl(self):
        """The URL of the ticket issued once the last client left, or None when none came."""
        while True:
            line = self.readLine(START_TIMEOUT_S)
            if not line:
                return None
            if "connects to " in line:
                return line.split("connects to ", 1)[1]


class Keys:
    """The terminal, if standard input is one, without its signal keys while serving: Ctrl-C then
    reaches only this script (as a key), which stops demoHost before the X server, instead of a
    SIGINT that every process of the terminal's group gets at once."""

    def __init__(self):
        self.fd = sys.stdin.fileno() if sys.stdin.isatty() else None
        self.saved = None

    def __enter__(self):
        if self.fd is not None:
            self.saved = termios.tcgetattr(self.fd)
            mode = termios.tcgetattr(self.fd)
            mode[3] &= ~(termios.ISIG | termios.ICANON | termios.ECHO)
            termios.tcsetattr(self.fd, termios.TCSANOW, mode)
        return self

    def __exit__(self, *exc):
        if self.saved is not None:
            termios.tcsetattr(self.fd, termios.TCSANOW, self.saved)

    def stopPressed(self, timeoutS):
        """Waits up to timeoutS for Ctrl-C or q."""
        if self.fd is None:
            time.sleep(timeoutS)
            return False
        if not select.select([self.fd], [], [], timeoutS)[0]:
            return False
        return os.read(self.fd, 1) in (b"\x03", b"q", b"Q", b"")


def serve(host, keys):
    """Relays demoHost's lines until Ctrl-C (a key on a terminal, else a stop request) or its
    end; False when it ended by itself."""
    try:
        while not keys.stopPressed(0.05):
            line = host.readLine(0.05)
            if line is None:
                print("demoHost stopped")
                return False
            if line:
                print("demoHost: " + line, flush=True)
    except StopRequested:
        pass
    print("stopping", flush=True)
    return True


def view(programs, x, host, url, udp, work, out):
    """Connects demoView once with url, over Tolm with udp: the PNG and the check against xwd.
    True when it matched."""
    name = "desktop-udp" if udp else "desktop"
    png = os.path.join(out, name + ".png")
    diff = os.path.join(out, name + "-diff.png")
    argv = [programs.demoView, "--url", url,
            "--thumbprint", host.thumbprint, "--png", png, "--reference-command", REFERENCE,
            "--diff-map", diff, "--config-root", work,
            "--log", os.path.join(work, "demoView-udp.log" if udp else "demoView.log")]
    if udp:
        argv.append("--udp")
    result = subprocess.run(argv, env=x.clientEnv(), stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=120)
    for line in result.stdout.splitlines():
        print("viewer: " + line)
    for line in result.stderr.splitlines():
        print("viewer: " + line)
    if result.returncode == 0:
        print("the decoded desktop is in %s" % png)
    return result.returncode == 0


AGENT = "/usr/lib/velkor/demo/demoAgent"
SEAT_WARDEN = "/usr/lib/velkor/orbagent/SeatWarden/seatWarden"
FLARN_PROXY = "/usr/lib/velkor/orbagent/VelkorFlarnServer/flarnProxy"
PROXY_CERTIFICATE = "/etc/velkor/ssl/rui.crt"
THROUGH_PROXY = "desktop 1: through the front proxy at "
PROXY_PORT = 22443
ACCOUNT_FILE = "/run/velkor-run/account"
# The private system's process 1 as the machine outside sees it (tools/privateRun.py).
OUTSIDE_PID_FILE = "/run/velkor-run/outside-pid"
# Processes of a run that must all be gone once the agent stopped.
RUN_PROGRAMS = ["seatWarden", "seatKeeper", "Xorg", "demoHost", "demoLibraryHost", "xsession",
                "flarnProxy", "PacketFerry"]
DESKTOP_MAGIC = "/var/velkor/vlk_desktop_magic"
XAUTH_DIR = "/var/velkor/orbagent/xauth"
LOG_DIR = "/var/log/velkor"
GREETER_ACCOUNT = "vlkdm"
HOST_CONFIG = "/etc/velkor/config"
AGENT_CONFIG = "/etc/velkor/orbagent-config.txt"
# The installed settings put the root programs' logs there; the greeter's joins them.
LOG_FILES = [("Greeter.log.fileName", "greeter.log")]
# Fewer changed pixels than a line of text are the entry's cursor blinking, not a message.
MESSAGE_PIXELS = 200


def pgrep(*args):
    return subprocess.run(["pgrep"] + list(args), capture_output=True, text=True).stdout.split()


def proxyThumbprint():
    """The SHA-256 thumbprint of the front proxy's certificate, which the agent made: the client
    checks it."""
    return subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in",
                           PROXY_CERTIFICATE], capture_output=True,
                          text=True).stdout.strip().partition("=")[2]


def displayEnv(display):
    """The environment of an X client of the desktop's display (its launcher's X authority)."""
    return dict(os.environ, DISPLAY=display, XAUTHORITY=XAUTH_DIR + "/.xauth" + display)


def viewThroughProxy(programs, url, thumbprint, env, png, udp):
    """demoView through the front proxy with url (with udp, the session's data over Tolm through
    the proxy's UDP relay, packetFerry, on the proxy's port), its picture checked against the
    display of env and written to png. True when it matched."""
    argv = [programs.demoView, "--url", url, "--thumbprint", thumbprint, "--png", png,
            "--reference-command", REFERENCE]
    if udp:
        print("the viewer connects through flarnProxy, its data over Tolm through packetFerry "
              "(UDP port %d): %s" % (PROXY_PORT, url.split("?")[0]))
        argv += ["--udp", "--udp-port", str(PROXY_PORT)]
    else:
        print("the viewer connects through flarnProxy: %s" % url.split("?")[0])
    result = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                            text=True, timeout=120)
    for line in (result.stdout + result.stderr).splitlines():
        print("viewer: " + line)
    if result.returncode == 0:
        print("the decoded desktop is in %s" % png)
    return result.returncode == 0


def reconnectThroughProxy(programs, url, thumbprint, env, out):
    """A viewer through the front proxy whose network fails once its picture is checked (its TCP
    connection to the proxy cut with ss -K): it comes back with the session's cookie into the
    same session, whose picture it checks again. True when both matched."""
    png = os.path.join(out, "user-desktop-back.png")
    print("a viewer connects through flarnProxy, asking for network continuity: %s"
          % url.split("?")[0])
    viewer = subprocess.Popen([programs.demoView, "--url", url, "--thumbprint", thumbprint,
                               "--png", png, "--reference-command", REFERENCE, "--reconnect",
                               "--timeout-s", "90"], env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = []
    try:
        for line in viewer.stdout:
            lines.append(line.rstrip("\n"))
            print("viewer: " + lines[-1], flush=True)
            if line.startswith("match: ") and len([x for x in lines if x.startswith("match")]) == 1:
                cut = subprocess.run(["ss", "-K", "dst", "127.0.0.1", "dport", "=",
                                      ":%d" % PROXY_PORT], capture_output=True, text=True)
                print("the viewer's connection to the proxy is cut (ss -K: status %d)"
                      % cut.returncode)
        status = viewer.wait(120)
    finally:
        if viewer.poll() is None:
            viewer.kill()
            viewer.wait()
    back = any(x.startswith("came back: ") for x in lines)
    print("the viewer %s with its cookie" % ("came back into its session" if back and status == 0
                                            else "did NOT come back"))
    return back and status == 0


def waitUntil(check, timeoutS=START_TIMEOUT_S):
    """check() once it holds, else its last value after timeoutS."""
    deadline = time.monotonic() + timeoutS
    while True:
        value = check()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.2)


class Shielded:
    """Holds stop requests back while the run stops something in order; one that came meanwhile
    arrives at the end."""

    def __enter__(self):
        signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
        return self

    def __exit__(self, *exc):
        signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)


def stopAgent(agent, accounts, road):
    """Stops the agent; the check (of road) that it ended cleanly and left no process of the
    run, none of the accounts' and no desktop magic file behind."""
    with Shielded():
        return CHECKS.check("%s: the agent stops in order and leaves nothing" % road,
                            agentStopped(agent, accounts))


def agentStopped(agent, accounts):
    status = agent.close(timeoutS=90)
    rest = agent.pending + agent.process.stdout.read()
    for line in rest.decode(errors="replace").splitlines():
        print("agent: " + line)
    left = [name for name in RUN_PROGRAMS if pgrep("-x", name)] + \
        ["processes of %s" % a for a in accounts if pgrep("-u", a)]
    print("the agent ended with status %d; left running: %s; desktop magic file: %s"
          % (status, ", ".join(left) or "nothing",
             "still there" if os.path.exists(DESKTOP_MAGIC) else "gone"))
    return status == 0 and not left and not os.path.exists(DESKTOP_MAGIC)


def accountLine():
    with open(ACCOUNT_FILE) as f:
        return f.readline().split(" ", 1)


def agentRoad(programs, out, once):
    """The stand-in agent starts seatWarden and the front proxy and signs the test account on: its
    desktop comes up without the greeter, with its display server behind the proxy; an unknown
    token is refused there, the viewer checks the desktop through the proxy against the display,
    and everything stops in order. Unless once, the desktop is then served until a stop request.
    The recordings' directory once the agent stopped, or None when a stop request ended the
    serving (the recording then is not checked)."""
    road = "single sign-on"
    print("== the agent: single sign-on into the test account's desktop")
    account = accountLine()[0]
    recordings = os.path.join(out, "recordings")
    shutil.rmtree(recordings, ignore_errors=True)
    os.makedirs(recordings)
    agent = LineProcess([AGENT, "--seat-warden", SEAT_WARDEN, "--sso-account", ACCOUNT_FILE,
                         "--front-proxy", FLARN_PROXY, "--record", recordings, "--continuity"])
    stopped = False
    try:
        display = agent.waitFor("desktop 1 ready on ", START_TIMEOUT_S, echo="agent: ")
        url = display and agent.waitFor(THROUGH_PROXY, START_TIMEOUT_S, echo="agent: ")
        if not CHECKS.check("%s: the desktop, its display server and the front proxy come up"
                            % road, url):
            print("the desktop, its display server or the front proxy did not come up")
            return recordings
        thumbprint = proxyThumbprint()
        refused = subprocess.run([programs.demoView, "--url", url.split("?")[0] +
                                  "?vauth=nosuchtoken", "--thumbprint", thumbprint,
                                  "--timeout-s", "10"], stdin=subprocess.DEVNULL,
                                 capture_output=True, text=True, timeout=60)
        print("a viewer with an unknown token is %s by the front proxy%s"
              % ("refused" if refused.returncode != 0 else "NOT refused",
                 viewerSaid(refused.stderr)))
        CHECKS.check("%s: a viewer with an unknown token is refused" % road,
                     refused.returncode != 0)
        waitUntil(lambda: pgrep("-u", account, "-x", "xterm"))
        users = xtermOwners()
        print("the session's xterm runs as: %s" % " ".join(users or ["(none)"]))
        CHECKS.check("%s: the session runs as the account" % road, users == [account])
        time.sleep(1.0)  # let the first paint land
        CHECKS.check("%s: the viewer's picture matches the desktop over the WebSocket" % road,
                     viewThroughProxy(programs, url, thumbprint, displayEnv(display),
                                      os.path.join(out, "user-desktop.png"), False))
        nextUrl = agent.waitFor(THROUGH_PROXY, START_TIMEOUT_S, echo="agent: ")
        CHECKS.check("%s: the viewer's picture matches the desktop over Tolm" % road,
                     bool(nextUrl) and viewThroughProxy(programs, nextUrl, thumbprint,
                                                        displayEnv(display),
                                                        os.path.join(out, "user-desktop-udp.png"),
                                                        True))
        nextUrl = agent.waitFor(THROUGH_PROXY, START_TIMEOUT_S, echo="agent: ")
        CHECKS.check("%s: the viewer comes back into its session with its cookie" % road,
                     bool(nextUrl) and reconnectThroughProxy(programs, nextUrl, thumbprint,
                                                             displayEnv(display), out))
        if not once:
            nextUrl = agent.waitFor(THROUGH_PROXY, START_TIMEOUT_S, echo="agent: ")
            print("\nServing until Ctrl-C. From another terminal, connect with:\n"
                  "  %s%s \\\n    --url '%s' \\\n    --thumbprint %s --png %s --watch-s 0"
                  % (nsenterPrefix(), programs.demoView, nextUrl, thumbprint,
                     os.path.join(out, "live.png")), flush=True)
            with Keys() as keys:
                try:
                    while not keys.stopPressed(0.05):
                        line = agent.readLine(0.05)
                        if line is None:
                            break
                        if line:
                            print("agent: " + line, flush=True)
                    else:
                        stopped = True
                except StopRequested:
                    stopped = True
    finally:
        stopAgent(agent, [account], road)
    return None if stopped else recordings


def viewerSaid(text):
    """The viewer's last line of standard error, as ": LINE" ("" when it wrote none)."""
    lines = [line for line in text.splitlines() if line.strip()]
    return ": " + lines[-1] if lines else ""


def nsenterPrefix():
    """"nsenter ... " with this run's private system, as a command of the machine outside it
    enters it ("" when the run knows no such system)."""
    try:
        with open(OUTSIDE_PID_FILE) as f:
            pid = int(f.read().strip())
    except (OSError, ValueError):
        return ""
    return "nsenter --all --target %d " % pid


def logText(name):
    """The text of the agent's log file name under /var/log/velkor ("" while there is none)."""
    try:
        with open(os.path.join(LOG_DIR, name), errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def privateSettings():
    """Settings of the private system (the machine's /etc is never touched): the greeter writes
    its log under /var/log/velkor beside the desktop manager's, the launchers' and the recorder's,
    and the agent counts as a multi-session one (its display servers listen without TLS behind
    the front proxy, which is how the recorder reaches them)."""
    with open(HOST_CONFIG, "a") as f:
        for key, name in LOG_FILES:
            f.write('%s = "%s"\n' % (key, os.path.join(LOG_DIR, name)))
    with open(AGENT_CONFIG, "a") as f:
        f.write("SINGLETON_MODE=false\n")


class ReplayHost(LineProcess):
    """demoHost serving a replay (no X display); url and thumbprint once it serves."""

    def __init__(self, programs, replay, work):
        super().__init__([programs.demoHost, "--replay", replay, "--replay-fps", "25", "--once",
                          "--config-root", work, "--log", os.path.join(work, "replay.log")])
        self.url = self.thumbprint = None
        while self.url is None or self.thumbprint is None:
            line = self.readLine(START_TIMEOUT_S)
            if line is None or line == "":
                raise RuntimeError("the replay's demoHost did not serve (log: %s)"
                                   % os.path.join(work, "replay.log"))
            key, _, value = line.partition(": ")
            if key == "url":
                self.url = value
            elif key == "thumbprint-sha256":
                self.thumbprint = value


def recordingRoad(programs, recordings, out):
    """Every recorded file read by ffprobe (H.264, the desktop's size, its pictures); the first
    screen's recording replayed, its pictures as PNG frames (ffmpeg), by demoHost's replay back
    end to a second viewer, whose picture must match the last recorded one. True when all
    passed."""
    print("== the recording")
    files = sorted(os.path.join(recordings, n) for n in os.listdir(recordings)
                   if n.endswith(".mp4"))
    ok = bool(files)
    if not files:
        print("no recording was made")
    for path in files:
        probe = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-show_entries",
                                "stream=codec_name,width,height,nb_read_packets", "-of",
                                "csv=p=0", path], capture_output=True, text=True, timeout=120)
        fields = probe.stdout.strip().split(",")
        good = probe.returncode == 0 and len(fields) == 4 and fields[0] == "h264" and \
            fields[1:3] == [str(WIDTH), str(HEIGHT)] and fields[3].isdigit() and int(fields[3]) > 0
        print("ffprobe reads %s: %s" % (os.path.basename(path),
                                       "%s %sx%s, %s pictures" % tuple(fields) if good
                                       else "NOT a recording (%s)" % probe.stderr.strip()))
        ok = ok and good
    CHECKS.check("recording: ffprobe reads every recording as the desktop in H.264", ok)
    first = [f for f in files if "-screen0-" in os.path.basename(f)]
    if not ok or not first:
        print("no recording to replay")
        return CHECKS.check("recording: the replay matches the last recorded picture", False)
    frames = os.path.join(out, "replay")
    shutil.rmtree(frames, ignore_errors=True)
    os.makedirs(frames)
    # Every picture as it was recorded, on the recording's own time base (on the frame rate's
    # coarser one two pictures can share a time stamp, which the image muxer reports as an
    # error); only errors are printed.
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", first[0], "-fps_mode",
                    "passthrough", "-enc_time_base", "-1", os.path.join(frames, "frame%d.png")],
                   check=True, timeout=300, stdin=subprocess.DEVNULL)
    last = os.path.join(frames, "frame%d.png" % len(os.listdir(frames)))
    work = tempfile.mkdtemp(prefix="vlkReplay")
    host = None
    try:
        host = ReplayHost(programs, frames, work)
        print("the replay of %s (%d pictures) is served at %s" % (
            os.path.basename(first[0]), len(os.listdir(frames)), host.url.split("?")[0]))
        result = subprocess.run([programs.demoView, "--url", host.url, "--thumbprint",
                                 host.thumbprint, "--png", os.path.join(out, "replayed.png"),
                                 "--reference-command",
                                 "/usr/bin/convert '%s' -depth 8 rgba:-" % last],
                                stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=120)
        for line in (result.stdout + result.stderr).splitlines():
            print("second viewer: " + line)
        print("the second viewer's picture %s the last recorded one"
              % ("matches" if result.returncode == 0 else "does NOT match"))
        return CHECKS.check("recording: the replay matches the last recorded picture",
                            result.returncode == 0)
    finally:
        if host is not None:
            with Shielded():
                host.close()
        shutil.rmtree(work, ignore_errors=True)


def launcherLogsSay(text):
    """True once a session launcher's log holds text."""
    names = [n for n in os.listdir(LOG_DIR) if n.startswith("seatKeeper")] \
        if os.path.isdir(LOG_DIR) else []
    return any(text in logText(n) for n in names)


def screen(env):
    """The display's RGBA bytes."""
    return subprocess.run(REFERENCE, shell=True, env=env, capture_output=True,
                          timeout=60).stdout


def picture(rgba):
    """The display's RGBA bytes as a picture (None when they are no whole screen)."""
    from PIL import Image
    if not rgba or len(rgba) % (4 * WIDTH):
        return None
    return Image.frombytes("RGBA", (WIDTH, len(rgba) // 4 // WIDTH), rgba)


def changedPixels(before, after):
    """How many pixels differ between two pictures of the screen (all when either is missing or
    their sizes differ)."""
    from PIL import ImageChops
    if before is None or after is None or before.size != after.size:
        return WIDTH * HEIGHT
    difference = ImageChops.difference(before, after).convert("L")
    return before.size[0] * before.size[1] - difference.histogram()[0]


def xtermOwners():
    """The accounts that run an xterm, each once: xterm's own child shows as "xterm" until it
    runs the shell, which a loaded machine makes last."""
    return sorted(set(subprocess.run(["ps", "-o", "user:32=", "-C", "xterm"],
                                     capture_output=True, text=True).stdout.split()))


def typeKeys(env, text, key="Return"):
    """Types text and then key (unless None) on the display, as the user at the keyboard does."""
    subprocess.run(["xdotool", "type", "--delay", "30", "--", text], env=env, check=True, timeout=60)
    if key is not None:
        pressKey(env, key)


def pressKey(env, key):
    subprocess.run(["xdotool", "key", key], env=env, check=True, timeout=60)


def greeterRoad(programs, out, udp):
    """The client road through the login greeter: the agent asks for a desktop without
    credentials, which comes up with the greeter behind the front proxy; the viewer sees it; a
    wrong password is refused with the greeter's message, the right one starts the account's
    session; its logout runs the logout script and brings a fresh greeter, which the viewer sees
    again. Each step is a check of the road."""
    road = "greeter"
    print("== the agent: the test account logs in through the greeter")
    account, password = accountLine()
    password = password.rstrip("\n")
    agent = LineProcess([AGENT, "--seat-warden", SEAT_WARDEN, "--greeter",
                         "--front-proxy", FLARN_PROXY])
    try:
        display = agent.waitFor("desktop 1 ready on ", START_TIMEOUT_S, echo="agent: ")
        url = display and agent.waitFor(THROUGH_PROXY, START_TIMEOUT_S, echo="agent: ")
        greeter = url and waitUntil(lambda: pgrep("-u", GREETER_ACCOUNT, "-x", "vlkdmGreeter"))
        if not CHECKS.check("%s: the desktop, its greeter, its display server and the front "
                            "proxy come up" % road, greeter):
            print("the desktop, its greeter, its display server or the front proxy did not "
                  "come up")
            return
        print("the greeter runs as %s on %s" % (GREETER_ACCOUNT, display))
        env = displayEnv(display)
        thumbprint = proxyThumbprint()
        time.sleep(1.0)  # let the first paint land
        CHECKS.check("%s: the viewer sees the greeter through the front proxy" % road,
                     viewThroughProxy(programs, url, thumbprint, env,
                                      os.path.join(out, "greeter.png"), udp))
        typeKeys(env, account)
        time.sleep(0.5)
        prompt = picture(screen(env))
        typeKeys(env, "not-" + password)
        refused = waitUntil(lambda: launcherLogsSay("pam_authenticate: Authentication failure"))
        time.sleep(1.0)  # the greeter shows the launcher's message
        shown = picture(screen(env))
        changed = changedPixels(prompt, shown)
        print("a wrong password is %s; the greeter's picture changed in %d pixels"
              % ("refused" if refused else "NOT refused", changed))
        CHECKS.check("%s: a wrong password is refused with the greeter's message" % road,
                     refused and changed >= MESSAGE_PIXELS)
        if shown is not None:
            shown.save(os.path.join(out, "greeter-refused.png"))
        # Login turns sensitive again only once the launcher's failure text reached the
        # greeter; until then the typed secret waits in the entry and Return does nothing.
        typeKeys(env, password, key=None)
        deadline = time.monotonic() + START_TIMEOUT_S
        while not launcherLogsSay("%s logged in." % account) and time.monotonic() < deadline:
            pressKey(env, "Return")
            waitUntil(lambda: launcherLogsSay("%s logged in." % account), 1.0)
        loggedIn = launcherLogsSay("%s logged in." % account) and \
            waitUntil(lambda: pgrep("-u", account, "-x", "xterm"))
        users = xtermOwners()
        loggedIn = loggedIn and users == [account]
        print("the right password %s the account's session (its xterm runs as: %s)"
              % ("starts" if loggedIn else "does NOT start", " ".join(users or ["(none)"])))
        CHECKS.check("%s: the right password starts the account's session" % road, loggedIn)
        time.sleep(1.0)
        nextUrl = agent.waitFor(THROUGH_PROXY, START_TIMEOUT_S, echo="agent: ")
        CHECKS.check("%s: the viewer sees the account's session" % road,
                     nextUrl and viewThroughProxy(programs, nextUrl, thumbprint, env,
                                                  os.path.join(out, "greeter-login.png"), udp))
        # The account logs out from its own terminal.
        subprocess.run(["xdotool", "search", "--name", account, "windowactivate", "--sync"],
                       env=env, capture_output=True, timeout=60)
        typeKeys(env, "openbox --exit")
        fresh = agent.waitFor("desktop 1 ready on ", START_TIMEOUT_S * 2, echo="agent: ")
        loggedOut = waitUntil(lambda: "desktop %s of" % display in logText("logout.log"))
        print("the logout script %s" % ("ran" if loggedOut else "did NOT run"))
        CHECKS.check("%s: the logout runs the logout script" % road, loggedOut)
        freshUrl = fresh and agent.waitFor(THROUGH_PROXY, START_TIMEOUT_S, echo="agent: ")
        again = freshUrl and waitUntil(lambda: pgrep("-u", GREETER_ACCOUNT, "-x", "vlkdmGreeter"))
        print("after the logout a fresh greeter %s" % ("comes up" if again else "does NOT come up"))
        if again:
            time.sleep(1.0)
            again = viewThroughProxy(programs, freshUrl, thumbprint, displayEnv(fresh),
                                     os.path.join(out, "greeter-again.png"), udp)
        CHECKS.check("%s: after the logout the viewer sees a fresh greeter" % road, again)
    finally:
        stopAgent(agent, [account], road)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--once", action="store_true",
                        help="stop after the checks instead of serving until Ctrl-C")
    parser.add_argument("--xvfb", action="store_true", help="use Xvfb, not Xorg")
    parser.add_argument("--out", help="where the PNGs go (default: BUILD/demo)")
    parser.add_argument("--installed", action="store_true",
                        help="run the installed programs, not the build tree's")
    parser.add_argument("--udp", action="store_true",
                        help="with --installed: the greeter road's viewers over Tolm through the "
                        "proxy's UDP relay too")
    args = parser.parse_args(argv)
    build = os.path.abspath(args.build)
    programs = Programs(build, args.installed)
    out = os.path.abspath(args.out or os.path.join(build, "demo"))
    os.makedirs(out, exist_ok=True)
    for sig in STOP_SIGNALS:
        signal.signal(sig, onStopSignal)
    complete = True
    try:
        run(programs, out, args)
    except StopRequested:
        complete = False
    # Nothing is left to stop: a late request changes nothing.
    for sig in STOP_SIGNALS:
        signal.signal(sig, signal.SIG_IGN)
    print(CHECKS.verdict(complete), flush=True)
    return CHECKS.status(complete)


def run(programs, out, args):
    """The relay, then the installed agent's roads or the build tree's desktop; a stop request
    while serving ends the run (with nothing left unchecked that was asked for)."""
    relay(programs)
    if programs.installed:
        privateSettings()
        greeterRoad(programs, out, args.udp)
        recordings = agentRoad(programs, out, args.once)
        if recordings is not None:
            recordingRoad(programs, recordings, out)
        return
    print("== a desktop served through the display server")
    work = tempfile.mkdtemp(prefix="vlkDemo")
    x = startDisplay(programs, args.xvfb)
    clients, host = [], None
    try:
        clients = startClients(x)
        host = Host(programs, x, work)
        print("demoHost serves %s at %s" % (x.display, host.url.split("?")[0]))
        print("certificate SHA-256 thumbprint: %s" % host.thumbprint)
        CHECKS.check("desktop: the viewer's picture matches the desktop over the WebSocket",
                     view(programs, x, host, host.url, False, work, out))
        nextUrl = host.nextUrl()
        if not CHECKS.check("desktop: demoHost issues a ticket after the first client",
                            nextUrl is not None):
            print("demoHost issued no ticket after the first client (log: %s)"
                  % os.path.join(work, "demoHost.log"))
            return
        print("== the same desktop over Tolm (UDP)")
        CHECKS.check("desktop: the viewer's picture matches the desktop over Tolm",
                     view(programs, x, host, nextUrl, True, work, out))
        if args.once:
            with Shielded():
                status = host.close()
                host = None
            if status != 0:
                print("demoHost ended with status %d; the end of its log:" % status)
                with open(os.path.join(work, "demoHost.log"), errors="replace") as log:
                    print("".join(log.readlines()[-30:]))
            CHECKS.check("desktop: demoHost ends cleanly", status == 0)
            return
        # The host printed a fresh ticket once the viewer left.
        nextUrl = host.nextUrl()
        if not CHECKS.check("desktop: demoHost issues a ticket after the second client",
                            nextUrl is not None):
            print("demoHost stopped (log: %s)" % os.path.join(work, "demoHost.log"))
            return
        print("\nServing until Ctrl-C. Connect with:\n  %s \\\n    --url '%s' \\\n"
              "    --thumbprint %s --png %s --watch-s 0 [--udp]\n"
              "(each client gets a fresh ticket; the next URL is printed when one leaves)"
              % (programs.demoView, nextUrl, host.thumbprint,
                 os.path.join(out, "live.png")), flush=True)
        with Keys() as keys:
            CHECKS.check("desktop: demoHost serves until it is stopped", serve(host, keys))
    finally:
        with Shielded():
            if host is not None:
                host.close()
            for c in clients:
                c.terminate()
                c.wait()
            x.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
