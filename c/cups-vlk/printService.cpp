// Checks of the print service's socket folder and of the service behind the socket.

#include "printService.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>

std::string PrintSocketPath(uid_t uid)
{
   return std::string(kPrintSocketFolder) + "/cups.sock." + std::to_string(uid);
}

bool PrintSocketFolderIsSafe(const char *folder, std::string *why)
{
   struct stat st;
   if (lstat(folder, &st) != 0) {
      *why = strerror(errno);
      return false;
   }
   if (!S_ISDIR(st.st_mode)) {
      *why = "not a directory";
      return false;
   }
   if (st.st_uid != 0) {
      *why = "owned by uid " + std::to_string(st.st_uid);
      return false;
   }
   if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      *why = "writable by its group or others";
      return false;
   }
   return true;
}

bool PrintServiceRunsAs(int fd, uid_t uid, uid_t *peerUid, std::string *why)
{
   struct ucred peer;
   socklen_t length = sizeof peer;
   if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
      *why = strerror(errno);
      return false;
   }
   *peerUid = peer.uid;
   return peer.uid == uid || peer.uid == 0;
}
