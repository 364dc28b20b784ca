#!/usr/bin/python3
"""Generates the guest-OS tables: lib/misc/guestOSIds.inc (the identifiers),
lib/misc/guestOSSets.inc (display messages and identifier sets) and lib/misc/guestOSTable.inc
(families and version rows). Run from the repository root:
/usr/bin/python3 tools/gen/guestOSTable.py"""

TOOLS_LINUX = 'vlk-tools-linux.iso'
TOOLS_LINUX_LEGACY = 'vlk-tools-linux-preglibc25.iso'
TOOLS_WINDOWS = 'vlk-tools-windows.iso'
TOOLS_WINDOWS_LEGACY = 'vlk-tools-windows-legacy.iso'
TOOLS_DARWIN = 'vlk-tools-darwin.iso'
TOOLS_FREEBSD = 'vlk-tools-freebsd.iso'
TOOLS_SOLARIS = 'vlk-tools-solaris.iso'
TOOLS_NETWARE = 'vlk-tools-netware.iso'

# Identifiers in enumeration order from 0x5000: (message key, English display name).
IDS = []
CAT = ['other']  # the category of the identifiers being declared
def ident(key, name):
    IDS.append((key, name, CAT[0]))
    return key

# Families: (key, kind, append64, append32, rows). Kinds: exact, prefix, twoDigit, windows,
# windowsServer, windowsNextServer. Rows: (major, minor, third, width, arch, id, tools).
FAMILIES = []
def family(key, kind, rows, append64=True, append32=False):
    FAMILIES.append((key, kind, append64, append32, rows))

def x(major, width, idKey, tools=None, minor=0, third=0):
    return (major, minor, third, width, 'x86', idKey, tools)

def a(major, idKey, tools=None, minor=0):
    return (major, minor, 0, 64, 'arm', idKey, tools)

ident('Any', 'Any guest')
CAT[0] = 'windows'

# A family with a 32-bit and a 64-bit identifier and no version.
def both(key, msgKey, name, tools=None, append32=False):
    i32 = ident(msgKey, name)
    i64 = ident(msgKey + '_64', name + ' 64-bit')
    family(key, 'exact', [x(0, 32, i32, tools), x(0, 64, i64, tools)], append32=append32)

def only32(key, msgKey, name, tools=None):
    family(key, 'exact', [x(0, 32, ident(msgKey, name), tools)])

def only64(key, msgKey, name, tools=None):
    family(key, 'exact', [x(0, 64, ident(msgKey + '_64', name + ' 64-bit'), tools)])

def arm64(key, msgKey, name, tools=None):
    family(key, 'exact', [a(0, ident(msgKey + '_Arm', name + ' on Arm 64-bit'), tools)])

# Windows of the 9x and NT lines before the numbered names.
only32('win31', 'Win31', 'Windows 3.1')
only32('win95', 'Win95', 'Windows 95', TOOLS_WINDOWS_LEGACY)
only32('win98', 'Win98', 'Windows 98', TOOLS_WINDOWS_LEGACY)
only32('winme', 'WinMe', 'Windows Millennium Edition', TOOLS_WINDOWS_LEGACY)
only32('winnt', 'WinNT', 'Windows NT', TOOLS_WINDOWS_LEGACY)
only32('win2000pro', 'Win2000Pro', 'Windows 2000 Professional', TOOLS_WINDOWS_LEGACY)
only32('win2000serv', 'Win2000Serv', 'Windows 2000 Server', TOOLS_WINDOWS_LEGACY)
only32('win2000advserv', 'Win2000AdvServ', 'Windows 2000 Advanced Server', TOOLS_WINDOWS_LEGACY)
only32('winxphome', 'WinXPHome', 'Windows XP Home Edition', TOOLS_WINDOWS)
both('winxppro', 'WinXPPro', 'Windows XP Professional', TOOLS_WINDOWS)
only32('winnetweb', 'WinNetWeb', 'Windows Server 2003 Web Edition', TOOLS_WINDOWS)
only32('winnetbusiness', 'WinNetBusiness', 'Windows Small Business Server 2003', TOOLS_WINDOWS)
both('winnetstandard', 'WinNetStandard', 'Windows Server 2003 Standard', TOOLS_WINDOWS)
both('winnetenterprise', 'WinNetEnterprise', 'Windows Server 2003 Enterprise', TOOLS_WINDOWS)
both('winnetdatacenter', 'WinNetDatacenter', 'Windows Server 2003 Datacenter', TOOLS_WINDOWS)
both('winvista', 'WinVista', 'Windows Vista', TOOLS_WINDOWS)
both('longhorn', 'WinLonghorn', 'Windows Server 2008', TOOLS_WINDOWS)
only64('winhyperv', 'WinHyperV', 'Windows Server with the hypervisor role', TOOLS_WINDOWS)

