#!/usr/bin/python3
"""`cmake --install` into the running system, as an administrator runs it (no DESTDIR), on a
private copy of this machine (tests/support/privateSystem.py: /etc, /var, /usr and /home are
overlays whose changes vanish, so the machine's own files and accounts are never touched).

    systemInstallTest.py --build BUILD_DIR --version VERSION [--preload RUNTIME]... CASE

Cases:
  AccountsFoldersAndLogins  the install makes the service accounts and the folders with their
                            owners and modes, and its PAM services log a real account in (a wrong
                            password refused) on this machine's common stacks
  ReinstallKeepsSettings    a second install keeps every setting and PAM service the
                            administrator edited, and puts the shipped defaults beside them
  UninstallByManifest       removing what install_manifest.txt lists takes away every file the
                            install wrote except the administrator's settings and PAM services
  LogsWhereAdminsLook       with the installed settings the root programs log under
                            /var/log/velkor (the launcher a file per process, the previous start's
                            file rotated aside), each with the build's version and a quiet start
  ProxyLogsInItsFolder      the installed front proxy, started twice by a parent that then goes,
                            logs into its account's folder under /var/log/velkor (the previous
                            start's file rotated aside), with the build's version and no error or
                            warning before its parent goes
  LevelAndKeptFilesFromSettings
                            a program's level and its number of old files, set under its name in
                            /etc/velkor/config, hold at its next start, the launchers' files of
                            ended processes included
"""

import argparse
import grp
import os
import pwd
import re
import shutil
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import privateSystem  # noqa: E402

SOURCE_ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
ACCOUNT = "vlkinstall"
PASSWORD = "Vlk-install-7"
SETTINGS = ["/etc/velkor/config", "/etc/velkor/orbagent-config.txt",
            "/etc/velkor/orbagent-custom.conf", "/etc/velkor/xserver.conf"]
PAM_SERVICES = ["/etc/pam.d/gdm-password", "/etc/pam.d/gdm-vlkcred", "/etc/pam.d/gdm-smartcard"]
# path, mode, owner of the folders the programs need before they start.
FOLDERS = [("/etc/velkor/ssl", 0o755, "root"), ("/var/velkor", 0o755, "root"),
           ("/var/velkor/orbagent", 0o755, "root"), ("/var/log/velkor", 0o755, "root"),
           ("/var/log/velkor/flarnProxy", 0o750, "vlkflarn")]
PROGRAMS = "/usr/lib/velkor/orbagent"
LOG_DIR = "/var/log/velkor"
PROXY_LOG = LOG_DIR + "/flarnProxy/flarnProxy.log"
# One line of a log file: time, level designator and number, thread, text.
LOG_LINE = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z [A-Z][a-z]\(\d\d\)\+? \S+ ")
DYNAMIC_LOADER = "/lib64/ld-linux-x86-64.so.2"
LIBCRYPT = "/lib/x86_64-linux-gnu/libcrypt.so.1"
TIMEOUT_S = 120
# The longest a started front proxy takes to serve.
READY_S = 30


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def install(build, component=None):
    argv = ["cmake", "--install", build]
    if component:
        argv += ["--component", component]
    run = subprocess.run(argv, capture_output=True, text=True, timeout=TIMEOUT_S,
                         env={k: v for k, v in os.environ.items() if k != "DESTDIR"})
    check(run.returncode == 0, "install failed:\n" + run.stdout + run.stderr)
    return run.stdout


def pamtester(args, service, password):
    command = ["pamtester", service, ACCOUNT, "authenticate", "acct_mgmt", "open_session",
               "close_session"]
    env = dict(os.environ)
    if args.preload:
        # The installed module is instrumented: its runtime (and libcrypt, whose crypt the
        # runtime intercepts) comes first.
        command = [DYNAMIC_LOADER, "--preload", ":".join(args.preload + [LIBCRYPT]),
                   shutil.which("pamtester")] + command[1:]
        env["ASAN_OPTIONS"] = "detect_leaks=0"
    return subprocess.run(command, input=password + "\n", capture_output=True, text=True,
                          env=env, timeout=TIMEOUT_S)


def accountsFoldersAndLogins(args):
    install(args.build, "agent")
    for name, home in (("vlkflarn", "/nonexistent"), ("vlkdm", "/var/velkor/orbagent/vlkdm")):
        entry = pwd.getpwnam(name)
        check(entry.pw_uid < 1000, "%s is no system account (%d)" % (name, entry.pw_uid))
        check((entry.pw_dir, entry.pw_shell) == (home, "/usr/sbin/nologin"),
              "%s: %s %s" % (name, entry.pw_dir, entry.pw_shell))
        check(grp.getgrgid(entry.pw_gid).gr_name == name, "%s has no group of its own" % name)
    for path, mode, owner in FOLDERS:
        st = os.lstat(path)
        check(stat.S_ISDIR(st.st_mode) and stat.S_IMODE(st.st_mode) == mode,
              "%s: mode %o" % (path, st.st_mode))
        check(pwd.getpwuid(st.st_uid).pw_name == owner, "%s: owner %d" % (path, st.st_uid))
    subprocess.run(["useradd", "-M", "-s", "/usr/sbin/nologin", ACCOUNT], check=True)
    subprocess.run(["chpasswd"], input="%s:%s\n" % (ACCOUNT, PASSWORD), text=True, check=True)
    for service in PAM_SERVICES:
        name = os.path.basename(service)
        good = pamtester(args, name, PASSWORD)
        check(good.returncode == 0 and "session has successfully been closed" in good.stdout,
              "%s refused the right password:\n%s" % (name, good.stdout + good.stderr))
        bad = pamtester(args, name, PASSWORD + "x")
        check(bad.returncode != 0 and "Authentication failure" in bad.stdout + bad.stderr,
              "%s took a wrong password:\n%s" % (name, bad.stdout + bad.stderr))


