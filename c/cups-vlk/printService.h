// The connection to the print service of the job owner's session: the UNIX stream socket
// "/var/run/velkor/cups/cups.sock.<uid>". Print data goes only to a service that the job's
// owner or root runs: the folder must be a root-owned directory that neither its group nor
// others may write, and the listening peer (SO_PEERCRED) must run as the owner or as root.
#pragma once

#include <string>
#include <sys/types.h>

constexpr const char *kPrintSocketFolder = "/var/run/velkor/cups";

// The socket path of the user's print service.
std::string PrintSocketPath(uid_t uid);

// True when folder is a directory owned by root that neither its group nor others may write;
// otherwise false with the reason in *why.
bool PrintSocketFolderIsSafe(const char *folder, std::string *why);

// True when the peer of the connected socket runs as uid or as root; otherwise false with the
// peer's uid in *peerUid (or the reason in *why when it cannot be read).
bool PrintServiceRunsAs(int fd, uid_t uid, uid_t *peerUid, std::string *why);
