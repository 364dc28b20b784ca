// The greeter's switch to the login-screen account: only the effective ids change (the real
// ones stay root), so that the accounts-service call can switch back. This is a limit, not a
// sandbox: any code running in the process can regain root the same way.
#pragma once

// Switches the effective gid (first, while root) and uid of the whole process to the account
// of user and the primary group of the account named group; as root the supplementary groups
// become that gid alone. 0, or -1 (logged).
int greeterDropPrivileges(const char *user, const char *group);
// Switches back to the saved effective ids (uid first) and, for root, the saved groups.
int greeterRestorePrivileges();
