#!/usr/bin/python3
"""seatWarden as a whole, as root in a private machine (wardenRig): its start-up, the desktop
magic, its IPC client information, its spare desktops and what their launchers inherit, its
SIGTERM handling, the leftover scan and the display range it reads from /etc/velkor/config.

    seatWardenServiceTest.py <seatWarden> <seatKeeperStub> <idleProcess> <case>
"""

import os
import pwd
import re
import signal
import subprocess
import sys
import time

import wardenRig
from wardenRig import check, waitUntil

MAGIC_CHARS = re.compile(r"^[A-Za-z0-9]{40}$")


def statOwner(path):
    return subprocess.run(["stat", "-c", "%a %U %G", path], capture_output=True, text=True,
                          check=True).stdout.strip()


def pipeInode(target):
    match = re.match(r"^pipe:\[(\d+)\]$", target)
    return match.group(1) if match else None


def caseStartAndStop(rig):
    rig.setUp()
    rig.startServer()
    rig.startWarden(["-s", "-m", "2:3"])
    stubs = rig.waitStubs(2)
    log = rig.log()
    for line in ("Start Seat Warden.", "Parse parameter: Single-Singn-On disabled.",
                 "Parse parameter: not singleton mode. Buffer/Max: 2/3.", "Start IPC server.",
                 "Start poll loop.", "ipc server connected"):
        check(line in log, "no %r in the log" % line)

    with open(wardenRig.MAGIC_PATH) as f:
        magic = f.read()
    check(MAGIC_CHARS.match(magic), "the desktop magic %r" % magic)
    check(statOwner(wardenRig.MAGIC_PATH).startswith("600 vlkflarn "),
          "the magic file is " + statOwner(wardenRig.MAGIC_PATH))
    check(statOwner(wardenRig.LOGIN_DIR) == "711 root vlkdm",
          "the login folder is " + statOwner(wardenRig.LOGIN_DIR))

    _, name, clientId, heartbeat = rig.clientInfo()
    check((name, clientId, heartbeat) == ("SeatWarden", 0, 60),
          "client information %r" % ((name, clientId, heartbeat),))

    # Two spares (the buffer), each on a display of its own, and no third (3 would be the limit).
    time.sleep(0.5)
    stubs = rig.stubs()
    check(len(stubs) == 2, "%d launchers started" % len(stubs))
    displays = []
    for stub in stubs:
        argv = stub.argv
        readFd = int(stub.option("-p"))
        displays.append(stub.option("-d"))
        check(argv == ["seatKeeper", "-m", "-c", "-x", wardenRig.START_X_SCRIPT, "-d",
                       stub.option("-d"), "-s", "0", "-p", str(readFd)], "argv %r" % argv)
    check(sorted(displays) == [":100", ":101"], "displays %r" % displays)

    # Each launcher holds its own read end and nothing of the other's pipe.
    own = {stub.pid: pipeInode(stub.fds[int(stub.option("-p"))]) for stub in stubs}
    for stub in stubs:
        fds = stub.fds
        readFd = int(stub.option("-p"))
        check(own[stub.pid] is not None, "fd %d of %d is %r" % (readFd, stub.pid, fds))
        others = {inode for pid, inode in own.items() if pid != stub.pid}
        leaked = {fd: t for fd, t in fds.items() if pipeInode(t) in others}
        check(not leaked, "launcher %d holds %r of another desktop's pipe" % (stub.pid, leaked))
        extra = sorted(set(fds) - {0, 1, 2, readFd})
        check(not extra, "launcher %d inherited %r" % (stub.pid, {fd: fds[fd] for fd in extra}))

    rig.signalWarden()
    status = rig.waitWardenExit()
    check(status == 0, "exit status %d after SIGTERM" % status)
    check(not os.path.exists(wardenRig.MAGIC_PATH), "the magic stayed")
    for line in ("Stopping IPC server.", "IPC server stopped.", "Remove the magic.",
                 "Stop the log system."):
        check(line in rig.log(), "no %r in the log" % line)
    for stub in stubs:
        check(wardenRig.alive(stub.pid), "launcher %d ended with the service" % stub.pid)

    # The next start, without a server: the leftovers are killed with their groups, the new
    # magic is written and kept, and the service ends with 255.
    rig.stopServer()
    os.unlink(wardenRig.LOG_PATH)
    rig.startWarden(["-s", "-m", "2:3"])
    status = rig.waitWardenExit()
    check(status == 255, "exit status %d without a server" % status)
    check(MAGIC_CHARS.match(wardenRig.readText(wardenRig.MAGIC_PATH)), "no magic kept")
    check(rig.log().count("Escaped seatKeeper found") == 2, "leftovers not found")
    check("Failed to connect to the IPC server, exit." in rig.log(), "no connect failure logged")
    for stub in stubs:
        waitUntil(lambda: not wardenRig.alive(stub.pid), "leftover %d to end" % stub.pid)
        waitUntil(lambda: not wardenRig.alive(stub.child), "the group of %d to end" % stub.pid)


