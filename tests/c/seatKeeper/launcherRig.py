"""A private machine for one session launcher and the peers it meets.

The test process enters its own mount and network namespaces (root only): /etc, /var, /home and
/usr are overlays whose changes land in a tmpfs, /run and /tmp are fresh tmpfs (the source and
build trees stay visible wherever they lie, privateSystem.Trees), and /dev is a tmpfs holding
only the device nodes named in DEVICE_NODES and /dev/pts. Abstract UNIX names and
X displays are private to the network namespace and /tmp, so fixed display numbers are safe.
Users made with addUser exist only inside.

    rig = LauncherRig(args)       # args from argparse (see addArguments)
    rig.enter()
    launcher = rig.startLauncher(["-d", ":100", "-s", "5", "-g"])
"""

import ctypes
import os
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "support"))
import privateSystem  # noqa: E402
import xorgServer  # noqa: E402

CLONE_NEWNS = 0x00020000
CLONE_NEWNET = 0x40000000
MS_BIND = 4096
MS_REC = 16384
MS_PRIVATE = 1 << 18

OVERLAID_DIRS = ["/etc", "/var", "/home", "/usr"]
DEVICE_NODES = ["null", "zero", "full", "random", "urandom", "tty", "ptmx"]
LAUNCHER_LOG_DIR = "/var/log/velkor"
XAUTH_DIR = "/var/velkor/orbagent/xauth"
SCRIPT_PATH = "/usr/lib/velkor/orbagent/SeatWarden/StartXServer.sh"
GREETER_PATH = "/usr/lib/velkor/orbagent/SeatWarden/vlkdmGreeter"
WAIT_S = 30.0

_libc = ctypes.CDLL(None, use_errno=True)
_libc.mount.argtypes = [ctypes.c_char_p] * 3 + [ctypes.c_ulong, ctypes.c_char_p]


def _mount(source, target, fstype, flags=0, data=None):
    if _libc.mount(source and source.encode(), target.encode(), fstype and fstype.encode(),
                   flags, data and data.encode()) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "mount %s on %s: %s" % (fstype or source, target, os.strerror(err)))


def addArguments(parser):
    parser.add_argument("--launcher", required=True, help="the seatKeeper binary")
    parser.add_argument("--module-dir", required=True, help="the build's Xorg module dir")
    parser.add_argument("--preload", action="append", default=[],
                        help="sanitizer runtimes the build's driver needs in Xorg")


