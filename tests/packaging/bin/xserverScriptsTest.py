#!/usr/bin/python3
"""The X server's start script and the logout script, run as root in a private machine
(tests/support/privateSystem.py) with /etc, /var and /usr/lib as overlays: the settings file the
start script runs as shell code (only a file root owns and alone may write, in such a folder)
and the logout record (one line, whatever the user name holds). Xorg is a stand-in that records
its arguments.

    xserverScriptsTest.py <source dir> <case>
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "support"))
import privateSystem  # noqa: E402

XORG = "/usr/lib/xorg/Xorg"
XORG_ARGS = "/run/xorg.args"
SETTINGS = "/etc/velkor/xserver.conf"
RAN = "/run/settings-ran"


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def runStart(source):
    if os.path.exists(XORG_ARGS):
        os.unlink(XORG_ARGS)
    script = os.path.join(source, "packaging", "bin", "StartXServer.sh")
    return subprocess.run(["/bin/sh", script, "-d", ":100"], capture_output=True, text=True,
                          env={"PATH": "/usr/bin:/bin"})


def caseSettingsFile(source):
    os.makedirs(os.path.dirname(XORG), exist_ok=True)
    with open(XORG, "w") as f:
        f.write('#!/bin/sh\nprintf "%%s\\n" "$@" > %s\n' % XORG_ARGS)
    os.chmod(XORG, 0o755)
    os.makedirs("/etc/velkor", exist_ok=True)
    os.chmod("/etc/velkor", 0o755)
    subprocess.run(["useradd", "-M", "vlktest"], check=True)
    vlktest = int(subprocess.run(["id", "-u", "vlktest"], capture_output=True, text=True,
                                 check=True).stdout)

    def modes():
        with open("/run/velkor/xorg/100/xorg.conf") as f:
            return [line.strip() for line in f if "PreferredMode" in line]

    # No file: the built-in size.
    done = runStart(source)
    check(done.returncode == 0 and os.path.exists(XORG_ARGS), "no settings: %r" % (done,))
    check(modes() == ['Option "PreferredMode" "1920x1080"'], "default size %r" % modes())

    body = "touch %s\nwidth=1280\nheight=720\n" % RAN
    cases = [
        # (how the file is made, accepted)
        ("root's, 0644", lambda: (os.chmod(SETTINGS, 0o644),), True),
        ("group-writable", lambda: (os.chmod(SETTINGS, 0o664),), False),
        ("writable by others", lambda: (os.chmod(SETTINGS, 0o646),), False),
        ("another user's", lambda: (os.chown(SETTINGS, vlktest, 0),), False),
        ("a link to root's file", lambda: (os.rename(SETTINGS, "/etc/velkor/real.conf"),
                                          os.symlink("/etc/velkor/real.conf", SETTINGS)), False),
        ("a folder", lambda: (os.unlink(SETTINGS), os.mkdir(SETTINGS)), False),
        ("in a folder others may write", lambda: (os.chmod("/etc/velkor", 0o777),), False),
    ]
    for name, make, accepted in cases:
        for path in (SETTINGS, "/etc/velkor/real.conf", RAN):
            if os.path.islink(path) or os.path.isfile(path):
                os.unlink(path)
            elif os.path.isdir(path):
                os.rmdir(path)
        os.chmod("/etc/velkor", 0o755)
        with open(SETTINGS, "w") as f:
            f.write(body)
        os.chmod(SETTINGS, 0o644)
        make()
        done = runStart(source)
        if accepted:
            check(done.returncode == 0 and modes() == ['Option "PreferredMode" "1280x720"'],
                  "%s: %r %r" % (name, done, modes()))
        else:
            check(done.returncode == 2, "%s: status %d" % (name, done.returncode))
            check("must be a file of root's that only root may write" in done.stderr,
                  "%s: %r" % (name, done.stderr))
            check(not os.path.exists(RAN), "%s: the file ran" % name)
            check(not os.path.exists(XORG_ARGS), "%s: Xorg started" % name)


def caseLogoutRecord(source):
    script = os.path.join(source, "packaging", "bin", "PostLogout.sh")
    forged = "vlktest\n2026-01-01T00:00:00Z desktop :1 of root logged out"
    done = subprocess.run(["/bin/sh", script, "-d", ":100\n", "-u", forged], capture_output=True)
    check(done.returncode == 0, "status %d" % done.returncode)
    with open("/var/log/velkor/logout.log") as f:
        lines = f.read().splitlines()
    check(len(lines) == 1, "lines %r" % lines)
    check(lines[0].endswith(" desktop :100? of vlktest?2026-01-01T00:00:00Z desktop :1 of root "
                            "logged out logged out"), "line %r" % lines[0])


CASES = {"SettingsFile": caseSettingsFile, "LogoutRecord": caseLogoutRecord}


def main():
    argv = privateSystem.enter(sys.argv, ["/etc", "/var", "/usr/lib"])
    source, case = argv[1:3]
    try:
        CASES[case](source)
    except AssertionError as e:
        print("FAIL %s: %s" % (case, e), flush=True)
        return 1
    print("PASS %s" % case, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
