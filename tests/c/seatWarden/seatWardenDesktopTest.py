#!/usr/bin/python3
"""How seatWarden serves the agent, as root in a private machine (wardenRig) with the stock
system bus: single sign-on requests placed on desktops, the login-screen signals (also forged
ones, and the bus policy that refuses them), "DesktopReady" tokens recomputed with hashlib,
launcher exits with their logout clean-up, console logins from utmp, and the one-time restart of
the system display manager.

    seatWardenDesktopTest.py <seatWarden> <seatKeeperStub> <idleProcess> <case> <utmpWriter>
                             <busSignal>

Signals that must count are sent with busSignal, which stays on the bus a moment as a launcher
does: the service asks the bus who sent a signal, and dbus-send has left by then.
"""

import glob
import grp
import hashlib
import os
import pwd
import shlex
import subprocess
import sys
import time
import xml.etree.ElementTree as ElementTree

import wardenRig
from wardenRig import check, waitUntil

XAUTH_DIR = "/var/velkor/orbagent/xauth/.xauth"


def ssoRequest(desktopId, user, kind, requestId=11, dpi=True):
    desktop = ("<DESKTOP><dpisync>1</dpisync><clientdpi>144</clientdpi></DESKTOP>"
               if dpi else "")
    return ("<Request name=\"SSO\" id=\"%d\"><SSO><DesktopId>%d</DesktopId><username>%s"
            "</username><password>pa,ss&quot;wd</password><type>%s</type></SSO>%s</Request>"
            % (requestId, desktopId, user, kind, desktop))


def postLogin(desktopId, user):
    return ("<Request name=\"StartProcess\" id=\"12\"><StartProcess><DesktopId>%d</DesktopId>"
            "<ProcessName>PostLogin</ProcessName><ProcessPath>/usr/bin/true</ProcessPath>"
            "<DesktopEnvs><USER>%s</USER></DesktopEnvs><ConnectionId>3</ConnectionId>"
            "</StartProcess></Request>" % (desktopId, user.replace("&", "&amp;")))


def documents(rig, name):
    """The received notifications of that name, parsed, each checked by xmllint."""
    found = []
    for text in rig.received():
        lint = subprocess.run(["xmllint", "--noout", "-"], input=text.encode(),
                              capture_output=True)
        check(lint.returncode == 0, "xmllint refused %r: %s" % (text, lint.stderr))
        check(text.startswith('<?xml version="1.0" encoding="utf-8"?>\n'), "declaration: %r" % text)
        root = ElementTree.fromstring(text.encode())
        if root.tag == "Notify" and root.get("name") == name:
            found.append({child.tag: child.text for child in root})
    return found


def waitDocument(rig, name, count=1):
    return waitUntil(lambda: len(documents(rig, name)) >= count and documents(rig, name),
                     "%d %s notifications" % (count, name))


def signalArgs(display, xauth, xdmcp):
    return [("string", display), ("string", xauth), ("boolean", xdmcp)]


def shell(argv):
    return " ".join(shlex.quote(a) for a in argv)


def startService(rig, args, policy=False, xdmcpStatus=0):
    rig.utmpWriter, rig.busSignal = rig.extra[:2]
    rig.setUp()
    rig.installScripts(xdmcpStatus)
    rig.startBus(policy)
    rig.startServer()
    rig.startWarden(args)
    rig.waitLog("Start poll loop.")


def launchFor(rig, desktopId, user, kind="password"):
    """A desktop launched for an SSO request, its launcher stub started."""
    before = len(rig.stubs())
    rig.send(ssoRequest(desktopId, user, kind))
    stub = rig.waitStubs(before + 1)[-1]
    check(stub.option("-s") == str(desktopId), "launcher of %d: %r" % (desktopId, stub.argv))
    return stub


