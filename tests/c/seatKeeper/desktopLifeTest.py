#!/usr/bin/python3
"""The life of one desktop with the real desktop manager (seatWarden) and the real session
launcher, as root in the desktop manager's private machine (wardenRig): the agent's single
sign-on request (IPC test server), the launcher's PAM login on pam_unix, Xorg on the vlkmem
driver, "DesktopReady", the user's session (the wrapper stand-in of launcherRig), the agent's
"DestroyDesktop", the login records, "DesktopDestroyed" and PostLogout.sh. The case
SquattedRange runs the same life while another user holds the abstract X socket name of every
display number of the range, SquattedLocks while another user's X lock files name a live process
of theirs for every number of the range: the desktop lives on the first number above it.

    desktopLifeTest.py [--case Life|SquattedRange|SquattedLocks] <seatWarden> <seatKeeper>
                       <Xorg module dir> [<sanitizer runtime>...]
"""

import hashlib
import os
import pwd
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "seatWarden"))
sys.path.insert(0, HERE)
import launcherRig  # noqa: E402
import privateSystem  # noqa: E402
import wardenRig  # noqa: E402
from wardenRig import check, waitUntil  # noqa: E402

LAUNCHER_LOG = "/run/seatKeeper.log"
PASSWORD = "Life-pw1"
XAUTH_DIR = "/var/velkor/orbagent/xauth/.xauth"
RANGE = range(100, 160)


def request(name, body, requestId):
    return '<Request name="%s" id="%d"><%s>%s</%s></Request>' % (name, requestId, name, body,
                                                                name)


def notifications(rig, name):
    found = []
    for text in rig.received():
        root = ElementTree.fromstring(text.encode())
        if root.tag == "Notify" and root.get("name") == name:
            found.append({child.tag: child.text for child in root})
    return found


def wtmpRecords():
    dump = subprocess.run(["utmpdump", "/var/log/wtmp"], capture_output=True, text=True).stdout
    return [line[:3] for line in dump.splitlines() if "vlktest" in line or line.startswith("[8]")]