class LauncherRig:
    def __init__(self, args):
        self.args = args
        self.launcherPath = os.path.abspath(args.launcher)
        self.moduleDir = os.path.abspath(args.module_dir)
        self.work = None
        self.bus = None
        self.processes = []

    # The private machine ------------------------------------------------------------------

    def enter(self, devices=()):
        """devices: more nodes of the machine's /dev to keep (names under /dev)."""
        if os.geteuid() != 0:
            raise RuntimeError("the launcher rig needs root")
        if _libc.unshare(CLONE_NEWNS | CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "unshare")
        _mount(None, "/", None, MS_REC | MS_PRIVATE)
        trees = privateSystem.Trees()
        _mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777")
        scratch = tempfile.mkdtemp(prefix="rig.", dir="/tmp")
        _mount("tmpfs", scratch, "tmpfs", 0, "mode=0755")
        for n, directory in enumerate(OVERLAID_DIRS):
            upper = os.path.join(scratch, str(n), "upper")
            work = os.path.join(scratch, str(n), "work")
            os.makedirs(upper)
            os.makedirs(work)
            _mount("overlay", directory, "overlay", 0,
                   "lowerdir=%s,upperdir=%s,workdir=%s" % (directory, upper, work))
        _mount("tmpfs", "/run", "tmpfs", 0, "mode=0755")
        trees.bindBack(["/tmp", "/run"] + OVERLAID_DIRS)
        trees.close()
        self._privateDev(scratch, list(devices))
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        self.work = tempfile.mkdtemp(prefix="work.", dir="/tmp")
        for d in [LAUNCHER_LOG_DIR, os.path.dirname(SCRIPT_PATH), "/var/velkor/orbagent",
                  "/etc/velkor"]:
            os.makedirs(d, exist_ok=True)
        with open("/etc/velkor/config", "a") as f:
            f.write('SeatKeeper.log.filename = "%s/seatKeeper.log"\n' % LAUNCHER_LOG_DIR)
        self.addUser("vlkflarn", system=True)
        self.bus = xorgServer._PrivateBus(self.work)
        self.bus.start(WAIT_S)
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = self.bus.address

    def _privateDev(self, scratch, devices):
        keep = os.path.join(scratch, "dev")
        os.makedirs(keep)
        _mount("/dev", keep, None, MS_BIND | MS_REC)
        _mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755")
        for node in DEVICE_NODES + devices:
            if not os.path.exists(os.path.join(keep, node)):
                continue
            target = os.path.join("/dev", node)
            open(target, "w").close()
            _mount(os.path.join(keep, node), target, None, MS_BIND)
        for sub in ["pts", "shm"]:
            os.makedirs(os.path.join("/dev", sub))
        _mount(os.path.join(keep, "pts"), "/dev/pts", None, MS_BIND)
        _mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777")
        os.symlink("/proc/self/fd", "/dev/fd")

    def close(self):
        for p in self.processes:
            if p.poll() is None:
                p.kill()
                p.wait()
        if self.bus is not None:
            self.bus.stop()

    def addUser(self, name, system=False):
        args = ["useradd", "-M" if system else "-m", "-s", "/bin/sh"]
        if system:
            args.append("-r")
        import pwd
        try:
            return pwd.getpwnam(name)
        except KeyError:
            pass
        subprocess.run(args + [name], check=True, capture_output=True)
        return pwd.getpwnam(name)

    # The X server script ------------------------------------------------------------------

    def writeXScript(self, path=SCRIPT_PATH, body=None):
        """The start script (see writeXStartScript) in the rig's work folder."""
        self.argsFile, self.xorgLog = writeXStartScript(path, self.moduleDir, self.args.preload,
                                                        self.work, body)
        return path

    def scriptStarts(self):
        try:
            with open(self.argsFile) as f:
                return [line.split() for line in f.read().splitlines()]
        except FileNotFoundError:
            return []

    # The login stand-ins -------------------------------------------------------------------

    def installLogin(self, user, password):
        """installLoginFiles, a user with a password, and the stand-in greeter at GREETER_PATH.
        Returns the greeter's plan path and its report path."""
        installLoginFiles()
        self.addUser(user)
        setPassword(user, password)
        shutil.copy(os.path.join(os.path.dirname(os.path.abspath(__file__)), "fakeGreeter.py"),
                    GREETER_PATH)
        os.chmod(GREETER_PATH, 0o755)
        return os.path.join(self.work, "greeter.plan"), os.path.join(self.work, "greeter.report")

    # The webcam stand-ins -----------------------------------------------------------------

    def installWebcamStandIns(self):
        """The plug-in library, the loopback control file and a v4l2loopback-ctl (first on the
        returned PATH) that makes and removes the device as a regular file, mode 0666, and
        records its arguments in <work>/v4l2.args."""
        os.makedirs("/usr/lib/velkor/vchan_plugins", exist_ok=True)
        open("/usr/lib/velkor/vchan_plugins/liborbMMDevRedir.so", "w").close()
        open("/dev/v4l2loopback", "w").close()
        tools = os.path.join(self.work, "tools")
        os.makedirs(tools)
        with open(os.path.join(tools, "v4l2loopback-ctl"), "w") as f:
            f.write('#!/bin/sh\n'
                    'echo "$@" >> %s/v4l2.args\n'
                    'for last in "$@"; do :; done\n'
                    'case "$1" in\n'
                    '  add) : > "$last"; chmod 0666 "$last" ;;\n'
                    '  delete) rm -f "$last" ;;\n'
                    'esac\n' % self.work)
        os.chmod(os.path.join(tools, "v4l2loopback-ctl"), 0o755)
        return tools + ":" + os.environ.get("PATH", "/usr/bin:/bin")

    # The launcher -------------------------------------------------------------------------

    def startLauncher(self, args, pipe=True, env=None):
        """Starts seatKeeper with args (plus -x SCRIPT_PATH and, with pipe, -p and the read end
        of a new pipe whose write end is kept in .pipeWrite). Returns the Popen."""
        argv = [self.launcherPath, "-x", SCRIPT_PATH] + list(args)
        passFds = ()
        self.pipeWrite = None
        if pipe:
            r, w = os.pipe()
            os.set_inheritable(r, True)
            argv += ["-p", str(r)]
            passFds = (r,)
            self.pipeWrite = w
        environment = dict(os.environ)
        environment.pop("DISPLAY", None)
        environment.pop("XAUTHORITY", None)
        environment.update(env or {})
        self.launcherOut = open(os.path.join(self.work, "launcher.out"), "ab")
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.launcherOut,
                             stderr=subprocess.STDOUT, pass_fds=passFds, env=environment)
        if pipe:
            os.close(passFds[0])
        self.processes.append(p)
        return p

    def sendRequest(self, text):
        data = text.encode()
        os.write(self.pipeWrite, struct.pack("=i", len(data)) + data)

    def logText(self):
        """All the launcher's log files, concatenated."""
        text = ""
        if os.path.isdir(LAUNCHER_LOG_DIR):
            for name in sorted(os.listdir(LAUNCHER_LOG_DIR)):
                # A starting launcher renames older files as it reads them.
                try:
                    with open(os.path.join(LAUNCHER_LOG_DIR, name), errors="replace") as f:
                        text += f.read()
                except FileNotFoundError:
                    pass
        return text

    def waitLog(self, text, timeoutS=WAIT_S, pid=None):
        """Waits until the log holds text (on a line of pid's main thread, when given)."""
        deadline = time.monotonic() + timeoutS
        while True:
            log = self.logText()
            if pid is None:
                if text in log:
                    return
            elif any(text in line for line in log.splitlines()
                     if " host-%d " % pid in line):
                return
            if time.monotonic() > deadline:
                raise AssertionError("log never showed %r; log:\n%s" % (text, log[-4000:]))
            time.sleep(0.05)

    def waitExit(self, process, timeoutS=WAIT_S):
        try:
            return process.wait(timeoutS)
        except subprocess.TimeoutExpired:
            raise AssertionError("launcher still running after %.0f s; log:\n%s"
                                 % (timeoutS, self.logText()[-4000:]))