# The numbered Windows lines.
W = {}
for major, msgKey, name in [(7, 'WinSeven', 'Windows 7'), (8, 'WinEight', 'Windows 8'),
                            (9, 'WinTen', 'Windows 10')]:
    W[(major, 32)] = ident(msgKey, name)
    W[(major, 64)] = ident(msgKey + '_64', name + ' 64-bit')
W[(11, 64)] = ident('WinEleven_64', 'Windows 11 64-bit')
family('windows', 'windows', [x(m, w, W[(m, w)], TOOLS_WINDOWS) for (m, w) in sorted(W)])
SERVERS = [(7, 'Win2008R2_64', 'Windows Server 2008 R2 64-bit'),
           (8, 'WinEightServer_64', 'Windows Server 2012 64-bit'),
           (9, 'WinTenServer_64', 'Windows Server 2016 64-bit'),
           (2019, 'WinTenServer2019_64', 'Windows Server 2019 64-bit'),
           (2022, 'WinTenServer2022_64', 'Windows Server 2022 64-bit'),
           (2025, 'WinElevenServer_64', 'Windows Server 2025 64-bit')]
family('windowsSrv', 'windowsServer',
       [x(m, 64, ident(k, n), TOOLS_WINDOWS) for (m, k, n) in SERVERS])
family('windowsSrvNext', 'windowsNextServer',
       [x(2028, 64, ident('WinNextServer_64', 'Windows Server, next release 64-bit'),
          TOOLS_WINDOWS)])
arm64('arm-windows10', 'WinTen', 'Windows 10')
arm64('arm-windows11', 'WinEleven', 'Windows 11')

# MS-DOS, OS/2 and eComStation.
CAT[0] = 'dos'
only32('dos', 'DOS', 'MS-DOS')
CAT[0] = 'os2'
only32('os2', 'OS2', 'OS/2')
only32('ecomstation', 'eComStation', 'eComStation 1')
only32('ecomstation2', 'eComStation2', 'eComStation 2')

# Linux by kernel generation.
CAT[0] = 'linux'
only32('other22xlinux', 'Linux22', 'Other Linux 2.2 kernel', TOOLS_LINUX_LEGACY)
both('other24xlinux', 'Linux24', 'Other Linux 2.4 kernel', TOOLS_LINUX_LEGACY)
both('other26xlinux', 'Linux26', 'Other Linux 2.6 kernel', TOOLS_LINUX)
both('other3xlinux', 'Linux3', 'Other Linux 3.x kernel', TOOLS_LINUX)
both('other4xlinux', 'Linux4', 'Other Linux 4.x kernel', TOOLS_LINUX)
both('other5xlinux', 'Linux5', 'Other Linux 5.x kernel', TOOLS_LINUX)
both('other6xlinux', 'Linux6', 'Other Linux 6.x kernel', TOOLS_LINUX)
both('otherlinux', 'OtherLinux', 'Other Linux', TOOLS_LINUX)
arm64('arm-other5xlinux', 'Linux5', 'Other Linux 5.x kernel', TOOLS_LINUX)
arm64('arm-other6xlinux', 'Linux6', 'Other Linux 6.x kernel', TOOLS_LINUX)
arm64('arm-otherlinux', 'OtherLinux', 'Other Linux', TOOLS_LINUX)