def caseRoad(rig):
    startService(rig, [])
    with open(wardenRig.MAGIC_PATH, "rb") as f:
        magic = f.read()
    for desktopId, user, display in ((5, "vlktest", ":100"), (6, "a;touch /tmp/x", ":101")):
        stub = launchFor(rig, desktopId, user)
        check(stub.argv[1:3] == ["-r", "password"], "argv %r" % stub.argv)
        check(stub.option("-d") == display, "display %r" % stub.argv)
        frames = waitUntil(lambda: stub.frames(), "the credentials down the pipe")
        sso = dict(dict(dict(frames[0][1])["Request"])["SSO"])
        check((sso["username"], sso["password"], sso["type"]) == (user, 'pa,ss"wd', "password"),
              "SSO frame %r" % sso)
        number = display[1:]
        check(wardenRig.readText("/var/velkor/vlk_desktop/vlk_desktopid." + number) ==
              "DESKTOPID=%d\n" % desktopId, "desktop-identifier file")
        check(wardenRig.readText("/var/velkor/vlk_desktop/vlk_dpisync." + number) ==
              "CLIENTDPI=144\nDPISYNC=1\n", "DPI file")

        rig.send(postLogin(desktopId, user))
        waitUntil(lambda: len(stub.frames()) == 2, "the PostLogin request down the pipe")

        # The launcher announces its display from its own process group.
        status = stub.run(shell(wardenRig.greeterSignal(
            "GreeterStarted", *signalArgs(number, XAUTH_DIR + display, "false"),
            sender=rig.busSignal)))
        check(status == 0, "dbus-send: %d" % status)
        ready = waitDocument(rig, "DesktopReady", desktopId - 4)[-1]
        token = hashlib.sha256(str(desktopId).encode() + magic).hexdigest()[:40]
        check(ready == {"DesktopId": str(desktopId), "XDisplay": display,
                        "XAuthority": XAUTH_DIR + display, "Token": token},
              "DesktopReady %r" % ready)
        check(token not in rig.log(), "the token was logged")

        stub.exit(0)
        destroyed = waitDocument(rig, "DesktopDestroyed", desktopId - 4)[-1]
        check(destroyed == {"DesktopId": str(desktopId)}, "DesktopDestroyed %r" % destroyed)
        runs = waitUntil(lambda: len(rig.scriptRuns("PostLogout")) == desktopId - 4 and
                         rig.scriptRuns("PostLogout"), "PostLogout.sh")
        check(["-d", display, "-u", user] in runs, "PostLogout.sh got %r" % runs)
        check(not os.path.exists("/var/velkor/vlk_desktop/vlk_desktopid." + number),
              "the desktop-identifier file stayed")
    check(not os.path.exists("/tmp/x"), "a shell read the user name")
    check(rig.scriptRuns("XdmcpIsReady") == [], "the display manager was checked with the greeter")
    check(not rig.report("data") or "Response" not in "".join(rig.received()), "a failure")


