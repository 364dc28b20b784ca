"""Starts and stops a private Xorg server running the vlkmem driver from the build tree.

Each server gets its own directory with a generated xorg.conf, an empty config directory, its log
file and its stderr; a display number nobody uses; and, when run as root, a private mount
namespace with a tmpfs over the server's keymap cache, so nothing under the machine's /etc/X11 or
/var is read or written; and a private dbus-daemon that the server uses as its system bus
(its address in XorgServer.bus.address, for tests that watch D-Bus next to the server). Readiness is the X server's own signal: started with SIGUSR1 ignored, it
sends SIGUSR1 to its parent once it accepts clients.

    with XorgServer(moduleDir, deviceOptions={"MaxX": "3840"}) as x:
        x.run(["xrandr"])

As a program it runs one command against a fresh server and prints the server's display first:
    xorgServer.py --module-dir DIR [--option Name=Value]... [--depth N] -- command args...
"""

import argparse
import ctypes
import os
import random
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

XORG_BINARY = "/usr/lib/xorg/Xorg"
DBUS_DAEMON = "/usr/bin/dbus-daemon"
SYSTEM_MODULE_DIR = "/usr/lib/xorg/modules"
# The dynamic loader, which preloads sanitizer runtimes into Xorg alone: through LD_PRELOAD they
# would also reach the shell Xorg runs xkbcomp with, and a thread-sanitizer runtime crashes it.
DYNAMIC_LOADER = "/lib64/ld-linux-x86-64.so.2"
# Where this Xorg build writes compiled keymaps when it runs as root.
KEYMAP_CACHE_DIR = "/var/lib/xkb"
DISPLAY_FIRST = 400
DISPLAY_LAST = 899
START_TIMEOUT_S = 30.0
STOP_TIMEOUT_S = 10.0
SIGTERM_REPEAT_S = 2.0
CLIENT_TIMEOUT_S = 30.0

_CLONE_NEWNS = 0x00020000
_MS_NOSUID = 2
_MS_NODEV = 4
_MS_REC = 16384
_MS_PRIVATE = 1 << 18

# Pids whose SIGUSR1 arrived while another server was being waited for.
_readySignals = set()


class XorgError(RuntimeError):
    """The server failed to start, died, or left sanitizer reports."""


