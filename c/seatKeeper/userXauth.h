// The user's own X authority file for the session: "Xauthority" in the user's runtime folder,
// else in "/tmp/<uid>", written by a short child that runs as the user. A folder is used only
// when it is a real directory (not a link) of the user's that neither group nor others can
// write; the file is opened without following a link and gets mode 0600. Another user who made
// "/tmp/<uid>" first therefore never receives the cookie.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// What the session needs of the account, looked up before any fork.
struct SessionUser {
   std::string name;
   uid_t uid = 0;
   gid_t gid = 0;
   std::string home;
   std::string shell;
   // The supplementary groups of the login (those of the account, plus what PAM added).
   std::vector<gid_t> groups;
};

// The account of name from the password database (without groups); false with the reason in
// *why when it is unknown ("no such user") or the lookup failed. Entries of any size are read.
bool lookUpSessionUser(const std::string &name, SessionUser *user, std::string *why);

// The folders to try, in order: runtimeDir (the user's XDG_RUNTIME_DIR; "/run/user/<uid>" when
// empty) and "/tmp/<uid>".
std::vector<std::string> userXauthDirs(const SessionUser &user, const std::string &runtimeDir);

// Writes the serialized record (the bytes XauWriteAuth makes) to "Xauthority" in the first folder
// that works, creating missing folders with mode 0711, as the user with the user's groups. The
// file's path, or empty when no folder worked or the record is empty (each failure logged).
std::string writeUserXauthority(const SessionUser &user, const std::vector<std::string> &dirs,
                                const std::string &record);