def caseSquattedDisplays(rig):
    """Another user holds :100's abstract X socket name and :101's lock file (naming its own
    live process): the desktop is placed on :102, the next one on :103."""
    startService(rig, [])
    nobody = pwd.getpwnam("nobody")
    squatter = subprocess.Popen(
        ["/usr/bin/python3", "-c",
         "import os, socket, sys\n"
         "s = socket.socket(socket.AF_UNIX)\n"
         "s.bind('\\0/tmp/.X11-unix/X100')\n"
         "open('/tmp/.X101-lock', 'w').write('%10d\\n' % os.getpid())\n"
         "print('held', flush=True)\n"
         "sys.stdin.read()\n"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, user=nobody.pw_uid, group=nobody.pw_gid)
    try:
        check(squatter.stdout.readline() == b"held\n", "the squatter holds nothing")
        stub = launchFor(rig, 5, "vlktest")
        check(stub.option("-d") == ":102", "display %r" % stub.argv)
        for number in (100, 101):
            rig.waitLog("Display number %d is held by another process: passed over." % number)
        # The numbers passed over stay in the table, behind the free ones.
        stub.exit(0)
        waitDocument(rig, "DesktopDestroyed")
        stub = launchFor(rig, 6, "vlktest")
        check(stub.option("-d") == ":103", "display %r" % stub.argv)
    finally:
        squatter.stdin.close()
        squatter.wait()


def caseForgedSignals(rig):
    startService(rig, [])
    stub = launchFor(rig, 5, "vlktest", "smartcard")
    own = XAUTH_DIR + ":100"
    asUser = ["runuser", "-u", "vlktest", "--"]
    started = signalArgs("100", own, "true")
    byUser = "(uid %d) dropped: only root may send it" % wardenRig.accountUid("vlktest")
    forged = [
        (asUser + wardenRig.greeterSignal("GreeterStarted", *started, sender=rig.busSignal),
         byUser),
        (asUser + wardenRig.greeterSignal("GreeterFailed", ("string", "100"),
                                          sender=rig.busSignal),
         byUser),
        # dbus-send leaves the bus before it can be asked who sent the signal.
        (asUser + wardenRig.greeterSignal("GreeterFailed", ("string", "100")),
         "dropped: only root may send it"),
        (wardenRig.greeterSignal("GreeterStarted", *started, sender=rig.busSignal),
         "not from its launcher"),
    ]
    for command, reason in forged:
        before = rig.log().count(reason)
        subprocess.run(command, check=True)
        rig.waitLog(reason, before + 1)
    # From the launcher's group, but naming another X authority file.
    check(stub.run(shell(wardenRig.greeterSignal(
        "GreeterStarted", *signalArgs("100", "/tmp/other", "true"), sender=rig.busSignal))) == 0,
          "busSignal")
    rig.waitLog("not from its launcher", 2)
    time.sleep(0.3)
    check(documents(rig, "DesktopReady") == [], "a forged signal made the desktop ready")
    check(wardenRig.alive(stub.pid), "a forged signal ended the desktop")

    # Root's "GreeterFailed" stops the desktop; its exit destroys it.
    subprocess.run(wardenRig.greeterSignal("GreeterFailed", ("string", "100"),
                                           sender=rig.busSignal), check=True)
    waitDocument(rig, "DesktopDestroyed")
    waitUntil(lambda: not wardenRig.alive(stub.pid), "the launcher to end")


def caseBusPolicy(rig):
    startService(rig, [], policy=True)
    probe = wardenRig.greeterSignal("GreeterFailed", ("string", "999"), sender=rig.busSignal)
    seen = "member=GreeterFailed"
    subprocess.run(["runuser", "-u", "vlktest", "--"] + probe)
    time.sleep(0.5)
    check(seen not in rig.log(), "the bus delivered another user's signal")
    subprocess.run(probe, check=True)
    rig.waitLog(seen)


def caseConsoleLogin(rig):
    rig.utmpWriter, rig.busSignal = rig.extra[:2]
    startServiceArgs = ["-e"]
    rig.setUp()
    rig.installScripts()
    open("/run/utmp", "w").close()
    rig.startBus()
    rig.startServer()
    rig.startWarden(startServiceArgs)
    rig.waitLog("Start login monitor.")

    def session(user, environment):
        """A live process of user with that environment: what a record may name."""
        def become():
            if user != "root":
                os.setgid(pwd.getpwnam(user).pw_gid)
                os.setuid(pwd.getpwnam(user).pw_uid)
        p = subprocess.Popen([rig.idleBinary], env=environment, preexec_fn=become,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        rig.sessions = getattr(rig, "sessions", []) + [p]
        return p.pid

    def write(kind, line, user, host, pid=None):
        pid = session("root", {"DISPLAY": host}) if pid is None else pid
        subprocess.run([rig.utmpWriter, kind, str(pid), line, line[-2:], user, host], check=True)
    for line, user, host in (("tty1", "vlktest", ":abc"), ("tty2", "vlktest", ":99999999999"),
                             ("tty3", "vlktest", ":10.127.0.0.1"), ("tty4", "nosuch", ":4"),
                             ("tty5", "", ":5"), ("tty6", "vlktest", "remote:6")):
        write("USER_PROCESS", line, user, host)
    # What any user can write through the utmp helper: a record of a process of their own, or of
    # a process of root's that has nothing to do with the display.
    forged = session("vlktest", {"DISPLAY": ":0"})
    write("USER_PROCESS", "pts/8", "vlktest", ":0", pid=forged)
    write("USER_PROCESS", "pts/9", "vlktest", ":0", pid=session("root", {"DISPLAY": ":1"}))
    write("USER_PROCESS", "pts/7", "vlktest", ":0", pid=1)
    rig.waitLog("process %d is no session of root's on that display." % forged)
    rig.waitLog("process 1 is no session of root's on that display.")
    # The same through the set-group-id utmp helper, as the user: a record of the user's own
    # process (with DISPLAY=:0) on a pseudo-terminal of theirs.
    helpers = glob.glob("/usr/lib/*/utempter/utempter")
    check(helpers, "no utmp helper (libutempter0)")
    os.chown("/run/utmp", 0, grp.getgrnam("utmp").gr_gid)
    os.chmod("/run/utmp", 0o664)
    vlktest = pwd.getpwnam("vlktest")
    helper = subprocess.Popen(
        ["/usr/bin/python3", "-c",
         "import os, subprocess, sys\n"
         "master, _ = os.openpty()\n"
         "print(subprocess.run([sys.argv[1], 'add', ':0'], stdin=master,"
         " timeout=20).returncode, flush=True)\n"
         "sys.stdin.read()\n", helpers[0]],
        env={"DISPLAY": ":0"}, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        user=vlktest.pw_uid, group=vlktest.pw_gid, extra_groups=[])
    try:
        check(helper.stdout.readline() == b"0\n", "the utmp helper wrote nothing")
        rig.waitLog("Login record of vlktest on :0 ignored: process %d is no session of root's"
                    % helper.pid)
    finally:
        helper.stdin.close()
        helper.wait()
    check("Add console desktop" not in rig.log(), "a forged record was believed")
    genuine = session("root", {"DISPLAY": ":0"})
    write("USER_PROCESS", "tty7", "vlktest", ":0", pid=genuine)
    dump = subprocess.run(["utmpdump", "/run/utmp"], capture_output=True, text=True).stdout
    fields = [[f.strip() for f in line.split("] [")] for line in dump.splitlines()]
    check(["[7", "%05d" % genuine, "y7", "vlktest", "tty7", ":0"] in [f[:6] for f in fields] and
          len(fields) == 11, "utmpdump: %s" % dump)
    rig.waitLog("Add console desktop: :0.")
    check(rig.log().count("Add console desktop") == 1, "other records were taken")
    rig.waitLog("Console login: type: 7, pid: %d, line: tty7, id: y7, user: vlktest, host: :0."
                % genuine)

    rig.send(ssoRequest(5, "vlktest", "smartcard", dpi=False))
    ready = waitDocument(rig, "DesktopReady")[0]
    check((ready["DesktopId"], ready["XDisplay"], ready["IsConsole"], ready["UserName"]) ==
          ("5", ":0", "true", "vlktest") and ready.get("UserDomain"), "DesktopReady %r" % ready)
    check(wardenRig.readText("/var/velkor/vlk_desktop/vlk_desktopid.0") == "DESKTOPID=5\n",
          "desktop-identifier file")
    check(rig.stubs() == [], "a launcher started for the console")

    write("DEAD_PROCESS", "tty7", "", "", pid=genuine)
    rig.waitLog("Console tty7 logout.")
    rig.waitLog("Destroy console desktop, id: 5")
    check(waitDocument(rig, "DesktopDestroyed")[0] == {"DesktopId": "5"}, "DesktopDestroyed")
    time.sleep(0.3)
    check(rig.scriptRuns("PostLogout") == [], "a console logout ran PostLogout.sh")
    for p in rig.sessions:
        p.kill()
        p.wait()


def caseDisplayManagerReset(rig):
    startService(rig, ["-g", "-s", "-m", "2:4"], xdmcpStatus=1)
    spares = rig.waitStubs(2)
    for stub in spares:
        check(stub.argv[1:4] == ["-m", "-g", "-c"], "spare argv %r" % stub.argv)
    rig.send(ssoRequest(5, "vlktest", "password", requestId=21))
    rig.send(ssoRequest(6, "vlktest", "password", requestId=22))
    ready = waitDocument(rig, "DesktopReady", 2)
    check(sorted(r["DesktopId"] for r in ready) == ["5", "6"] and
          all(r.get("IsXdmcp") == "true" for r in ready), "DesktopReady %r" % ready)
    check(rig.log().count("A prelaunched desktop found.") == 2, "spares not taken")
    for stub in spares:
        stub.exit(0)
    waitUntil(lambda: len(rig.scriptRuns("PostLogout")) == 2, "two PostLogout.sh runs")
    rig.waitLog("SeatWarden exit since restart desktop manager.")
    rig.waitLog("SeatWarden already restarted display manager.")
    check(len(rig.scriptRuns("ResetDisplayManager")) == 1, "the display manager was reset %d times"
          % len(rig.scriptRuns("ResetDisplayManager")))
    check(len(rig.scriptRuns("XdmcpIsReady")) == 2, "readiness checks")
    waitUntil(lambda: rig.report("eof"), "the IPC link to end")
    check(rig.warden.poll() is None, "the service ended with the link")


CASES = {
    "Road": caseRoad,
    "SquattedDisplays": caseSquattedDisplays,
    "ForgedSignals": caseForgedSignals,
    "BusPolicy": caseBusPolicy,
    "ConsoleLogin": caseConsoleLogin,
    "DisplayManagerReset": caseDisplayManagerReset,
}

if __name__ == "__main__":
    sys.exit(wardenRig.main(CASES))
