#!/usr/bin/python3
"""The display-environment PAM module as installed, driven by pamtester, as root in a private
machine (tests/support/privateSystem.py): /etc, /dev and the PAM module folder are overlays, so
the test user, the PAM service "vlk-test", the module copy and the system log socket that socat
listens on (/dev/log) exist only there.

    pamtesterTest.py --module LIB [--preload RUNTIME]... CASE
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "support"))
import privateSystem  # noqa: E402

SECURITY_DIR = "/usr/lib/x86_64-linux-gnu/security"
SERVICE = "vlk-test"
USER = "vlktest"
PASSWORD = "w84-Vlk-pass"
LOG_SOCKET = "/dev/log"
DYNAMIC_LOADER = "/lib64/ld-linux-x86-64.so.2"
LIBCRYPT = "/lib/x86_64-linux-gnu/libcrypt.so.1"
WAIT_S = 5.0
# Syslog priority of the debug lines: facility user (1), level info (6).
INFO = "<14>"


def check(condition, what):
    if not condition:
        raise AssertionError(what)


class Rig:
    def __init__(self, args):
        self.args = args
        self.logPath = "/tmp/w84-syslog.out"
        self.socat = None

    def setUp(self):
        shutil.copy(self.args.module, os.path.join(SECURITY_DIR, "libpamvlksetenv.so"))
        subprocess.run(["useradd", "-M", "-s", "/usr/sbin/nologin", USER], check=True)
        subprocess.run(["chpasswd"], input="%s:%s\n" % (USER, PASSWORD), text=True, check=True)
        out = open(self.logPath, "wb")
        self.socat = subprocess.Popen(["socat", "-u", "UNIX-RECV:" + LOG_SOCKET, "-"],
                                      stdout=out, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + WAIT_S
        while not os.path.exists(LOG_SOCKET):
            check(time.monotonic() < deadline, "socat made no %s" % LOG_SOCKET)
            time.sleep(0.02)

    def tearDown(self):
        if self.socat is not None:
            self.socat.kill()
            self.socat.wait()

    def service(self, text):
        with open(os.path.join("/etc/pam.d", SERVICE), "w") as f:
            f.write(text)

    def pamtester(self, display, password):
        env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        if display is not None:
            env["DISPLAY"] = display
        command = ["pamtester", SERVICE, USER, "authenticate"]
        if self.args.preload:
            # pam_unix loads libcrypt after the sanitizer's start, whose crypt interceptor then
            # has nothing to call: the library comes first too.
            command = [DYNAMIC_LOADER, "--preload", ":".join(self.args.preload + [LIBCRYPT]),
                       shutil.which("pamtester")] + command[1:]
            env["ASAN_OPTIONS"] = "detect_leaks=0"
        run = subprocess.run(command, input=password + "\n", env=env, capture_output=True,
                             text=True, timeout=30)
        return run.returncode, run.stdout + run.stderr

    def messages(self, count):
        """The system log datagrams received, once there are count of them (or after a while)."""
        deadline = time.monotonic() + (WAIT_S if count else 0.5)
        while True:
            with open(self.logPath, "rb") as f:
                text = f.read().decode(errors="replace")
            found = [m for m in re.split(r"(?=<\d+>)", text) if m]
            if (count and len(found) >= count) or time.monotonic() >= deadline:
                return found
            time.sleep(0.02)


def caseDebugLinesAroundPassword(rig):
    rig.service("auth optional libpamvlksetenv.so debug\nauth required pam_unix.so\n")
    status, out = rig.pamtester("myhost:10.0", PASSWORD)
    check(status == 0 and "successfully authenticated" in out, "pamtester: %d %r" % (status, out))
    found = rig.messages(2)
    check(len(found) == 2, "log %r" % found)
    check(found[0].startswith(INFO) and
          found[0].endswith("Begin to set vlk env, current DISPLAY=myhost:10.0\n"),
          "first line %r" % found[0])
    check(found[1].startswith(INFO) and found[1].endswith("Set DISPLAY as :10.0"),
          "second line %r" % found[1])

    # pam_unix decides: a wrong password stays wrong.
    status, out = rig.pamtester("myhost:10.0", "not-" + PASSWORD)
    check(status != 0 and "successfully authenticated" not in out,
          "a wrong password: %d %r" % (status, out))


def caseDebugWithoutDisplay(rig):
    rig.service("auth optional libpamvlksetenv.so debug\nauth required pam_unix.so\n")
    status, out = rig.pamtester(None, PASSWORD)
    check(status == 0, "pamtester: %d %r" % (status, out))
    found = rig.messages(1)
    time.sleep(0.3)
    found = rig.messages(0)
    check(len(found) == 1 and found[0].endswith("current DISPLAY=NULL\n"), "log %r" % found)


def caseQuietWithoutDebug(rig):
    rig.service("auth optional libpamvlksetenv.so nodebug Debug\nauth required pam_unix.so\n")
    status, out = rig.pamtester("myhost:10.0", PASSWORD)
    check(status == 0, "pamtester: %d %r" % (status, out))
    found = rig.messages(0)
    check(found == [], "log %r" % found)


def caseAdmitsNobody(rig):
    for stack in ("auth sufficient libpamvlksetenv.so\n",
                  "auth required libpamvlksetenv.so debug\n",
                  "auth sufficient libpamvlksetenv.so\nauth required pam_deny.so\n"):
        rig.service(stack)
        status, out = rig.pamtester("myhost:10.0", PASSWORD)
        check(status != 0 and "successfully authenticated" not in out,
              "%r let %s in: %r" % (stack, USER, out))


def caseDisplaysOfThisMachineOnly(rig):
    """What a login's DISPLAY becomes (None: left alone, nothing set): a TCP display on this
    machine (an SSH-forwarded one, say) never turns into the local display of that number,
    which may be another user's, and a long number is kept whole."""
    rig.service("auth optional libpamvlksetenv.so debug\nauth required pam_unix.so\n")
    table = [("localhost:10.0", None), ("127.0.0.1:10", None), ("[::1]:10", None),
             ("myhost:10.0", ":10.0"), ("myhost:123456789012", ":123456789012")]
    for display, expected in table:
        before = len(rig.messages(0))
        status, out = rig.pamtester(display, PASSWORD)
        check(status == 0 and "successfully authenticated" in out,
              "%s: pamtester: %d %r" % (display, status, out))
        rig.messages(before + (2 if expected else 1))
        time.sleep(0.3)
        found = rig.messages(0)[before:]
        check(found[0].endswith("current DISPLAY=%s\n" % display), "%s: %r" % (display, found))
        got = [m.split("Set DISPLAY as ", 1)[1] for m in found if "Set DISPLAY as " in m]
        check(got == ([] if expected is None else [expected]), "%s: %r" % (display, found))


CASES = {
    "DebugLinesAroundPassword": caseDebugLinesAroundPassword,
    "DebugWithoutDisplay": caseDebugWithoutDisplay,
    "QuietWithoutDebug": caseQuietWithoutDebug,
    "AdmitsNobody": caseAdmitsNobody,
    "DisplaysOfThisMachineOnly": caseDisplaysOfThisMachineOnly,
}


def main():
    argv = privateSystem.enter(sys.argv, ["/etc", "/dev", SECURITY_DIR])
    parser = argparse.ArgumentParser()
    parser.add_argument("--module", required=True)
    parser.add_argument("--preload", action="append", default=[])
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args(argv[1:])
    rig = Rig(args)
    try:
        rig.setUp()
        CASES[args.case](rig)
    finally:
        rig.tearDown()
    print("PASS %s" % args.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
