"""StartXServer.sh's X configuration in the real Xorg on the build's vlkmem driver: one output lit
at the configured size, the other three connected but off until a RandR client lays them out.

Run by ctest:
    startXServerTest.py --script PATH --module-dir DIR [--preload LIB]...

Runs on a private system (privateSystem.py: /etc, /var and the X module directory are private
overlays, /run and /tmp fresh), where the build's driver stands in the module directory and
/etc/velkor/xserver.conf is written per case. Each case starts the script as the session
launcher does (SIGUSR1 ignored, so that Xorg signals its readiness) and stops the server by its
id. Exit status 0 when every case passed, 77 without root or namespaces.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import privateSystem  # noqa: E402

SYSTEM_MODULES = "/usr/lib/xorg/modules"
SETTINGS = "/etc/velkor/xserver.conf"
DISPLAY_NUMBER = 41
START_TIMEOUT_S = 45
STOP_TIMEOUT_S = 10
TOOL_TIMEOUT_S = 30


class Server:
    """The script's Xorg on :DISPLAY_NUMBER; the script execs the server, so its pid is ours."""

    def __init__(self, script):
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
        while signal.sigtimedwait({signal.SIGUSR1}, 0) is not None:
            pass

        def ignoreReadySignal():
            signal.signal(signal.SIGUSR1, signal.SIG_IGN)
            signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGUSR1})

        self.display = ":%d" % DISPLAY_NUMBER
        self.process = subprocess.Popen(["/bin/sh", script, "-d", self.display],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, preexec_fn=ignoreReadySignal)
        info = signal.sigtimedwait({signal.SIGUSR1}, START_TIMEOUT_S)
        if info is None or info.si_pid != self.process.pid:
            self.stop()
            raise AssertionError("Xorg did not signal readiness: %s\n%s"
                                 % (self.process.stderr.read().decode(errors="replace")[-2000:],
                                    self.logTail()))

    def logTail(self):
        path = "/var/log/velkor/Xorg.%d.log" % DISPLAY_NUMBER
        if not os.path.exists(path):
            return "(no server log)"
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-30:])

    def run(self, *argv):
        r = subprocess.run(list(argv), env=dict(os.environ, DISPLAY=self.display),
                           capture_output=True, text=True, timeout=TOOL_TIMEOUT_S)
        if r.returncode != 0:
            raise AssertionError("%s failed: %s" % (" ".join(argv), r.stderr))
        return r.stdout

    def activeMonitors(self):
        """(output, width, height, x, y) of every lit output."""
        lines = self.run("xrandr", "--listactivemonitors").splitlines()
        count = int(re.match(r"Monitors: (\d+)", lines[0]).group(1))
        monitors = []
        for line in lines[1:]:
            m = re.match(r"\s*\d+: \S+ (\d+)/\d+x(\d+)/\d+\+(\d+)\+(\d+)\s+(\S+)", line)
            monitors.append((m.group(5), int(m.group(1)), int(m.group(2)), int(m.group(3)),
                             int(m.group(4))))
        if len(monitors) != count:
            raise AssertionError("xrandr counted %d monitors, listed %r" % (count, lines))
        return monitors

    def outputs(self):
        """Output name -> its xrandr line, for the four outputs of the driver."""
        return {line.split()[0]: line for line in self.run("xrandr").splitlines()
                if re.match(r"Virtual\d ", line)}

    def screenSize(self):
        m = re.search(r"dimensions:\s+(\d+)x(\d+) pixels", self.run("xdpyinfo"))
        return int(m.group(1)), int(m.group(2))

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(STOP_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def checkOneLit(x, width, height):
    check(x.activeMonitors() == [("Virtual1", width, height, 0, 0)],
          "lit: %r" % x.activeMonitors())
    outputs = x.outputs()
    check(sorted(outputs) == ["Virtual1", "Virtual2", "Virtual3", "Virtual4"], repr(outputs))
    for name in ("Virtual2", "Virtual3", "Virtual4"):
        # Connected, without a mode or position: off, but there for a client to lay out.
        check(outputs[name].startswith(name + " connected") and
              re.search(r"\d+x\d+\+\d+\+\d+", outputs[name]) is None, outputs[name])
    check(x.screenSize() == (width, height), "screen %r" % (x.screenSize(),))


def caseSizes(script):
    # (settings file text or None, expected size of the one lit output)
    for settings, size in ((None, (1920, 1080)),
                           ("width=1280\nheight=720\n", (1280, 720)),
                           ("width=2560\nheight=1440\n", (2560, 1440))):
        if settings is None:
            if os.path.exists(SETTINGS):
                os.remove(SETTINGS)
        else:
            with open(SETTINGS, "w") as f:
                f.write(settings)
        x = Server(script)
        try:
            checkOneLit(x, *size)
        except AssertionError as e:
            raise AssertionError("settings %r: %s" % (settings, e))
        finally:
            x.stop()


def caseClientLaysOutMoreOutputs(script):
    if os.path.exists(SETTINGS):
        os.remove(SETTINGS)
    x = Server(script)
    try:
        x.run("xrandr", "--output", "Virtual2", "--mode", "1280x720", "--right-of", "Virtual1")
        check(x.activeMonitors() == [("Virtual1", 1920, 1080, 0, 0),
                                     ("Virtual2", 1280, 720, 1920, 0)],
              "lit: %r" % x.activeMonitors())
        check(x.screenSize() == (3200, 1080), "screen %r" % (x.screenSize(),))
        x.run("xrandr", "--output", "Virtual2", "--off")
        checkOneLit(x, 1920, 1080)
    finally:
        x.stop()


CASES = [caseSizes, caseClientLaysOutMoreOutputs]


def main():
    argv = privateSystem.enter(sys.argv, ["/etc", "/var", SYSTEM_MODULES])
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--module-dir", required=True)
    parser.add_argument("--preload", action="append", default=[])
    args = parser.parse_args(argv[1:])
    if args.preload:
        # The script execs Xorg itself: an instrumented driver would need its runtime in a
        # server that nothing here can preload it into.
        print("SKIP: the driver needs a preloaded sanitizer runtime", flush=True)
        return privateSystem.SKIP_STATUS
    os.makedirs(os.path.join(SYSTEM_MODULES, "drivers"), exist_ok=True)
    shutil.copy(os.path.join(args.module_dir, "drivers", "vlkmem_drv.so"),
                os.path.join(SYSTEM_MODULES, "drivers", "vlkmem_drv.so"))
    os.makedirs(os.path.dirname(SETTINGS), exist_ok=True)
    for case in CASES:
        case(args.script)
        print("PASS %s" % case.__name__[4:], flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