# Linux distributions without versions in their names.
for key, msgKey, name, tools in [
        ('ubuntu', 'Ubuntu', 'Ubuntu Linux', TOOLS_LINUX),
        ('fedora', 'Fedora', 'Fedora Linux', TOOLS_LINUX),
        ('opensuse', 'OpenSUSE', 'openSUSE', TOOLS_LINUX),
        ('suse', 'SUSE', 'SUSE Linux', TOOLS_LINUX),
        ('mandriva', 'Mandriva', 'Mandriva Linux', TOOLS_LINUX),
        ('mint', 'Mint', 'Linux Mint', TOOLS_LINUX),
        ('gentoo', 'Gentoo', 'Gentoo Linux', TOOLS_LINUX),
        ('archlinux', 'ArchLinux', 'Arch Linux', TOOLS_LINUX),
        ('slackware', 'Slackware', 'Slackware Linux', TOOLS_LINUX),
        ('oes', 'OES', 'Open Enterprise Server', TOOLS_LINUX)]:
    both(key, msgKey, name, tools)
only32('redhat', 'RedHat', 'Red Hat Linux', TOOLS_LINUX_LEGACY)
only32('nld9', 'NLD9', 'Novell Linux Desktop 9', TOOLS_LINUX_LEGACY)
only32('sjds', 'SJDS', 'Sun Java Desktop System', TOOLS_LINUX_LEGACY)
only64('coreos', 'CoreOS', 'CoreOS Linux', TOOLS_LINUX)
only64('alpine', 'Alpine', 'Alpine Linux', TOOLS_LINUX)
only64('nixos', 'NixOS', 'NixOS', TOOLS_LINUX)
arm64('arm-ubuntu', 'Ubuntu', 'Ubuntu Linux', TOOLS_LINUX)
arm64('arm-fedora', 'Fedora', 'Fedora Linux', TOOLS_LINUX)
arm64('arm-opensuse', 'OpenSUSE', 'openSUSE', TOOLS_LINUX)
arm64('arm-alpine', 'Alpine', 'Alpine Linux', TOOLS_LINUX)
arm64('arm-archlinux', 'ArchLinux', 'Arch Linux', TOOLS_LINUX)
arm64('arm-amazonlinux', 'AmazonLinux', 'Amazon Linux', TOOLS_LINUX)

# Versioned families: one identifier per (version, width).
def versioned(key, msgKey, name, majors, widths=(32, 64), tools=TOOLS_LINUX, legacyBelow=0,
              arm=False):
    rows = []
    if arm:
        widths = (64,)
    for m in majors:
        for w in widths:
            suffix = ('_Arm' if arm else ('_64' if w == 64 else ''))
            label = name + ' ' + str(m) + (' on Arm 64-bit' if arm else (' 64-bit' if w == 64 else ''))
            t = TOOLS_LINUX_LEGACY if m < legacyBelow else tools
            i = ident(msgKey + str(m) + suffix, label)
            rows.append(a(m, i, t) if arm else x(m, w, i, t))
    family(key, 'prefix', rows)

versioned('rhel', 'RHEL', 'Red Hat Enterprise Linux', [2, 3, 4, 5, 6], legacyBelow=5)
versioned('rhel', 'RHEL', 'Red Hat Enterprise Linux', [7, 8], widths=(64,))
FAMILIES[-2] = (FAMILIES[-2][0], 'prefix', True, False, FAMILIES[-2][4] + FAMILIES[-1][4])
FAMILIES.pop()
FAMILIES[-1][4].append(x(9, 64, ident('RHEL9_64', 'Red Hat Enterprise Linux 9 and later 64-bit'),
                         TOOLS_LINUX))
