// The folder of the login-screen account, prepared at start-up: kept when it is a directory
// (its mode made 0711), otherwise whatever stands at the path is removed and the folder made anew
// with mode 0711, owner root and the account's group. Nothing here follows a symbolic link.
// Failures are logged; none ends the start-up.
#pragma once

#include <string>

constexpr const char *kLoginAccountName = "vlkdm";
constexpr const char *kLoginAccountDir = "/var/velkor/orbagent/vlkdm";

void prepareLoginAccountDir(const std::string &path, const std::string &account);
