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
   (on a mismatch it writes a map of the 16-pixel blocks that differ).
5. Unless --once: demoHost goes on serving until Ctrl-C, printing the URL for the next client.

Usage: demo.py BUILD_DIR [--once] [--xvfb] [--out DIR]"""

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
from xorgServer import XorgError, XorgServer, _privateMounts  # noqa: E402

LABEL = 0x2a
CLIENT_KEY = bytes(range(16))
SERVER_KEY = bytes(range(16, 32))
WIDTH, HEIGHT = 1920, 1080
START_TIMEOUT_S = 30.0
REFERENCE = "xwd -root -silent | /usr/bin/convert xwd:- rgba:-"


def relay(build):
    print("== packetFerry relaying label 0x%x" % LABEL)
    layout = Layout(2)
    ferry = Relay(os.path.join(build, "c", "packetFerry", "packetFerry"), "udpv2", "30")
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


def startDisplay(build, forceXvfb):
    if not forceXvfb:
        x = XorgServer(os.path.join(build, "xorgModules"), modes=["%dx%d" % (WIDTH, HEIGHT)])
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


class Host:
    """demoHost as a child process; its lines are read as they come."""

    def __init__(self, build, x, work):
        argv = [os.path.join(build, "c", "demoHost", "demoHost"),
                "--config-root", work, "--log", os.path.join(work, "demoHost.log")]
        self.process = subprocess.Popen(argv, env=x.clientEnv(), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE)
        self.fd = self.process.stdout.fileno()
        self.pending = b""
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

    def close(self):
        """Stops it; its exit status (0 for a clean stop)."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return -1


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
    """Relays demoHost's lines until Ctrl-C (a key on a terminal, else SIGINT) or its end."""
    try:
        while not keys.stopPressed(0.05):
            line = host.readLine(0.05)
            if line is None:
                print("demoHost stopped")
                return
            if line:
                print("demoHost: " + line, flush=True)
    except KeyboardInterrupt:
        pass
    print("stopping", flush=True)


def view(build, x, host, work, out):
    """Connects demoView once: the PNG and the check against xwd. True when it matched."""
    png = os.path.join(out, "desktop.png")
    diff = os.path.join(out, "desktop-diff.png")
    argv = [os.path.join(build, "c", "demoHost", "demoView"), "--url", host.url,
            "--thumbprint", host.thumbprint, "--png", png, "--reference-command", REFERENCE,
            "--diff-map", diff, "--config-root", work,
            "--log", os.path.join(work, "demoView.log")]
    result = subprocess.run(argv, env=x.clientEnv(), stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=120)
    for line in result.stdout.splitlines():
        print("viewer: " + line)
    for line in result.stderr.splitlines():
        print("viewer: " + line)
    if result.returncode == 0:
        print("the decoded desktop is in %s" % png)
    return result.returncode == 0


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--once", action="store_true",
                        help="stop after the viewer's check instead of serving until Ctrl-C")
    parser.add_argument("--xvfb", action="store_true", help="use Xvfb, not Xorg")
    parser.add_argument("--out", help="where the PNGs go (default: BUILD/demo)")
    args = parser.parse_args(argv)
    build = os.path.abspath(args.build)
    out = os.path.abspath(args.out or os.path.join(build, "demo"))
    os.makedirs(out, exist_ok=True)

    relay(build)
    print("== a desktop served through the display server")
    work = tempfile.mkdtemp(prefix="vlkDemo")
    x = startDisplay(build, args.xvfb)
    clients, host = [], None
    try:
        clients = startClients(x)
        host = Host(build, x, work)
        print("demoHost serves %s at %s" % (x.display, host.url.split("?")[0]))
        print("certificate SHA-256 thumbprint: %s" % host.thumbprint)
        ok = view(build, x, host, work, out)
        if args.once:
            status = host.close()
            host = None
            if status != 0:
                print("demoHost ended with status %d; the end of its log:" % status)
                with open(os.path.join(work, "demoHost.log"), errors="replace") as log:
                    print("".join(log.readlines()[-30:]))
            return 0 if ok and status == 0 else 1
        # The host printed a fresh ticket once the viewer left.
        nextUrl = None
        while nextUrl is None:
            line = host.readLine(START_TIMEOUT_S)
            if not line:
                print("demoHost stopped (log: %s)" % os.path.join(work, "demoHost.log"))
                return 1
            if "connects to " in line:
                nextUrl = line.split("connects to ", 1)[1]
        print("\nServing until Ctrl-C. Connect with:\n  %s \\\n    --url '%s' \\\n"
              "    --thumbprint %s --png %s --watch-s 0\n"
              "(each client gets a fresh ticket; the next URL is printed when one leaves)"
              % (os.path.join(build, "c", "demoHost", "demoView"), nextUrl, host.thumbprint,
                 os.path.join(out, "live.png")), flush=True)
        with Keys() as keys:
            serve(host, keys)
        return 0 if ok else 1
    finally:
        if host is not None:
            host.close()
        for c in clients:
            c.terminate()
            c.wait()
        x.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