versioned('arm-rhel', 'RHEL', 'Red Hat Enterprise Linux', [8, 9, 10], arm=True)
versioned('centos', 'CentOS', 'CentOS', [5, 6, 7, 8, 9])
versioned('oraclelinux', 'OracleLinux', 'Oracle Linux', [4, 5, 6, 7, 8, 9], legacyBelow=5)
versioned('arm-oraclelinux', 'OracleLinux', 'Oracle Linux', [8, 9], arm=True)
versioned('almalinux', 'AlmaLinux', 'AlmaLinux', [8, 9, 10], widths=(64,))
versioned('arm-almalinux', 'AlmaLinux', 'AlmaLinux', [9, 10], arm=True)
versioned('rockylinux', 'RockyLinux', 'Rocky Linux', [8, 9, 10], widths=(64,))
versioned('arm-rockylinux', 'RockyLinux', 'Rocky Linux', [8, 9], arm=True)
versioned('amazonlinux', 'AmazonLinux', 'Amazon Linux', [2, 3], widths=(64,))
versioned('asianux', 'Asianux', 'Asianux Server', [4, 5, 7, 8])
versioned('miraclelinux', 'MiracleLinux', 'MIRACLE LINUX', [8, 9], widths=(64,))
versioned('turbolinux', 'Turbolinux', 'Turbolinux', [7, 8], widths=(32,), legacyBelow=8)
versioned('debian', 'Debian', 'Debian GNU/Linux', [6, 7, 8, 9, 10, 11, 12, 13])
versioned('arm-debian', 'Debian', 'Debian GNU/Linux', [10, 11, 12, 13], arm=True)
versioned('sles', 'SLES', 'SUSE Linux Enterprise Server', [9, 10, 11, 12], legacyBelow=10)
versioned('sles', 'SLES', 'SUSE Linux Enterprise Server', [15, 16], widths=(64,))
FAMILIES[-2] = (FAMILIES[-2][0], 'prefix', True, False, FAMILIES[-2][4] + FAMILIES[-1][4])
FAMILIES.pop()
versioned('arm-sles', 'SLES', 'SUSE Linux Enterprise Server', [15, 16], arm=True)

# macOS, BSD, Solaris, NetWare.
CAT[0] = 'darwin'
versioned('darwin', 'Darwin', 'macOS, Darwin', [10, 11, 12, 13, 14, 15, 16, 17, 18, 19], widths=(64,),
          tools=TOOLS_DARWIN)
versioned('arm-darwin', 'Darwin', 'macOS, Darwin', [20, 21, 22, 23], arm=True, tools=TOOLS_DARWIN)
CAT[0] = 'freebsd'
versioned('freebsd', 'FreeBSD', 'FreeBSD', [6, 7, 8, 9, 10, 11, 12, 13, 14],
          tools=TOOLS_FREEBSD)
versioned('arm-freebsd', 'FreeBSD', 'FreeBSD', [13, 14], arm=True, tools=TOOLS_FREEBSD)
CAT[0] = 'bsd'
both('openbsd', 'OpenBSD', 'OpenBSD')
both('netbsd', 'NetBSD', 'NetBSD')
only64('dragonfly', 'DragonFly', 'DragonFly BSD')
CAT[0] = 'solaris'
versioned('solaris', 'Solaris', 'Solaris', [9, 10, 11], tools=TOOLS_SOLARIS)
CAT[0] = 'netware'
versioned('netware', 'Netware', 'NetWare', [4, 5, 6], widths=(32,), tools=TOOLS_NETWARE)
CAT[0] = 'other'
only32('openserver5', 'OpenServer5', 'SCO OpenServer 5')
only32('openserver6', 'OpenServer6', 'SCO OpenServer 6')
only32('unixware7', 'UnixWare7', 'SCO UnixWare 7')
only32('qnx', 'QNX', 'QNX')
both('haiku', 'Haiku', 'Haiku')

# The platform's own hypervisor (two-digit versions) and container runtime.
def twoDigit(key, msgKey, versions, arm=False):
    rows = []
    for major, minor in versions:
        label = 'Velkor Host ' + str(major) + '.' + str(minor) + (' on Arm' if arm else '')
        i = ident(msgKey + str(major) + str(minor) + ('_Arm' if arm else ''), label)
        rows.append(a(major, i, minor=minor) if arm else x(major, 64, i, minor=minor))
    family(key, 'twoDigit', rows, append64=False)

CAT[0] = 'vkhost'
twoDigit('vkhost', 'VkHost', [(6, 0), (6, 5), (7, 0), (8, 0), (9, 0)])
twoDigit('arm-vkhost', 'VkHost', [(8, 0), (9, 0)], arm=True)
CAT[0] = 'vkcrt'
only64('vkcrt', 'VkCrt', 'Velkor Container Runtime')
arm64('arm-vkcrt', 'VkCrt', 'Velkor Container Runtime')

CAT[0] = 'other'
both('other', 'Other', 'Other')
arm64('arm-other', 'Other', 'Other')

# ---- output ----
FAMILIES.sort(key=lambda f: f[0].lower())
for i in range(1, len(FAMILIES)):
    assert FAMILIES[i - 1][0].lower() < FAMILIES[i][0].lower(), FAMILIES[i][0]