def writeXStartScript(path, moduleDir, preload, workDir, body=None):
    """An X start script: records its arguments in <workDir>/xscript.args (one line per start)
    and execs Xorg on the vlkmem driver for the display after -d. body replaces the exec line
    (for scripts that never signal or fail). Returns the arguments file and Xorg's log path."""
    server = xorgServer.XorgServer(moduleDir, preload=preload,
                                   workDir=os.path.join(workDir, "xorg"))
    os.makedirs(server.workDir, exist_ok=True)
    server._writeConfig()
    server.display = "$display"
    xargs = " ".join('"%s"' % a if a != "$display" else '"$display"'
                     for a in server._arguments()) + ' -auth "$XAUTHORITY"'
    env = ""
    if preload:
        env = ("export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:log_path=%s\n"
               % server.sanitizerLogPrefix)
    argsFile = os.path.join(workDir, "xscript.args")
    text = ("#!/bin/sh\n"
            'echo "$*" >> %s\n'
            'display=""\n'
            'while [ $# -gt 0 ]; do\n'
            '  case "$1" in -d) display="$2"; shift ;; esac\n'
            '  shift\n'
            'done\n' % argsFile
            + env + (body if body is not None else "exec " + xargs + "\n"))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)
    return argsFile, server.logPath


def writePamServices(lines, services=("gdm-password", "gdm-vlkcred", "gdm-smartcard")):
    """The launcher's PAM services, each with these module lines."""
    for service in services:
        with open("/etc/pam.d/" + service, "w") as f:
            f.write("".join(line + "\n" for line in lines))


PAM_UNIX = ["auth required pam_unix.so", "account required pam_unix.so",
            "session required pam_unix.so"]


def installLoginFiles():
    """The greeter's TLS identity and the machine's public key, the agent's client magic and the
    launcher's PAM services on pam_unix."""
    os.makedirs("/etc/velkor/ssl", exist_ok=True)
    os.makedirs("/usr/share/velkor", exist_ok=True)
    os.makedirs("/var/velkor/orbagent", exist_ok=True)
    makeCertificate("/etc/velkor/ssl/rui.key", "/etc/velkor/ssl/rui.crt", "vlkgreeter")
    subprocess.run(["openssl", "pkey", "-in", "/etc/velkor/ssl/rui.key", "-pubout", "-out",
                    "/usr/share/velkor/rui.pub"], check=True, capture_output=True)
    with open("/var/velkor/orbagent/ipc.magic", "w") as f:
        f.write("M" * 40)
    writePamServices(PAM_UNIX)


