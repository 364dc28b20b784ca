// Look-ups in the kernel's table of UNIX sockets, /proc/net/unix.

#include "sockLink.h"

#include "agentLog.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace {

constexpr const char kUnixTable[] = "/proc/net/unix";
constexpr size_t kLineBytes = 4096;

// Calls each(entry) for every data line until it answers true; false when the table cannot be
// read or nothing matched.
template <typename Each>
bool forEachSocket(Each each)
{
   // The "e" flag makes the descriptor close-on-exec.
   FILE *table = fopen(kUnixTable, "re");
   if (table == nullptr) {
      LogError("fopen() failed: %s\n", strerror(errno));
      return false;
   }
   char line[kLineBytes];
   bool matched = false;
   bool header = true;
   while (!matched && fgets(line, sizeof line, table) != nullptr) {
      if (header) {
         header = false;
         continue;
      }
      UnixSockInfo info;
      if (sockParseUnixLine(line, &info)) {
         matched = each(info);
         // Ownership of the path depends on the answer: after false it is freed here, after true
         // it is the callback's to keep or free.
         if (!matched) {
            free(info.path);
         }
      }
   }
   fclose(table);
   return matched;
}

} // namespace

bool sockParseUnixLine(const char *line, UnixSockInfo *info)
{
   // Zeroing first leaves path null for unnamed sockets and for lines that fail to parse.
   memset(info, 0, sizeof *info);
   int consumed = 0;
   // The inode is the one decimal column; the others are hexadecimal. %n stores how far the scan
   // got and is not counted in the result, so seven means that every number was read.
   if (sscanf(line, "%" SCNx64 ": %" SCNx64 " %" SCNx32 " %" SCNx64 " %" SCNx64 " %" SCNx64
                    " %" SCNu64 "%n",
              &info->slot, &info->refCount, &info->protocol, &info->flags, &info->type,
              &info->state, &info->inode, &consumed) != 7) {
      return false;
   }
   const char *rest = line + consumed;
   while (*rest == ' ' || *rest == '\t') {
      rest++;
   }
   // The path runs to the line end, so spaces inside it are kept. For an unnamed socket nothing is
   // left here and n is 0.
   const size_t n = strcspn(rest, "\n");
   if (n > 0) {
      info->path = strndup(rest, n);
   }
   return true;
}

UnixSockInfo *sockUnixInfoByFd(int fd)
{
   struct stat st;
   if (fstat(fd, &st) != 0) {
      LogError("fstat() failed: %s\n", strerror(errno));
      return nullptr;
   }
   UnixSockInfo *found = static_cast<UnixSockInfo *>(malloc(sizeof(UnixSockInfo)));
   if (found == nullptr) {
      LogError("malloc() failed: %s\n", strerror(errno));
      return nullptr;
   }
   // For a socket descriptor, fstat gives the same inode number that the table lists, which is
   // what links the two.
   const uint64_t inode = st.st_ino;
   // Copying the entry also hands its path pointer to found. Answering true stops the scan and
   // keeps forEachSocket from freeing that path, which sockUnixInfoFree releases later.
   if (!forEachSocket([&](UnixSockInfo &info) {
          if (info.inode != inode) {
             return false;
          }
          *found = info;
          return true;
       })) {
      free(found);
      return nullptr;
   }
   return found;
}

void sockUnixInfoFree(UnixSockInfo *info)
{
   if (info != nullptr) {
      free(info->path);
      free(info);
   }
}

namespace {

// Shared by the numeric getters below. Each call scans the table afresh, so values from two
// getters may describe different moments; sockUnixInfoByFd gives all fields from one line.
template <typename Field>
int64_t unixField(int fd, Field field)
{
   UnixSockInfo *info = sockUnixInfoByFd(fd);
   if (info == nullptr) {
      return -1;
   }
   const int64_t value = static_cast<int64_t>(field(*info));
   sockUnixInfoFree(info);
   return value;
}

} // namespace

int64_t sockUnixSlot(int fd)
{
   return unixField(fd, [](const UnixSockInfo &i) { return i.slot; });
}

int64_t sockUnixRefCount(int fd)
{
   return unixField(fd, [](const UnixSockInfo &i) { return i.refCount; });
}

int64_t sockUnixProtocol(int fd)
{
   return unixField(fd, [](const UnixSockInfo &i) { return i.protocol; });
}

int64_t sockUnixFlags(int fd)
{
   return unixField(fd, [](const UnixSockInfo &i) { return i.flags; });
}

int64_t sockUnixType(int fd)
{
   return unixField(fd, [](const UnixSockInfo &i) { return i.type; });
}

int64_t sockUnixState(int fd)
{
   return unixField(fd, [](const UnixSockInfo &i) { return i.state; });
}

int64_t sockUnixInode(int fd)
{
   return unixField(fd, [](const UnixSockInfo &i) { return i.inode; });
}

// The path is duplicated because the entry that owns it is freed before returning. Null stands for
// both a failed look-up and an unnamed socket.
char *sockUnixPath(int fd)
{
   UnixSockInfo *info = sockUnixInfoByFd(fd);
   if (info == nullptr) {
      return nullptr;
   }
   char *path = info->path != nullptr ? strdup(info->path) : nullptr;
   sockUnixInfoFree(info);
   return path;
}

bool sockUnixFindListening(const char *name)
{
   // __SO_ACCEPTCON: the socket listens (a bound socket that does not yet is refused).
   constexpr uint64_t kAcceptsConnections = 0x10000;
   // The callback frees the path itself, as forEachSocket would not do so on a match. Nulling it
   // makes the free after a mismatch harmless. Flags of 0x10000 pass the mask, flags of 0 do not.
   return forEachSocket([name](UnixSockInfo &info) {
      const bool same = info.path != nullptr && strcmp(info.path, name) == 0 &&
                        (info.flags & kAcceptsConnections) != 0;
      free(info.path);
      info.path = nullptr;
      return same;
   });
}

// Flags are not looked at, so a socket that is bound but not yet listening also counts.
bool sockUnixFindByName(const char *name)
{
   return forEachSocket([name](UnixSockInfo &info) {
      const bool same = info.path != nullptr && strcmp(info.path, name) == 0;
      free(info.path);
      info.path = nullptr;
      return same;
   });
}