ids = [k for k, _, _ in IDS]
assert len(ids) == len(set(ids)), [k for k in ids if ids.count(k) > 1]

def ident_name(k):
    return 'kGuest' + k.replace('-', '')

HEADER = '// Generated by tools/gen/guestOSTable.py; edit the generator, not this file.\n'
out = [HEADER]
out.append('// Identifiers, from 0x5000 in this order.\n')
out.append('enum GuestOSIdent : int32_t {\n')
for n, (k, _, _) in enumerate(IDS):
    out.append('   %s = 0x%X,\n' % (ident_name(k), 0x5000 + n))
out.append('   kGuestEnd = 0x%X,\n};\n' % (0x5000 + len(IDS)))
open('lib/misc/guestOSIds.inc', 'w').write(''.join(out))
out = [HEADER]
out.append('// Display messages by identifier.\n')
out.append('const char *const kGuestNames[] = {\n')
for k, name, _ in IDS:
    out.append('   "@&!*@*@(button.guest%s)%s",\n' % (k, name))
out.append('};\n')
setsOut = out
out = [HEADER]
for key, kind, a64, a32, rows in FAMILIES:
    out.append('const GuestVersionRow kRows_%s[] = {\n' % key.replace('-', '_'))
    for (major, minor, third, width, arch, idKey, tools) in rows:
        flags = (2 if width == 64 else 1) | (32 if arch == 'arm' else 16)
        out.append('   {%d, %d, %d, %d, %s, %s},\n' % (major, minor, third, flags, ident_name(idKey),
                   'nullptr' if tools is None else '"%s"' % tools))
    out.append('   {-1, 0, 0, 0, 0, nullptr},\n};\n')
out.append('\nconst GuestFamily kDistroList[] = {\n')
for key, kind, a64, a32, rows in FAMILIES:
    out.append('   {"%s", kRows_%s, %d, %d, GuestFamilyKind::%s},\n' %
               (key, key.replace('-', '_'), int(a64), int(a32), kind))
out.append('   {nullptr, nullptr, 0, 0, GuestFamilyKind::exact},\n};\n')
open('lib/misc/guestOSTable.inc', 'w').write(''.join(out))
out = setsOut
import re
def is64(k, cat):
    return k.endswith('_64') or k.endswith('_Arm') or cat in ('vkhost', 'vkcrt')
def darwinMajor(k):
    return int(re.match(r'Darwin(\d+)', k).group(1))
SETS = [
    ('Linux', lambda k, c: c == 'linux'),
    ('Linux64', lambda k, c: c == 'linux' and is64(k, c)),
    ('Darwin', lambda k, c: c == 'darwin'),
    ('Darwin13OrHigher', lambda k, c: c == 'darwin' and darwinMajor(k) >= 13),
    ('Darwin15OrHigher', lambda k, c: c == 'darwin' and darwinMajor(k) >= 15),
    ('Darwin18OrHigher', lambda k, c: c == 'darwin' and darwinMajor(k) >= 18),
    ('Darwin20OrHigher', lambda k, c: c == 'darwin' and darwinMajor(k) >= 20),
    ('Solaris', lambda k, c: c == 'solaris'),
    ('Solaris32', lambda k, c: c == 'solaris' and not is64(k, c)),
    ('FreeBSD', lambda k, c: c == 'freebsd'),
    ('Netware', lambda k, c: c == 'netware'),
    ('VkHost', lambda k, c: c == 'vkhost'),
    ('VkCrt', lambda k, c: c == 'vkcrt'),
    ('64Bit', lambda k, c: k != 'Any' and is64(k, c)),
    ('Arm', lambda k, c: k.endswith('_Arm')),
]
for name, pred in SETS:
    out.append('\nconst int32_t kSet%s[] = {\n' % name)
    for k, _, c in IDS:
        if pred(k, c):
            out.append('   %s,\n' % ident_name(k))
    out.append('   0,\n};\n')
open('lib/misc/guestOSSets.inc', 'w').write(''.join(out))
kinds = {}
for f in FAMILIES:
    kinds[f[1]] = kinds.get(f[1], 0) + 1
print(len(FAMILIES), 'families', sum(len(f[4]) for f in FAMILIES), 'rows', len(IDS), 'ids', kinds)
print('probe 48:', FAMILIES[48][0], FAMILIES[48][1])
