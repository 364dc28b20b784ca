#!/usr/bin/python3
"""Runs a command on a private copy of this machine with an installed agent tree in place.

    privateRun.py STAGE [--account NAME]... -- COMMAND [ARG...]
    privateRun.py --check STAGE

STAGE is a DESTDIR that `cmake --install` filled (--check: where it is to be; tells, before
anything is built, whether the run can work here: as root, with namespaces, with a stage path
that the private /usr can show; else why not, with exit status 1). The command runs as root in
new mount, PID and network namespaces (loopback only) where:
  - /etc, /var and /home are overlays of the machine's own whose changes land in a private
    tmpfs, /run and /tmp fresh tmpfs mounts, /var/velkor and /var/log/velkor fresh tmpfs mounts;
  - /usr shows the staged tree over the machine's, so every installed file sits at its real
    path (changes land in the private tmpfs: the agent's stand-in writes its public key there),
    and the staged /etc files are copied into the private /etc;
  - a system bus runs (dbus-daemon --system on /run/dbus/system_bus_socket);
  - what an install applies to the running system is applied from the staged files: the agent's
    service accounts ("vlkflarn" and the login greeter's "vlkdm", sysusers.d) and its folders
    with their owners and modes (tmpfiles.d);
  - each test account NAME (default one, "velkordemo") exists with a home in the private /home
    (whose desktop session starts an xterm titled NAME) and a random password, printed once as
    "account NAME password PASSWORD" and kept, mode 0600, in /run/velkor-run/account as one
    "NAME PASSWORD" line per account, in order;
  - /run/velkor-run/outside-pid holds the process id, as the machine outside sees it, of the
    private system's process 1: `nsenter --all --target PID` enters the system from there.
The source tree, the build tree of STAGE (writable) and STAGE itself stay visible at their paths
wherever they lie (tests/support/privateSystem.py). SIGINT, SIGTERM and SIGHUP sent to this
program reach the command alone, once: it stops in its own order. When the command ends, the
namespaces end and everything made there is gone; the machine's own accounts and files are never
touched. The exit status is the command's (77: no namespaces).
"""

import argparse
import os
import secrets
import shutil
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "support"))
import privateSystem  # noqa: E402

DEFAULT_ACCOUNT = "velkordemo"
# The install's service accounts and folders, applied as an install into the running system does.
SYSTEM_FILES = [["systemd-sysusers", "/usr/lib/sysusers.d/velkor.conf"],
                ["systemd-tmpfiles", "--create", "/usr/lib/tmpfiles.d/velkor.conf"]]
ACCOUNT_FILE = "/run/velkor-run/account"
OUTSIDE_PID_FILE = "/run/velkor-run/outside-pid"
PRIVATE_DIRECTORIES = ["/etc", "/var", "/home"]
FRESH_DIRECTORIES = ["/var/velkor", "/var/log/velkor"]


def _run(argv, **kwargs):
    subprocess.run(argv, check=True, stdin=kwargs.pop("stdin", subprocess.DEVNULL), **kwargs)


def _usrLayer(stage, scratch):
    """A layer for /usr holding the staged top-level directories that are links into /usr on
    this machine (/lib -> usr/lib): the install wrote them under their link's name."""
    layer = os.path.join(scratch, "usrLayer")
    os.makedirs(layer)
    for name in sorted(os.listdir(stage)):
        if name in ("usr", "etc"):
            continue
        real = os.path.join("/", name)
        target = os.readlink(real) if os.path.islink(real) else ""
        if not target.startswith("usr/"):
            raise SystemExit("privateRun: staged /%s has no place on this machine" % name)
        shutil.copytree(os.path.join(stage, name), os.path.join(layer, target[len("usr/"):]),
                        symlinks=True, dirs_exist_ok=True)
    return layer


def _mountStage(stage):
    scratch = os.path.join("/run", "velkor-run", "layers")
    os.makedirs(scratch)
    lower = [_usrLayer(stage, scratch)]
    if os.path.isdir(os.path.join(stage, "usr")):
        lower.append(os.path.join(stage, "usr"))
    upper, work = os.path.join(scratch, "usrUpper"), os.path.join(scratch, "usrWork")
    os.makedirs(upper)
    os.makedirs(work)
    _run(["mount", "-t", "overlay", "overlay", "-o", "lowerdir=%s,upperdir=%s,workdir=%s"
          % (":".join(lower + ["/usr"]), upper, work), "/usr"])
    stagedEtc = os.path.join(stage, "etc")
    if os.path.isdir(stagedEtc):
        shutil.copytree(stagedEtc, "/etc", symlinks=True, dirs_exist_ok=True)
    for directory in FRESH_DIRECTORIES:
        os.makedirs(directory, exist_ok=True)
        _run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", directory])