def squatAsNobody(holdEach):
    """A process of "nobody" that runs holdEach (Python text with n) for every number of RANGE
    and keeps what it holds until its standard input ends."""
    nobody = pwd.getpwnam("nobody")
    squatter = subprocess.Popen(
        ["/usr/bin/python3", "-c",
         "import os, socket, sys\n"
         "held = []\n"
         "for n in range(%d, %d):\n"
         "    %s\n"
         "print('held', flush=True)\n"
         "sys.stdin.read()\n" % (RANGE.start, RANGE.stop, holdEach)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, user=nobody.pw_uid, group=nobody.pw_gid)
    if squatter.stdout.readline() != b"held\n":
        squatter.kill()
        squatter.wait()
        raise wardenRig.RigError("the squatter holds nothing")
    return squatter


def squatRange():
    """Another user's process bound to the abstract X socket name of every number of RANGE."""
    return squatAsNobody("s = socket.socket(socket.AF_UNIX); s.bind('\\0/tmp/.X11-unix/X%d' % n); "
                         "held.append(s)")


def helperPids(name):
    """Processes whose command line starts with argv[0] name."""
    return [int(pid) for pid in os.listdir("/proc")
            if pid.isdigit() and launcherRig.cmdline(int(pid)).startswith(name + "\0")]


def startProcess(name, params, envs, connectionId):
    return request("StartProcess", "<DesktopId>5</DesktopId><ProcessName>%s</ProcessName>"
                   "<ProcessPath>/bin/sleep</ProcessPath><ProcessParams>%s</ProcessParams>"
                   "<DesktopEnvs>%s</DesktopEnvs><Monitor>false</Monitor><ConnectionId>%d"
                   "</ConnectionId>" % (name, params, envs, connectionId), 20 + connectionId)


def checkMarkupInRequests(rig):
    """Comments and attributes inside a helper's arguments and variables: the helper the
    launcher starts as root gets exactly the elements' texts, less the loader's and the shell's
    variables; a request whose elements are no plain texts starts nothing."""
    rig.send(startProcess("marked", "<!--LD_PRELOAD=/tmp/x.so--><a>300</a><!-- -->",
                          "<!--LD_PRELOAD=/tmp/x.so--><FOO>bar</FOO><LD_PRELOAD>/tmp/x.so"
                          "</LD_PRELOAD><BASH_ENV>/tmp/x.sh</BASH_ENV>", 4))
    for n, (params, envs) in enumerate((('<a id="1">300</a>', "<FOO>bar</FOO>"),
                                        ("<a>300</a>", '<FOO LD_PRELOAD="/tmp/x.so">bar</FOO>'),
                                        ("<a><b>300</b></a>", "<FOO>bar</FOO>"))):
        rig.send(startProcess("refused%d" % n, params, envs, 5 + n))
    rig.send(startProcess("after", "<a>300</a>", "", 9))
    waitUntil(lambda: "Start process after" in wardenRig.readText(LAUNCHER_LOG),
              "the launcher to start the last helper")
    check("Start process refused" not in wardenRig.readText(LAUNCHER_LOG),
          "a request with markup started a helper")
    sleep = os.path.realpath("/bin/sleep")

    def started():
        pids = helperPids("marked")
        return pids and os.path.realpath("/proc/%d/exe" % pids[0]) == sleep and pids[0]
    pid = waitUntil(started, "the helper's program")
    check(launcherRig.cmdline(pid) == "marked\0" + "300\0", "argv %r" % launcherRig.cmdline(pid))
    with open("/proc/%d/environ" % pid) as f:
        env = [e for e in f.read().split("\0") if e]
    check("FOO=bar" in env, "environment %r" % env)
    check(not [e for e in env if "LD_PRELOAD" in e or "BASH_ENV" in e or "<" in e],
          "environment %r" % env)
    check(not [p for n in range(3) for p in helperPids("refused%d" % n)], "a refused helper ran")


def squatLocks():
    """Another user's X lock files, naming a live process of theirs, for every number of
    RANGE."""
    return squatAsNobody("open('/tmp/.X%d-lock' % n, 'w').write('%10d\\n' % os.getpid())")


def caseLife(rig, moduleDir, preload, display=":100"):
    rig.setUp({"SeatKeeper.log.filename": LAUNCHER_LOG})
    launcherRig.writePamServices(launcherRig.PAM_UNIX)
    launcherRig.setPassword("vlktest", PASSWORD)
    work = "/run/life"
    os.makedirs(work)
    launcherRig.writeXStartScript(wardenRig.START_X_SCRIPT, moduleDir, preload, work)
    launcherRig.installSession({"life": "[Desktop Entry]\nName=Life\nExec=life-session\n"})
    rig.installScripts()
    rig.startBus(policy=True)
    rig.startServer()
    rig.startWarden([])
    rig.waitLog("Start poll loop.")
    with open(wardenRig.MAGIC_PATH, "rb") as f:
        magic = f.read()

    rig.send(request("SSO", "<DesktopId>5</DesktopId><username>vlktest</username><password>%s"
                     "</password><type>password</type>" % PASSWORD, 11))
    ready = waitUntil(lambda: notifications(rig, "DesktopReady"), "DesktopReady", 60)[0]
    check(ready == {"DesktopId": "5", "XDisplay": display, "XAuthority": XAUTH_DIR + display,
                    "Token": hashlib.sha256(b"5" + magic).hexdigest()[:40]},
          "DesktopReady %r" % ready)
    session = launcherRig.readSessionReport(60)
    user = pwd.getpwnam("vlktest")
    check((session["uid"], session["args"], session["xdpyinfo"]) ==
          (user.pw_uid, ["life-session"], 0), "session %r" % session)
    check(session["env"].get("GDMSESSION") == "life", "session env %r" % session["env"])
    check(wtmpRecords() == ["[7]"], "login records %r" % wtmpRecords())
    launcherLog = wardenRig.readText(LAUNCHER_LOG)
    check("vlktest logged in.\n" in launcherLog and PASSWORD not in launcherLog,
          "launcher log:\n" + launcherLog[-3000:])
    # The agent's post-login helper names the desktop's user to the desktop manager.
    rig.send(request("StartProcess", "<DesktopId>5</DesktopId><ProcessName>PostLogin"
                     "</ProcessName><ProcessPath>/usr/bin/true</ProcessPath><DesktopEnvs><USER>"
                     "vlktest</USER></DesktopEnvs><Monitor>false</Monitor><ConnectionId>3"
                     "</ConnectionId>", 12))
    waitUntil(lambda: "Start process PostLogin" in wardenRig.readText(LAUNCHER_LOG),
              "the launcher to start PostLogin")
    checkMarkupInRequests(rig)

    rig.send(request("DestroyDesktop", "<DesktopId>5</DesktopId>", 13))
    destroyed = waitUntil(lambda: notifications(rig, "DesktopDestroyed"), "DesktopDestroyed",
                          60)[0]
    check(destroyed == {"DesktopId": "5"}, "DesktopDestroyed %r" % destroyed)
    runs = waitUntil(lambda: rig.scriptRuns("PostLogout"), "PostLogout.sh")
    check(runs == [["-d", display, "-u", "vlktest"]], "PostLogout.sh got %r" % runs)
    check(wtmpRecords() == ["[7]", "[8]"], "login records %r" % wtmpRecords())
    waitUntil(lambda: not launcherRig.pidsNamed("seatKeeper") and
              not launcherRig.pidsNamed("Xorg"), "the launcher and its X server to end")
    check("Desktop exit.\n" in wardenRig.readText(LAUNCHER_LOG), "the launcher's end")
    check(PASSWORD not in rig.log(), "the password was logged")


def main():
    argv = privateSystem.enter(sys.argv, wardenRig.SYSTEM_DIRS)
    case = "Life"
    if argv[1] == "--case":
        case = argv[2]
        argv = argv[:1] + argv[3:]
    if case not in ("Life", "SquattedRange", "SquattedLocks"):
        print("unknown case %r" % case)
        return 2
    wardenBinary, launcherBinary, moduleDir = argv[1:4]
    rig = wardenRig.Rig(wardenBinary, launcherBinary)
    squatter = None
    try:
        if case == "Life":
            caseLife(rig, os.path.abspath(moduleDir), argv[4:])
        else:
            squatter = squatRange() if case == "SquattedRange" else squatLocks()
            caseLife(rig, os.path.abspath(moduleDir), argv[4:], ":%d" % RANGE.stop)
    except wardenRig.RigError as e:
        print("FAIL: %s" % e, flush=True)
        print("---- seatWarden log\n%s\n---- seatKeeper log\n%s" % (
            rig.log()[-5000:], wardenRig.readText(LAUNCHER_LOG)[-6000:]))
        return 1
    finally:
        if squatter is not None:
            squatter.stdin.close()
            try:
                squatter.wait(10)
            except subprocess.TimeoutExpired:
                squatter.kill()
                squatter.wait()
        rig.close()
    print("PASS", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