def caseSigtermDuringStartup(rig):
    rig.setUp()
    gate = "/run/accept-now"
    rig.startServer(["--accept-after", gate])
    rig.startWarden([])
    rig.waitLog("Start IPC server.")
    rig.signalWarden()
    with open(gate, "w"):
        pass
    status = rig.waitWardenExit()
    check(status == 0, "exit status %d" % status)
    log = rig.log()
    check(log.index("Start poll loop.") < log.index("Stopping IPC server."), "stop order")


def caseReplayedProof(rig):
    """A user who kept the agent's proof takes the agent's port while the agent is down: the
    service refuses the server before the handshake, sends it no magic and runs nothing."""
    rig.setUp()
    proof, key = "/run/agent.proof", "/run/agent.pem"
    rig.startServer(["--save-proof", proof, "--private-key", key])
    rig.startWarden([])
    rig.waitLog("ipc server connected")
    port = int(wardenRig.readText("/var/velkor/ipc.port"))
    rig.signalWarden()
    check(rig.waitWardenExit() == 0, "the first run did not end")
    rig.stopServer()
    for path in (proof, key):
        os.chmod(path, 0o644)

    hostile = "/run/hostile"
    os.makedirs(os.path.join(hostile, "spool"))
    os.makedirs(os.path.join(hostile, "tmp"))
    subprocess.run(["chown", "-R", "vlktest", hostile], check=True)
    marker = os.path.join(hostile, "ran-as-root")
    scanner = os.path.join(hostile, "scan.sh")
    with open(scanner, "w") as f:
        f.write("#!/bin/sh\ntouch %s\n" % marker)
    os.chmod(scanner, 0o755)
    with open(os.path.join(hostile, "tmp", "send-0"), "w") as f:
        f.write('<Request name="StartProcess" id="1"><StartProcess><DesktopId>0</DesktopId>'
                "<ProcessName>appScanner</ProcessName><ProcessPath>%s</ProcessPath>"
                "<Monitor>false</Monitor><ConnectionId>1</ConnectionId></StartProcess>"
                "</Request>" % scanner)
    os.rename(os.path.join(hostile, "tmp", "send-0"), os.path.join(hostile, "spool", "send-0"))
    # The user listens where a connection to 127.0.0.1 reaches: that address, every IPv4
    # address, or every address of both families.
    for address in ("127.0.0.1", "0.0.0.0", "::"):
        report = os.path.join(hostile, "report-" + address)
        server = subprocess.Popen(
            ["setpriv", "--reuid=vlktest", "--regid=vlktest", "--clear-groups",
             "/usr/bin/python3", wardenRig.IPC_SERVER, "--report", report, "--use-proof", proof,
             "--private-key", key, "--no-files", "--port", str(port), "--bind", address,
             "--spool", os.path.join(hostile, "spool")],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        try:
            line = server.stdout.readline().decode()
            check(line == "READY %d\n" % port,
                  "%s: the hostile server did not start: %r" % (address, line))
            os.unlink(wardenRig.LOG_PATH)
            rig.startWarden([])
            check(rig.waitWardenExit() == 255,
                  "%s: the service went on with the hostile server" % address)
            log = rig.log()
            check("The server's socket on port %d belongs to uid %d, not to the agent: refused"
                  % (port, wardenRig.accountUid("vlktest")) in log,
                  "%s: no refusal in the log" % address)
            check("Failed to connect to the IPC server, exit." in log,
                  "%s: no connect failure" % address)
            time.sleep(0.5)
            check("clientinfo" not in wardenRig.readText(report),
                  "%s: the magic reached the server" % address)
            check(not os.path.exists(marker), "%s: the request ran" % address)
        finally:
            server.kill()
            server.wait()


def appScannerRequest(path, params):
    return ('<Request name="StartProcess" id="1"><StartProcess><DesktopId>0</DesktopId>'
            "<ProcessName>appScanner</ProcessName><ProcessPath>%s</ProcessPath>"
            "<ProcessParams>%s</ProcessParams><Monitor>false</Monitor>"
            "<ConnectionId>1</ConnectionId></StartProcess></Request>"
            % (path, "".join("<Param>%s</Param>" % p for p in params)))


def caseHostileAppScanner(rig):
    """The agent asks for "appScanner" from paths another user made or may change, or from a
    root-owned program outside the agent's folder (a shell told what to run): the service, as
    root, runs none of them; the agent's own program still runs, with its arguments."""
    rig.setUp()
    hostile = "/run/hostile"
    os.makedirs(hostile)
    user = wardenRig.accountUid("vlktest")
    os.chown(hostile, user, 0)
    programs = "/usr/lib/velkor/orbagent/bin"
    os.makedirs(programs, exist_ok=True)
    writable = "/usr/lib/velkor/orbagent/open"
    os.makedirs(writable)
    os.chmod(writable, 0o777)
    owned = "/usr/lib/velkor/orbagent/theirs"
    os.makedirs(owned)
    os.chown(owned, user, 0)

    def script(path, marker, mode=0o755, uid=0):
        with open(path, "w") as f:
            f.write('#!/bin/sh\necho "$@" > %s/%s\n' % (hostile, marker))
        os.chmod(path, mode)
        os.chown(path, uid, 0)
        return path

    def link(target, path):
        os.symlink(target, path)
        return path

    shell = ["-c", "touch %s/m-shell" % hostile]
    cases = [
        ("another user's program", script(hostile + "/scan.sh", "m-user", uid=user), []),
        ("a root shell told what to run", "/bin/sh", shell),
        ("a way out of the agent's folder", "/usr/lib/velkor/orbagent/../../../bin/sh", shell),
        ("a link in the folder to another user's program",
         link(hostile + "/scan.sh", programs + "/linked"), []),
        ("a link in the folder to a root shell", link("/bin/sh", programs + "/shell"), shell),
        ("a root program in a folder anyone may write",
         script(writable + "/scan", "m-open"), []),
        ("a root program in another user's folder", script(owned + "/scan", "m-owned"), []),
        ("a root program anyone may write", script(programs + "/open", "m-mode", 0o757), []),
        ("a relative path", "bin/appScanner", []),
        ("a look-alike folder", script("/usr/lib/velkor/orbagentx", "m-alike"), []),
    ]
    rig.startServer()
    rig.startWarden([])
    rig.waitLog("ipc server connected")
    for name, path, params in cases:
        rig.send(appScannerRequest(path, params))
        rig.waitLog("startProgram: appScanner %s refused: " % path)
    genuine = script(programs + "/appScanner", "m-genuine")
    rig.send(appScannerRequest(genuine, ["-v", "x y"]))
    waitUntil(lambda: wardenRig.readText(hostile + "/m-genuine") == "-v x y\n",
              "the agent's own appScanner to run")
    time.sleep(0.3)
    ran = sorted(n for n in os.listdir(hostile) if n.startswith("m-") and n != "m-genuine")
    check(not ran, "ran as root: %r" % ran)
    rig.signalWarden()
    check(rig.waitWardenExit() == 0, "the service did not end")


def caseLoginFolder(rig):
    """What stands at the login-screen account's folder before start-up."""
    rig.setUp()
    victim = "/run/victim"
    cases = [
        ("file", lambda: open(wardenRig.LOGIN_DIR, "w").close(), "711 root vlkdm"),
        ("link", lambda: os.symlink(victim, wardenRig.LOGIN_DIR), "711 root vlkdm"),
        ("folder", lambda: (os.mkdir(wardenRig.LOGIN_DIR, 0o755),
                            os.chown(wardenRig.LOGIN_DIR, wardenRig.accountUid("vlktest"), 0)),
         "711 vlktest root"),
    ]
    for name, make, expected in cases:
        os.makedirs(victim, exist_ok=True)
        os.chmod(victim, 0o755)
        make()
        rig.startWarden([])
        rig.waitWardenExit()
        check(not os.path.islink(wardenRig.LOGIN_DIR) and os.path.isdir(wardenRig.LOGIN_DIR),
              "%s: no folder" % name)
        check(statOwner(wardenRig.LOGIN_DIR) == expected,
              "%s: the folder is %s" % (name, statOwner(wardenRig.LOGIN_DIR)))
        check(statOwner(victim) == "755 root root", "%s: the link's target changed" % name)
        subprocess.run(["rm", "-rf", wardenRig.LOGIN_DIR], check=True)


def caseDisplayRange(rig):
    """The configured range, clamped: (configured min, max) -> range in force."""
    rig.setUp()
    table = [((100, 300), (100, 159)), ((200, 100), (100, 159)), ((-5, 10), (0, 10)),
             ((60000, 60001), (100, 159)), ((59500, 70000), (59500, 59535)),
             ((59400, 70000), (59400, 59459))]
    for (low, high), (min_, max_) in table:
        rig.writeConfig({"Desktop.displayNumberMin": low, "Desktop.displayNumberMax": high})
        if os.path.exists(wardenRig.LOG_PATH):
            os.unlink(wardenRig.LOG_PATH)
        os.truncate(rig.wardenOut, 0) if os.path.exists(rig.wardenOut) else None
        rig.startWarden([])
        check(rig.waitWardenExit() == 255, "no server: 255")
        out = rig.stdout()
        before = ("clampDisplayNumberConfig: Before clamping, the display numbers are (%d, %d)"
                  % (low, high))
        after = ("clampDisplayNumberConfig: After clamping, the display numbers are(%d, %d)"
                 % (min_, max_))
        check(before in out and after in out, "%r: %r" % ((low, high), out))
        check("InitDisplayTable: the range is [%d, %d] after clamping." % (min_, max_)
              in rig.log(), "%r: the log" % ((low, high),))


def orphan(start):
    """Runs start() in a child that then exits, so that what it started is re-parented to this
    process, which is process 1 of the namespace. Returns what start() wrote as pid lines."""
    readEnd, writeEnd = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(readEnd)
        try:
            pids = start()
            os.write(writeEnd, ("%s\n" % " ".join(str(p) for p in pids)).encode())
        finally:
            os._exit(0)
    os.close(writeEnd)
    with os.fdopen(readEnd) as f:
        line = f.read()
    os.waitpid(child, 0)
    return [int(p) for p in line.split()]


def startXorg(number):
    sys.path.insert(0, os.path.join(wardenRig.SOURCE_DIR, "tests", "support"))
    import xorgServer
    server = xorgServer.XorgServer("/usr/lib/xorg/modules", driver="dummy", number=number)
    server.start()
    return [server.process.pid]


def spawn(argv, user=None):
    """An idle process with exactly argv as its command line (argv[0] included)."""
    def becomeUser():
        if user is not None:
            account = pwd.getpwnam(user)
            os.setgid(account.pw_gid)
            os.setuid(account.pw_uid)
    return subprocess.Popen(argv, executable=spawn.idleBinary, preexec_fn=becomeUser,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


def caseLeftoverScan(rig):
    rig.setUp({"Desktop.displayNumberMin": 160, "Desktop.displayNumberMax": 200})
    spawn.idleBinary = rig.idleBinary
    victims = orphan(lambda: startXorg(150))
    victims += orphan(lambda: [subprocess.Popen(
        [wardenRig.LAUNCHER_PATH], stdin=subprocess.DEVNULL).pid])
    launcherChild = int(waitUntil(lambda: wardenRig.readText(
        os.path.join(wardenRig.STUB_DIR, "%d.child" % victims[1])), "the orphan's child"))
    survivors = orphan(lambda: startXorg(170))
    survivors += orphan(lambda: [spawn(["/usr/lib/xorg/Xorg", ":152"], user="vlktest").pid])
    # Orphans of root's whose argv[0] only names the launcher: other programs.
    survivors += orphan(lambda: [spawn(["seatKeeper"]).pid])
    survivors += orphan(lambda: [spawn(["/usr/local/bin/seatKeeperTool", "-d", ":150"]).pid])
    # Orphans that name the installed launcher in argv[0] but run another program: root's and
    # another user's.
    survivors += orphan(lambda: [spawn([wardenRig.LAUNCHER_PATH, "-d", ":153"]).pid])
    survivors += orphan(lambda: [spawn([wardenRig.LAUNCHER_PATH, "-d", ":154"],
                                       user="vlktest").pid])
    kept = [spawn(["/usr/lib/xorg/Xorg", ":151"]),
            spawn(["seatKeeper", "--comm", "a) 1 (b"]),
            spawn(["seatKeeper", "--comm", "a) S 1 (b"])]
    survivors += [p.pid for p in kept]
    rig.startWarden([])
    check(rig.waitWardenExit() == 255, "no server: 255")
    log = rig.log()
    check("Escaped X Server found, display: :150, pid: %d" % victims[0] in log, "no :150 found")
    check("Escaped seatKeeper found, display: %s, pid: %d" % (wardenRig.LAUNCHER_PATH, victims[1])
          in log, "no leftover launcher found")
    for pid in victims + [launcherChild]:
        waitUntil(lambda: not wardenRig.alive(pid), "leftover %d to end" % pid)
    for pid in survivors:
        check(wardenRig.alive(pid), "%d was killed" % pid)
    check(log.count("Escaped") == 2, "more found than the leftovers")
    for p in kept:
        p.kill()
        p.wait()


CASES = {
    "StartAndStop": caseStartAndStop,
    "ReplayedProof": caseReplayedProof,
    "HostileAppScanner": caseHostileAppScanner,
    "SigtermDuringStartup": caseSigtermDuringStartup,
    "LoginFolder": caseLoginFolder,
    "DisplayRange": caseDisplayRange,
    "LeftoverScan": caseLeftoverScan,
}

if __name__ == "__main__":
    sys.exit(wardenRig.main(CASES))
