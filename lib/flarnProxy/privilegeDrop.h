// Giving up root for the proxy's account: its supplementary groups, its group, then its user.
// Every failure ends the program through Panic before any later identity change.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

#include <cstddef>

// The calls the drop makes; the default set is the system's (user lookup through
// Posix_Getpwnam_r).
struct PrivilegeCalls {
   int (*getpwnamR)(const char *name, struct passwd *entry, char *buffer, size_t size,
                    struct passwd **result);
   int (*initgroups)(const char *user, gid_t group);
   int (*setgid)(gid_t group);
   int (*setuid)(uid_t user);
};

const PrivilegeCalls &SystemPrivilegeCalls();

// Switches to user's groups, group and uid; a missing account or a failed call is a Panic.
void FlarnProxyDropPriviledges(const char *user,
                               const PrivilegeCalls &calls = SystemPrivilegeCalls());
