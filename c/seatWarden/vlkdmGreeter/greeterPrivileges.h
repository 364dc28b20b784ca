// The greeter's identity: it starts as root (the launcher's child), reads what only root may
// read, and then gives up root for good before GTK starts, so that nothing that draws the screen
// or reads the remote user's input ever runs with root's rights. The one step that needs root
// afterwards (storing the chosen session) belongs to a helper forked before the drop
// (greeterSessionStore.h).
#pragma once

// Before the drop: the display's X authority file (XAUTHORITY, readable by root alone) is copied
// into an anonymous file that stays open, and XAUTHORITY names that copy through /proc/self/fd,
// so that the greeter opens its display with it after the drop. 0, or -1 (logged; XAUTHORITY is
// then unchanged).
int greeterKeepXAuthority();
// Drops the whole process for good to the account of user and the primary group of the
// account named group: the supplementary groups become that gid alone, then the real,
// effective and saved gids, then the real, effective and saved uids, each checked afterwards,
// and the process is made non-dumpable (no other process of that account may trace it). 0, or
// -1 (logged): the caller must not go on.
int greeterDropPrivileges(const char *user, const char *group);