def makeCertificate(keyPath, certPath, name):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=" + name, "-keyout", keyPath, "-out", certPath], check=True,
                   capture_output=True)


def setPassword(user, password):
    """Sets the password and checks it with pamtester on the launcher's password service."""
    subprocess.run(["chpasswd"], input="%s:%s\n" % (user, password), text=True, check=True)
    check = subprocess.run(["pamtester", "gdm-password", user, "authenticate"],
                           input=password + "\n", text=True, capture_output=True)
    if check.returncode != 0:
        raise RuntimeError("pamtester refused the rig's user: " + check.stdout + check.stderr)


SESSION_WRAPPER = "/usr/lib/velkor/orbagent/desktop/xsession"
SESSION_REPORT = "/tmp/vlk-session.report"
SESSION_DIR = "/usr/share/xsessions"


def installSession(sessions, exitStatus=None):
    """The session wrapper stand-in and the session files {name: text} (the machine's own files
    are removed). The wrapper records, as the user it runs as, its arguments, ids, folder,
    environment, login uid, descriptor limits and whether xdpyinfo reaches the display in
    SESSION_REPORT (JSON), then ends with exitStatus, or when the display goes away."""
    os.makedirs(SESSION_DIR, exist_ok=True)
    for name in os.listdir(SESSION_DIR):
        os.remove(os.path.join(SESSION_DIR, name))
    for name, text in sessions.items():
        with open(os.path.join(SESSION_DIR, name + ".desktop"), "w") as f:
            f.write(text)
    os.makedirs(os.path.dirname(SESSION_WRAPPER), exist_ok=True)
    ending = ("exit %d\n" % exitStatus if exitStatus is not None else
              "while xdpyinfo >/dev/null 2>&1; do sleep 0.2; done\n")
    with open(SESSION_WRAPPER, "w") as f:
        f.write("#!/bin/sh\n"
                "xdpyinfo >/dev/null 2>&1; x=$?\n"
                "/usr/bin/python3 - \"$x\" \"$@\" <<'EOF'\n"
                "import json, os, resource, sys\n"
                "auth = os.environ.get('XAUTHORITY', '')\n"
                "st = os.stat(auth) if auth and os.path.exists(auth) else None\n"
                "report = {'args': sys.argv[2:], 'xdpyinfo': int(sys.argv[1]),\n"
                "          'uid': os.getuid(), 'euid': os.geteuid(), 'gid': os.getgid(),\n"
                "          'groups': sorted(os.getgroups()), 'cwd': os.getcwd(),\n"
                "          'env': dict(os.environ),\n"
                "          'loginuid': open('/proc/self/loginuid').read(),\n"
                "          'nofile': list(resource.getrlimit(resource.RLIMIT_NOFILE)),\n"
                "          'auth': [st.st_uid, st.st_mode & 0o7777] if st else None}\n"
                "with open('%s.part', 'w') as f:\n"
                "    json.dump(report, f)\n"
                "os.rename('%s.part', '%s')\n"
                "EOF\n" % (SESSION_REPORT, SESSION_REPORT, SESSION_REPORT) + ending)
    os.chmod(SESSION_WRAPPER, 0o755)


def readSessionReport(timeoutS=WAIT_S):
    import json
    deadline = time.monotonic() + timeoutS
    while not os.path.exists(SESSION_REPORT):
        if time.monotonic() > deadline:
            raise AssertionError("the session never reported")
        time.sleep(0.05)
    with open(SESSION_REPORT) as f:
        return json.load(f)


def pidsNamed(name):
    """Pids of processes whose command name (comm) is name."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/comm" % entry) as f:
                    if f.read().strip() == name:
                        found.append(int(entry))
            except OSError:
                pass
    return found


def cmdline(pid):
    """The command line of pid, NUL-separated; empty once it has ended."""
    try:
        with open("/proc/%d/cmdline" % pid) as f:
            return f.read()
    except OSError:
        return ""


def childPids(pid):
    """Children of every thread of pid."""
    found = []
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return found
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                found += [int(x) for x in f.read().split()]
        except OSError:
            pass
    return found