def _privateMounts():
    """Child side before exec: a mount namespace where the keymap cache is a fresh tmpfs."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mount.argtypes = [ctypes.c_char_p] * 3 + [ctypes.c_ulong, ctypes.c_char_p]
    if libc.unshare(_CLONE_NEWNS) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNS) failed")
    if libc.mount(None, b"/", None, _MS_REC | _MS_PRIVATE, None) != 0:
        raise OSError(ctypes.get_errno(), "making / private failed")
    if libc.mount(b"tmpfs", KEYMAP_CACHE_DIR.encode(), b"tmpfs", _MS_NOSUID | _MS_NODEV,
                  b"mode=0755,size=16m") != 0:
        raise OSError(ctypes.get_errno(), "mounting a tmpfs on " + KEYMAP_CACHE_DIR + " failed")


def _childSetup(asRoot):
    signal.signal(signal.SIGUSR1, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGUSR1})
    if asRoot:
        _privateMounts()


_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class _PrivateBus:
    """A dbus-daemon of our own that the server takes for the system bus. Without a reachable
    system bus Xorg keeps a reconnect timer that it frees twice after a server reset."""

    def __init__(self, workDir):
        self.socketPath = os.path.join(workDir, "system_bus_socket")
        self.configPath = os.path.join(workDir, "bus.conf")
        self.logPath = os.path.join(workDir, "dbus.stderr")
        self.process = None
        self.address = None

    def start(self, timeoutS):
        with open(self.configPath, "w") as f:
            f.write(_BUS_CONFIG % self.socketPath)
        readEnd, writeEnd = os.pipe()
        try:
            with open(self.logPath, "wb") as err:
                self.process = subprocess.Popen(
                    [DBUS_DAEMON, "--config-file=" + self.configPath, "--nofork",
                     "--nopidfile", "--print-address=%d" % writeEnd],
                    stdin=subprocess.DEVNULL, stdout=err, stderr=err, pass_fds=(writeEnd,))
            os.close(writeEnd)
            writeEnd = -1
            deadline = time.monotonic() + timeoutS
            line = b""
            while not line.endswith(b"\n"):
                remaining = deadline - time.monotonic()
                if remaining <= 0 or not select.select([readEnd], [], [], remaining)[0]:
                    raise XorgError("dbus-daemon printed no address within %.0f s" % timeoutS)
                chunk = os.read(readEnd, 256)
                if not chunk:
                    raise XorgError("dbus-daemon exited: " + XorgServer.logText(self.logPath))
                line += chunk
            self.address = line.decode().strip()
        finally:
            os.close(readEnd)
            if writeEnd >= 0:
                os.close(writeEnd)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(STOP_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None


def _displayInUse(number):
    return (os.path.exists("/tmp/.X%d-lock" % number)
            or os.path.exists("/tmp/.X11-unix/X%d" % number))


class XorgServer:
    """One Xorg process on the vlkmem driver.

    moduleDir      directory holding drivers/vlkmem_drv.so (the build's xorgModules)
    deviceOptions  Option lines of the Device section, name -> value text
    depth          DefaultDepth of the Screen section
    modes          optional Modes line of the Display subsection (e.g. ["1920x1080"])
    reset          let the server reset when its last client leaves (no -noreset)
    preload        shared objects to preload into Xorg (sanitizer runtimes of an instrumented
                   driver); their reports go to files in the work directory and fail stop()
    extraArgs      more server arguments (e.g. ["-auth", path])
    workDir        directory to use; by default a temporary one removed by close()
    inputDevices   (type, name) pairs of test input devices on Xorg's inputtest driver, type
                   "Keyboard" or "Pointer"; each listens on a socket in the work directory
    number         the display number to run on (fails when it is taken); by default a free one
                   of DISPLAY_FIRST..DISPLAY_LAST
    """

    def __init__(self, moduleDir, deviceOptions=None, depth=24, modes=None, reset=False,
                 preload=None, extraArgs=None, workDir=None, driver="vlkmem",
                 inputDevices=None, number=None):
        self.moduleDir = os.path.abspath(moduleDir)
        self.driver = driver
        self.deviceOptions = dict(deviceOptions or {})
        self.depth = depth
        self.modes = list(modes or [])
        self.reset = reset
        self.preload = [p for p in (preload or []) if p]
        self.extraArgs = list(extraArgs or [])
        self.inputDevices = list(inputDevices or [])
        self._ownsWorkDir = workDir is None
        self.workDir = workDir or tempfile.mkdtemp(prefix="vlkxorg.")
        self.configPath = os.path.join(self.workDir, "xorg.conf")
        self.configDir = os.path.join(self.workDir, "xorg.conf.d")
        self.logPath = os.path.join(self.workDir, "Xorg.log")
        self.stderrPath = os.path.join(self.workDir, "Xorg.stderr")
        self.sanitizerLogPrefix = os.path.join(self.workDir, "sanitizer")
        self.process = None
        self.bus = None
        self.requestedNumber = number
        self.number = None
        self.display = None

    # Configuration -------------------------------------------------------------------------

    def configText(self):
        options = "".join('  Option "%s" "%s"\n' % (k, v) for k, v in self.deviceOptions.items())
        # One monitor for every output, with ranges wide enough for all default modes.
        outputMonitors = ""
        videoRam = ""
        if self.driver == "vlkmem":
            outputMonitors = "".join('  Option "Monitor-Virtual%d" "vlkmon"\n' % n
                                     for n in range(1, 5))
        else:
            # The stock dummy driver sizes its frame buffer from this (kilobytes).
            videoRam = "  VideoRam 262144\n"
        display = ""
        if self.modes:
            display = ('  SubSection "Display"\n    Depth %d\n    Modes %s\n  EndSubSection\n'
                       % (self.depth, " ".join('"%s"' % m for m in self.modes)))
        return (
            'Section "ServerFlags"\n'
            '  Option "AutoAddDevices" "false"\n'
            '  Option "AutoAddGPU" "false"\n'
            '  Option "AutoBindGPU" "false"\n'
            '  Option "BlankTime" "0"\n'
            '  Option "StandbyTime" "0"\n'
            '  Option "SuspendTime" "0"\n'
            '  Option "OffTime" "0"\n'
            'EndSection\n'
            'Section "Device"\n  Identifier "vlkdev"\n  Driver "%s"\n' % self.driver
            + options + outputMonitors + videoRam +
            'EndSection\n'
            'Section "Monitor"\n  Identifier "vlkmon"\n  HorizSync 5-1000\n'
            '  VertRefresh 5-1000\nEndSection\n'
            'Section "Screen"\n  Identifier "vlkscreen"\n  Device "vlkdev"\n  Monitor "vlkmon"\n'
            '  DefaultDepth %d\n' % self.depth + display +
            'EndSection\n' + self._inputText())

    def _inputText(self):
        """InputDevice sections of the test devices and the layout that uses them."""
        if not self.inputDevices:
            return ""
        sections = ""
        layout = 'Section "ServerLayout"\n  Identifier "vlklayout"\n  Screen "vlkscreen"\n'
        for n, (kind, name) in enumerate(self.inputDevices):
            if kind not in ("Keyboard", "Pointer") or '"' in name:
                raise XorgError("bad input device %r %r" % (kind, name))
            socketPath = os.path.join(self.workDir, "input%d" % n)
            sections += ('Section "InputDevice"\n  Identifier "%s"\n  Driver "inputtest"\n'
                         '  Option "SocketPath" "%s"\n  Option "DeviceType" "%s"\nEndSection\n'
                         % (name, socketPath, kind))
            layout += '  InputDevice "%s"\n' % name
        return sections + layout + 'EndSection\n'


    def _writeConfig(self):
        os.makedirs(self.configDir, exist_ok=True)
        # The server reports an empty config directory as an error; one inert file keeps it quiet.
        with open(os.path.join(self.configDir, "00-private.conf"), "w") as f:
            f.write("# Private configuration directory of a test server.\n")
        with open(self.configPath, "w") as f:
            f.write(self.configText())

    def _arguments(self):
        loader = [DYNAMIC_LOADER, "--preload", ":".join(self.preload)] if self.preload else []
        args = loader + [XORG_BINARY, self.display,
                "-config", self.configPath,
                "-configdir", self.configDir,
                "-logfile", self.logPath,
                "-modulepath", self.moduleDir + "," + SYSTEM_MODULE_DIR,
                "-nolisten", "tcp",
                "-novtswitch"]
        if not self.reset:
            args.append("-noreset")
        return args + self.extraArgs

    def _environment(self):
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        env["DBUS_SYSTEM_BUS_ADDRESS"] = self.bus.address
        if self.preload:
            env["ASAN_OPTIONS"] = ("detect_leaks=0:abort_on_error=1:log_path="
                                   + self.sanitizerLogPrefix)
            env["UBSAN_OPTIONS"] = "print_stacktrace=1:log_path=" + self.sanitizerLogPrefix
        return env

    # Life cycle ----------------------------------------------------------------------------

    def start(self, timeoutS=START_TIMEOUT_S, expectFailure=False):
        """Starts the server and waits for its ready signal. Returns the seconds it took.

        With expectFailure the server is expected to exit before becoming ready; its exit
        status is returned instead (XorgError if it became ready)."""
        if self.process is not None:
            raise XorgError("server already started")
        self._writeConfig()
        if self.bus is None:
            self.bus = _PrivateBus(self.workDir)
            self.bus.start(timeoutS)
        if self.requestedNumber is not None:
            candidates = [self.requestedNumber]
        else:
            candidates = list(range(DISPLAY_FIRST, DISPLAY_LAST + 1))
            random.shuffle(candidates)
        for number in candidates[:20]:
            if _displayInUse(number):
                continue
            self.number = number
            self.display = ":%d" % number
            result = self._startOn(timeoutS, expectFailure)
            if result is not None:
                return result
        if self.requestedNumber is not None:
            raise XorgError("display :%d is taken" % self.requestedNumber)
        raise XorgError("no free display number in %d..%d" % (DISPLAY_FIRST, DISPLAY_LAST))

    def _startOn(self, timeoutS, expectFailure):
        asRoot = os.geteuid() == 0
        began = time.monotonic()
        # SIGUSR1 stays blocked in this process from now on: the server signals again after
        # every reset, and an unblocked SIGUSR1 would end the test. Stale signals are dropped.
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
        while signal.sigtimedwait({signal.SIGUSR1}, 0) is not None:
            pass
        _readySignals.clear()
        with open(self.stderrPath, "wb") as err:
            self.process = subprocess.Popen(
                self._arguments(), stdin=subprocess.DEVNULL, stdout=err, stderr=err,
                env=self._environment(), preexec_fn=lambda: _childSetup(asRoot),
                close_fds=True)
        ready = self.waitReady(timeoutS)
        if ready:
            if expectFailure:
                self.stop()
                raise XorgError("server became ready on %s but was expected to fail"
                                % self.display)
            return time.monotonic() - began
        status = self.process.returncode
        if status is None:
            self._kill()
            raise XorgError("server on %s not ready within %.0f s\n%s"
                            % (self.display, timeoutS, self.logTail()))
        self.process = None
        if "Server is already active for display" in self.logText(self.stderrPath):
            return None
        if expectFailure:
            return status
        raise XorgError("server on %s exited with %d before it was ready\n%s"
                        % (self.display, status, self.logTail()))

    def waitReady(self, timeoutS):
        """Waits for the server's SIGUSR1 (sent when it starts and after each reset). False
        when the server exited or the time ran out first."""
        deadline = time.monotonic() + timeoutS
        pid = self.process.pid
        while True:
            if pid in _readySignals:
                _readySignals.discard(pid)
                return True
            if self.process.poll() is not None:
                return False
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return False
            info = signal.sigtimedwait({signal.SIGUSR1}, min(remaining, 0.1))
            if info is not None:
                _readySignals.add(info.si_pid)

    def stop(self, timeoutS=STOP_TIMEOUT_S):
        """Terminates the server; returns its exit status. Raises XorgError when it had to be
        killed or when sanitizer reports were written."""
        if self.process is None:
            return None
        process, self.process = self.process, None
        deadline = time.monotonic() + timeoutS
        while process.poll() is None:
            # Sent again every few seconds in case one lands where the server misses it.
            process.terminate()
            try:
                process.wait(min(SIGTERM_REPEAT_S, max(deadline - time.monotonic(), 0.01)))
            except subprocess.TimeoutExpired:
                if time.monotonic() < deadline:
                    continue
                process.kill()
                process.wait()
                raise XorgError("server on %s ignored SIGTERM for %.0f s\n%s"
                                % (self.display, timeoutS, self.logTail()))
        self._checkSanitizers()
        return process.returncode

    def _kill(self):
        process, self.process = self.process, None
        if process is not None and process.poll() is None:
            process.kill()
            process.wait()

    def _checkSanitizers(self):
        reports = [os.path.join(self.workDir, n) for n in sorted(os.listdir(self.workDir))
                   if n.startswith("sanitizer.")]
        if reports:
            raise XorgError("sanitizer reports from the server:\n"
                            + "".join(self.logText(r) for r in reports))

    def close(self):
        try:
            self.stop()
        finally:
            if self.bus is not None:
                self.bus.stop()
                self.bus = None
            if self._ownsWorkDir:
                shutil.rmtree(self.workDir, ignore_errors=True)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()

    # Inspection ----------------------------------------------------------------------------

    def alive(self):
        return self.process is not None and self.process.poll() is None

    def clientEnv(self):
        env = dict(os.environ)
        env["DISPLAY"] = self.display
        return env

    def run(self, argv, timeoutS=CLIENT_TIMEOUT_S, check=True, binary=False):
        """Runs an X client against this server; returns the CompletedProcess (text output
        unless binary). With check, a non-zero exit raises CalledProcessError."""
        return subprocess.run(argv, env=self.clientEnv(), capture_output=True, text=not binary,
                              timeout=timeoutS, check=check, stdin=subprocess.DEVNULL)

    def vmRssKiB(self):
        """Resident set size of the server process in KiB."""
        with open("/proc/%d/status" % self.process.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise XorgError("no VmRSS for pid %d" % self.process.pid)

    @staticmethod
    def logText(path):
        try:
            with open(path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def log(self):
        return self.logText(self.logPath)

    def logTail(self, lines=40):
        text = self.log() or self.logText(self.stderrPath)
        return "\n".join(text.splitlines()[-lines:])


def main(argv):
    parser = argparse.ArgumentParser(description="Run a command against a private Xorg server "
                                     "on the vlkmem driver.")
    parser.add_argument("--module-dir", required=True, help="the build's xorgModules directory")
    parser.add_argument("--option", action="append", default=[], metavar="NAME=VALUE",
                        help="a Device section option")
    parser.add_argument("--depth", type=int, default=24)
    parser.add_argument("--mode", action="append", default=[], help="an initial mode")
    parser.add_argument("--preload", action="append", default=[])
    parser.add_argument("--driver", default="vlkmem", help="the video driver (vlkmem, dummy)")
    parser.add_argument("--input-device", action="append", default=[], metavar="TYPE:NAME",
                        help="a test input device (Keyboard or Pointer) on the inputtest driver")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args(argv)
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command given")
    options = dict(o.split("=", 1) for o in args.option)
    server = XorgServer(args.module_dir, deviceOptions=options, depth=args.depth,
                        modes=args.mode, preload=args.preload, driver=args.driver,
                        inputDevices=[tuple(d.split(":", 1)) for d in args.input_device])
    try:
        server.start()
        print(server.display, flush=True)
        return subprocess.call(command, env=server.clientEnv())
    finally:
        server.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