def _startSystemBus():
    """The machine's system bus, private: the desktop manager and its launchers speak on it."""
    os.makedirs("/run/dbus", exist_ok=True)
    _run(["dbus-daemon", "--system", "--fork"])


def _applySystemFiles():
    for argv in SYSTEM_FILES:
        _run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def _makeAccount(name):
    _run(["useradd", "--create-home", "--shell", "/bin/sh", "--comment", "velkor demo", name])
    # What the account's desktop session starts: a terminal of the user's own.
    home = os.path.expanduser("~" + name)
    autostart = os.path.join(home, ".config", "openbox", "autostart")
    os.makedirs(os.path.dirname(autostart))
    with open(autostart, "w") as f:
        f.write("xterm -geometry 100x30+40+40 -title %s &\n" % name)
    _run(["chown", "-R", "%s:" % name, os.path.join(home, ".config")])
    password = secrets.token_urlsafe(12)
    _run(["chpasswd"], input=("%s:%s\n" % (name, password)).encode(), stdin=None)
    fd = os.open(ACCOUNT_FILE, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    with os.fdopen(fd, "a") as f:
        f.write("%s %s\n" % (name, password))
    print("account %s password %s" % (name, password), flush=True)


def stageRefusal(stage):
    """Why no private system can show a stage at that path, or None."""
    if any(c in stage for c in ":,\\\n"):
        return "the staged tree's path %r holds ':', ',', '\\' or a line end, which the " \
               "private /usr's overlay options cannot carry" % stage
    if privateSystem.hiddenBy(stage, ["/usr"]) is not None:
        return "the staged tree %s lies under /usr, which the private system shows it over" \
               % stage
    return None


def machineRefusal():
    """Why this machine makes no private system, or None."""
    if os.geteuid() != 0:
        return "the private system needs root (namespaces, mounts, accounts)"
    probe = subprocess.run(["unshare", "--mount", "--pid", "--fork", "--net", "true"],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if probe.returncode != 0:
        return "this machine makes no mount, PID and network namespaces (unshare: %s)" \
               % (probe.stderr.strip() or "status %d" % probe.returncode)
    return None


def main(argv):
    if len(argv) == 3 and argv[1] == "--check":
        why = machineRefusal() or stageRefusal(os.path.realpath(argv[2]))
        if why is not None:
            print("privateRun: " + why, file=sys.stderr)
            return 1
        return 0
    args = _parse(argv)
    stage = os.path.realpath(args.stage)
    why = stageRefusal(stage)
    if why is not None:
        raise SystemExit("privateRun: " + why)
    argv = privateSystem.enter(argv, PRIVATE_DIRECTORIES, keep=[stage])
    if not os.path.isdir(stage):
        raise SystemExit("privateRun: no staged tree at %s" % stage)
    # The private /usr and the fresh agent directories may hide the trees again.
    trees = privateSystem.Trees(keep=[stage])
    _mountStage(stage)
    trees.bindBack(["/usr"] + FRESH_DIRECTORIES)
    trees.close()
    _applySystemFiles()
    for name in args.account or [DEFAULT_ACCOUNT]:
        _makeAccount(name)
    _startSystemBus()
    outside = privateSystem.outsidePid()
    if outside is not None:
        with open(OUTSIDE_PID_FILE, "w") as f:
            f.write("%d\n" % outside)
    return privateSystem.runForwarding(args.command)


def _parse(argv):
    """The options before "--" and the command after it."""
    argv = [a for a in argv[1:] if a != privateSystem.INSIDE_FLAG]
    parser = argparse.ArgumentParser(usage="privateRun.py STAGE [--account NAME]... -- COMMAND...")
    parser.add_argument("stage")
    parser.add_argument("--account", action="append")
    if "--" not in argv or argv.index("--") == len(argv) - 1:
        parser.error("no command after --")
    split = argv.index("--")
    args = parser.parse_args(argv[:split])
    args.command = argv[split + 1:]
    return args


if __name__ == "__main__":
    sys.exit(main(sys.argv))
