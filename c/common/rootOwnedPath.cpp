/*
 * Resolves a path and accepts it only when the regular file and each folder above it, up to /,
 * belong to root and are not writable by group or others. Success returns the canonical path and
 * leaves why empty; otherwise the result is empty and why, which must not be null, holds the first
 * reason found.
 */
#include "rootOwnedPath.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace {

constexpr mode_t kOthersMayChange = S_IWGRP | S_IWOTH;

// Why the entry at path (not following a link) could be changed by someone but root, or empty.
std::string Untrusted(const std::string &path, bool folder)
{
   struct stat st;
   if (lstat(path.c_str(), &st) != 0) {
      return path + ": " + strerror(errno);
   }
   if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
      return path + (folder ? " is not a folder" : " is not a regular file");
   }
   if (st.st_uid != 0) {
      return path + " belongs to uid " + std::to_string(st.st_uid) + ", not to root";
   }
   if ((st.st_mode & kOthersMayChange) != 0) {
      return path + " may be written by its group or by others";
   }
   return "";
}

} // namespace

std::string RootOwnedPath(const std::string &path, std::string *why)
{
   if (path.empty() || path[0] != '/') {
      *why = "'" + path + "' is not an absolute path";
      return "";
   }
   char resolved[PATH_MAX];
   if (realpath(path.c_str(), resolved) == nullptr) {
      *why = path + ": " + strerror(errno);
      return "";
   }
   const std::string canonical = resolved;
   *why = Untrusted(canonical, false);
   // For /a/b this checks /a, then /; a slash at 0 ends the walk.
   for (size_t slash = canonical.rfind('/'); why->empty() && slash != std::string::npos;
        slash = slash == 0 ? std::string::npos : canonical.rfind('/', slash - 1)) {
      *why = Untrusted(slash == 0 ? "/" : canonical.substr(0, slash), true);
   }
   // Only the canonical path was checked, not the spelling passed in.
   return why->empty() ? canonical : "";
}
