// What the tray learns of its desktop at start: the distribution from /etc/os-release (through
// fixed shell pipelines that take no outside input), the desktop kind, and whether a mail client
// handles mailto links.
#pragma once

#include <cstddef>

// The desktop, from XDG_CURRENT_DESKTOP and /etc/os-release; logged as a number.
enum DesktopKind {
   DESKTOP_KDE = 0,
   DESKTOP_GNOME = 1,       // other distributions and versions
   DESKTOP_GNOME_EL9 = 2,   // Red Hat or Rocky Linux 9
   DESKTOP_MATE = 3,        // other distributions and versions
   DESKTOP_MATE_UBUNTU = 4, // Ubuntu, or Red Hat 8.1
   DESKTOP_UNSUPPORTED = 5,
};

// Distributions that detectDistribution recognises.
enum Distribution {
   DISTRO_UBUNTU = 0,
   DISTRO_REDHAT = 1,
   DISTRO_ROCKY = 2,
   DISTRO_DEBIAN = 3,
};

// Runs the shell command through popen and keeps the last line of its output without the
// newline, at most 127 characters of it, in output (outputSize bytes, at least 128).
void readCommandOutput(const char *command, char *output, size_t outputSize);

// The distribution and its major and minor version from /etc/os-release; false when the file is
// absent or the name is none of Ubuntu, Red Hat, Rocky Linux and Debian (the versions are read
// all the same).
bool detectDistribution(int *distro, int *major, int *minor);

// The kind for an XDG_CURRENT_DESKTOP value (null: unset); the distribution is asked for only
// for GNOME and MATE.
DesktopKind desktopKindFor(const char *currentDesktop);

// True when "xdg-mime query default x-scheme-handler/mailto" names a desktop file, run without a
// shell; logs the command's outcome.
bool detectMailClient();