def reinstallKeepsSettings(args):
    install(args.build, "agent")
    edit = "# the administrator's line\n"
    for path in SETTINGS + PAM_SERVICES:
        with open(path, "a") as f:
            f.write(edit)
    for path in SETTINGS:
        with open(path + ".default", "a") as f:
            f.write(edit)
    out = install(args.build, "agent")
    for path in SETTINGS + PAM_SERVICES:
        with open(path) as f:
            check(f.read().endswith(edit), "%s lost the administrator's edit" % path)
        check("Keeping: " + path in out, "the install does not say it kept %s" % path)
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging",
                          "etc", "velkor")
    for path in SETTINGS:
        with open(path + ".default") as shipped, \
                open(os.path.join(source, os.path.basename(path))) as expected:
            check(shipped.read() == expected.read(), "%s.default is not the shipped file" % path)


def uninstallByManifest(args):
    install(args.build)
    with open(os.path.join(args.build, "install_manifest.txt")) as f:
        listed = [line.rstrip("\n") for line in f if line.strip()]
    check(listed, "the manifest lists nothing")
    kept = set(SETTINGS + PAM_SERVICES)
    check(not kept & set(listed), "the manifest lists the administrator's files")
    for path in listed:
        check(os.path.lexists(path), "%s is listed but not installed" % path)
        os.remove(path)
    for path in sorted(kept):
        check(os.path.isfile(path), "the uninstall took %s" % path)
    left = []
    for top in ("/usr/lib/velkor", "/etc/velkor"):
        for base, _, files in os.walk(top):
            left += [os.path.join(base, n) for n in files if os.path.join(base, n) not in kept]
    check(not left, "left after the uninstall: %s" % left)


