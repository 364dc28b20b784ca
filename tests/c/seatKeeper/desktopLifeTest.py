#!/usr/bin/python3
"""The life of one desktop with the real desktop manager (seatWarden) and the real session
launcher, as root in the desktop manager's private machine (wardenRig): the agent's single
sign-on request (IPC test server), the launcher's PAM login on pam_unix, Xorg on the vlkmem
driver, "DesktopReady", the user's session (the wrapper stand-in of launcherRig), the agent's
"DestroyDesktop", the login records, "DesktopDestroyed" and PostLogout.sh.

    desktopLifeTest.py <seatWarden> <seatKeeper> <Xorg module dir> [<sanitizer runtime>...]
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
XAUTH = "/var/velkor/orbagent/xauth/.xauth:100"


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


def caseLife(rig, moduleDir, preload):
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
    check(ready == {"DesktopId": "5", "XDisplay": ":100", "XAuthority": XAUTH,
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

    rig.send(request("DestroyDesktop", "<DesktopId>5</DesktopId>", 13))
    destroyed = waitUntil(lambda: notifications(rig, "DesktopDestroyed"), "DesktopDestroyed",
                          60)[0]
    check(destroyed == {"DesktopId": "5"}, "DesktopDestroyed %r" % destroyed)
    runs = waitUntil(lambda: rig.scriptRuns("PostLogout"), "PostLogout.sh")
    check(runs == [["-d", ":100", "-u", "vlktest"]], "PostLogout.sh got %r" % runs)
    check(wtmpRecords() == ["[7]", "[8]"], "login records %r" % wtmpRecords())
    waitUntil(lambda: not launcherRig.pidsNamed("seatKeeper") and
              not launcherRig.pidsNamed("Xorg"), "the launcher and its X server to end")
    check("Desktop exit.\n" in wardenRig.readText(LAUNCHER_LOG), "the launcher's end")
    check(PASSWORD not in rig.log(), "the password was logged")


def main():
    argv = privateSystem.enter(sys.argv, wardenRig.SYSTEM_DIRS)
    wardenBinary, launcherBinary, moduleDir = argv[1:4]
    rig = wardenRig.Rig(wardenBinary, launcherBinary)
    try:
        caseLife(rig, os.path.abspath(moduleDir), argv[4:])
    except wardenRig.RigError as e:
        print("FAIL: %s" % e, flush=True)
        print("---- seatWarden log\n%s\n---- seatKeeper log\n%s" % (
            rig.log()[-5000:], wardenRig.readText(LAUNCHER_LOG)[-6000:]))
        return 1
    finally:
        rig.close()
    print("PASS", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