def readLog(path, version, quiet=True):
    """The lines of a log file, checked: mode 0640, one prefix a line, the build's version in
    the header, and (quiet) no start-up noise about absent optional files."""
    st = os.lstat(path)
    check(stat.S_ISREG(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o640 and st.st_uid == 0,
          "%s: mode %o owner %d" % (path, st.st_mode, st.st_uid))
    with open(path, errors="replace") as f:
        lines = f.read().splitlines()
    check(lines and " Log for " in lines[0] and " version=%s build=" % version in lines[0],
          "%s: header %r" % (path, lines[:1]))
    for line in lines:
        check(LOG_LINE.match(line) and not LOG_LINE.search(line, 1), "%s: %r" % (path, line))
        check(not quiet or ("Optional preferences file" not in line and
                            "Cannot open file" not in line),
              "%s: start-up noise %r" % (path, line))
    return lines


def filesInTmp(args):
    """The files under /tmp, less the source and build trees, which may lie there."""
    trees = [os.path.realpath(t) for t in (SOURCE_ROOT, args.build)]
    found = []
    for base, folders, names in os.walk("/tmp"):
        folders[:] = [f for f in folders if os.path.realpath(os.path.join(base, f)) not in trees]
        found += [os.path.join(base, n) for n in names]
    return found


def runWarden(times):
    """Starts the installed seatWarden `times` times; it finds no agent, logs why and ends."""
    for _ in range(times):
        subprocess.run([PROGRAMS + "/SeatWarden/seatWarden"], stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=TIMEOUT_S)


def logsWhereAdminsLook(args):
    install(args.build, "agent")
    # seatWarden finds no agent to connect to, seatKeeper no desktop: both log why and end.
    runWarden(2)
    launcher = subprocess.run([PROGRAMS + "/SeatWarden/seatKeeper"], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=TIMEOUT_S)
    check(launcher.returncode == 255, "seatKeeper without a desktop: %d" % launcher.returncode)
    warden = readLog(os.path.join(LOG_DIR, "seatWarden.log"), args.version)
    check(any(l.endswith(" Start Seat Warden.") for l in warden), "seatWarden's start: %s" % warden)
    check(any(l.endswith(" Log level of SeatWarden is info") for l in warden),
          "seatWarden's default level: %s" % warden)
    readLog(os.path.join(LOG_DIR, "seatWarden-0.log"), args.version)
    launchers = [n for n in os.listdir(LOG_DIR) if re.fullmatch(r"seatKeeper-\d+\.log", n)]
    check(len(launchers) == 1, "the launcher's log: %s" % os.listdir(LOG_DIR))
    readLog(os.path.join(LOG_DIR, launchers[0]), args.version)
    temporary = filesInTmp(args)
    check(not temporary, "logs in /tmp: %s" % temporary)


def runProxy():
    """Starts the installed front proxy as its parent does, waits until it serves, then ends
    the parent's pipe, which stops it."""
    toProxyR, toProxyW = os.pipe()
    fromProxyR, fromProxyW = os.pipe()
    proxy = subprocess.Popen([PROGRAMS + "/VelkorFlarnServer/flarnProxy", "-r", str(toProxyR),
                              "-w", str(fromProxyW), "-P", "TLSv1.2", "-C", "DEFAULT"],
                             pass_fds=(toProxyR, fromProxyW), stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    os.close(toProxyR)
    os.close(fromProxyW)
    deadline = time.monotonic() + READY_S
    serving = False
    while not serving and proxy.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
        try:
            with open(PROXY_LOG, errors="replace") as f:
                serving = "packetFerry starts listening on port" in f.read()
        except FileNotFoundError:
            pass
    os.close(toProxyW)
    try:
        output = proxy.communicate(timeout=TIMEOUT_S)[0].decode(errors="replace")
    finally:
        if proxy.poll() is None:
            proxy.kill()
            proxy.wait()
        os.close(fromProxyR)
    check(serving, "%s never showed the proxy serving; its output:\n%s" % (PROXY_LOG, output))


def proxyLogsInItsFolder(args):
    install(args.build, "agent")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=systemInstallTest", "-keyout", "/etc/velkor/ssl/rui.key",
                    "-out", "/etc/velkor/ssl/rui.crt"], check=True, capture_output=True,
                   timeout=TIMEOUT_S)
    os.chmod("/etc/velkor/ssl/rui.key", 0o600)
    runProxy()
    runProxy()
    for path in (PROXY_LOG, LOG_DIR + "/flarnProxy/flarnProxy-0.log"):
        lines = readLog(path, args.version)
        check(any("The parent pipe ended" in l for l in lines),
              "%s: the parent's end is not logged" % path)
        # The parent's end shows first as the pipe reader's failed read.
        ended = [i for i, l in enumerate(lines) if "PipeConnection->" in l or "pipe ended" in l]
        noisy = [l for l in lines[:ended[0]] if re.match(r"\S+ (Er|Wa)\(", l)]
        check(not noisy, "%s: errors or warnings while it served: %s" % (path, noisy))
    names = sorted(os.listdir(LOG_DIR + "/flarnProxy"))
    check(names == ["flarnProxy-0.log", "flarnProxy.log"], "the proxy's folder: %s" % names)
    temporary = filesInTmp(args)
    check(not temporary, "logs in /tmp: %s" % temporary)


def levelAndKeptFilesFromSettings(args):
    install(args.build, "agent")
    with open("/etc/velkor/config", "a") as f:
        f.write('SeatWarden.log.logLevel = "debug"\nSeatWarden.log.keepOld = "1"\n'
                'SeatKeeper.log.keepOld = "1"\n')
    runWarden(3)
    warden = readLog(os.path.join(LOG_DIR, "seatWarden.log"), args.version, quiet=False)
    check(any(l.endswith(" Log level of SeatWarden is debug") for l in warden),
          "seatWarden's raised level: %s" % warden)
    check(any(re.match(r"\S+ Db\(\d\d\)", l) for l in warden),
          "no debug line at the debug level: %s" % warden)
    names = sorted(n for n in os.listdir(LOG_DIR) if n.startswith("seatWarden"))
    check(names == ["seatWarden-0.log", "seatWarden.log"],
          "seatWarden's files with one old file kept: %s" % names)
    # Each launcher has a file of its own; at its start those of ended launchers beyond one go.
    for _ in range(3):
        subprocess.run([PROGRAMS + "/SeatWarden/seatKeeper"], stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=TIMEOUT_S)
    launchers = [n for n in os.listdir(LOG_DIR) if re.fullmatch(r"seatKeeper-\d+\.log", n)]
    check(len(launchers) == 2, "the launchers' files with one old file kept: %s" % launchers)


CASES = {"AccountsFoldersAndLogins": accountsFoldersAndLogins,
         "ReinstallKeepsSettings": reinstallKeepsSettings,
         "UninstallByManifest": uninstallByManifest,
         "LogsWhereAdminsLook": logsWhereAdminsLook,
         "ProxyLogsInItsFolder": proxyLogsInItsFolder,
         "LevelAndKeptFilesFromSettings": levelAndKeptFilesFromSettings}


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--preload", action="append", default=[])
    parser.add_argument("case", choices=sorted(CASES))
    build = parser.parse_args([a for a in argv[1:] if a != privateSystem.INSIDE_FLAG]).build
    argv = privateSystem.enter(argv, ["/etc", "/var", "/usr", "/home"], keep=[build])
    args = parser.parse_args(argv[1:])
    CASES[args.case](args)
    print("PASS %s" % args.case)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
