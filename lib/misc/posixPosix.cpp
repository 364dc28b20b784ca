// Posix_ wrappers of the calls that take file names, commands and environment texts.

#include "posix.h"
#include "posixInternal.h"
#include "str.h"
#include "unicodeBase.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

using vlk::posix::Native;
using vlk::posix::NativeList;
using vlk::posix::toUtf8;

namespace {

constexpr size_t kReadLinkInitialBytes = 2048;
constexpr size_t kReadLinkStepBytes = 1024;

// Runs call with one converted path; fail when the path cannot be converted. A null path is
// passed on as null.
template <typename Result, typename Call> Result onPath(const char *path, Result fail, Call call)
{
   Native native(path);
   if (!native.ok()) {
      return fail;
   }
   return call(native.get());
}

// The same for the calls that glibc declares never to take a null text: a null path gets the
// kernel's answer to a bad address (EFAULT) instead of undefined behaviour.
template <typename Result, typename Call>
Result onRequiredPath(const char *path, Result fail, Call call)
{
   if (path == nullptr) {
      errno = EFAULT;
      return fail;
   }
   Native native(path);
   if (!native.ok()) {
      return fail;
   }
   return call(native.get());
}

template <typename Result, typename Call>
Result onPaths(const char *a, const char *b, Result fail, Call call)
{
   if (a == nullptr || b == nullptr) {
      errno = EFAULT;
      return fail;
   }
   Native first(a);
   if (!first.ok()) {
      return fail;
   }
   Native second(b);
   if (!second.ok()) {
      return fail;
   }
   return call(first.get(), second.get());
}

// The variable arguments up to the null that ends them, after arg0.
std::vector<const char *> gatherArgs(const char *arg0, va_list args)
{
   std::vector<const char *> list;
   if (arg0 != nullptr) {
      list.push_back(arg0);
      for (const char *a = va_arg(args, const char *); a != nullptr;
           a = va_arg(args, const char *)) {
         list.push_back(a);
      }
   }
   list.push_back(nullptr);
   return list;
}

int exec(const char *path, char *const argv[], char *const envp[], bool searchPath)
{
   try {
      Native nativePath(path);
      if (!nativePath.ok()) {
         return -1;
      }
      NativeList nativeArgs(argv);
      if (!nativeArgs.ok()) {
         return -1;
      }
      if (envp != nullptr) {
         NativeList nativeEnv(envp);
         if (!nativeEnv.ok()) {
            return -1;
         }
         return execve(nativePath.get(), nativeArgs.get(), nativeEnv.get());
      }
      return searchPath ? execvp(nativePath.get(), nativeArgs.get())
                        : execv(nativePath.get(), nativeArgs.get());
   } catch (const std::bad_alloc &) {
      errno = ENOMEM;
      return -1;
   }
}

VLK_PRINTF(2, 0) int vprint(FILE *stream, const char *format, va_list args)
{
   char *text = Str_Vasprintf(nullptr, format, args);
   if (text == nullptr) {
      return -1;
   }
   Native native(text);
   free(text);
   if (!native.ok()) {
      return -1;
   }
   return fprintf(stream, "%s", native.get());
}

} // namespace

extern "C" {

int Posix_Open(const char *pathName, int flags, ...)
{
   mode_t mode = 0;
   if ((flags & O_CREAT) != 0) {
      va_list args;
      va_start(args, flags);
      mode = static_cast<mode_t>(va_arg(args, int));
      va_end(args);
   }
   return onRequiredPath(pathName, -1, [&](const char *p) { return open(p, flags, mode); });
}

int Posix_Creat(const char *pathName, mode_t mode)
{
   return Posix_Open(pathName, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

FILE *Posix_Fopen(const char *pathName, const char *mode)
{
   return onRequiredPath(pathName, static_cast<FILE *>(nullptr),
                         [&](const char *p) { return fopen(p, mode); });
}

FILE *Posix_Freopen(const char *pathName, const char *mode, FILE *stream)
{
   return onRequiredPath(pathName, static_cast<FILE *>(nullptr),
                         [&](const char *p) { return freopen(p, mode, stream); });
}

int Posix_Stat(const char *pathName, struct stat *statbuf)
{
   return onRequiredPath(pathName, -1, [&](const char *p) { return stat(p, statbuf); });
}

int Posix_Lstat(const char *pathName, struct stat *statbuf)
{
   return onRequiredPath(pathName, -1, [&](const char *p) { return lstat(p, statbuf); });
}

int Posix_Statfs(const char *pathName, struct statfs *statfsbuf)
{
   return onRequiredPath(pathName, -1, [&](const char *p) { return statfs(p, statfsbuf); });
}

int Posix_Chmod(const char *pathName, mode_t mode)
{
   return onRequiredPath(pathName, -1, [&](const char *p) { return chmod(p, mode); });
}

int Posix_Chown(const char *pathName, uid_t owner, gid_t group)
{
   return onRequiredPath(pathName, -1, [&](const char *p) { return chown(p, owner, group); });
}

int Posix_Lchown(const char *pathName, uid_t owner, gid_t group)
{
   return onRequiredPath(pathName, -1, [&](const char *p) { return lchown(p, owner, group); });
}

int Posix_Truncate(const char *pathName, off_t length)
{
   return onRequiredPath(pathName, -1, [&](const char *p) { return truncate(p, length); });
}

int Posix_Utime(const char *pathName, const struct utimbuf *times)
{
   return onRequiredPath(pathName, -1, [&](const char *p) { return utime(p, times); });
}

int Posix_Utimes(const char *pathName, const struct timeval *times)
{
   return onRequiredPath(pathName, -1, [&](const char *p) { return utimes(p, times); });
}

int Posix_Mkfifo(const char *pathName, mode_t mode)
{
   return onRequiredPath(pathName, -1, [&](const char *p) { return mkfifo(p, mode); });
}

int Posix_Mknod(const char *pathName, mode_t mode, dev_t dev)
{
   return onRequiredPath(pathName, -1, [&](const char *p) { return mknod(p, mode, dev); });
}

int Posix_Mkdir(const char *pathName, mode_t mode)
{
   return onRequiredPath(pathName, -1, [&](const char *p) { return mkdir(p, mode); });
}

int Posix_Rmdir(const char *pathName)
{
   return onRequiredPath(pathName, -1, [](const char *p) { return rmdir(p); });
}

int Posix_Unlink(const char *pathName)
{
   return onRequiredPath(pathName, -1, [](const char *p) { return unlink(p); });
}

int Posix_Chdir(const char *pathName)
{
   return onRequiredPath(pathName, -1, [](const char *p) { return chdir(p); });
}

int Posix_Access(const char *pathName, int mode)
{
   return onRequiredPath(pathName, -1, [&](const char *p) { return access(p, mode); });
}

int Posix_EuidAccess(const char *pathName, int mode)
{
   return onRequiredPath(pathName, -1, [&](const char *p) { return euidaccess(p, mode); });
}

long Posix_Pathconf(const char *pathName, int name)
{
   return onRequiredPath(pathName, -1L, [&](const char *p) { return pathconf(p, name); });
}

int Posix_Rename(const char *fromPathName, const char *toPathName)
{
   return onPaths(fromPathName, toPathName, -1,
                  [](const char *a, const char *b) { return rename(a, b); });
}

int Posix_Link(const char *oldPath, const char *newPath)
{
   return onPaths(oldPath, newPath, -1, [](const char *a, const char *b) { return link(a, b); });
}

int Posix_Symlink(const char *target, const char *linkPath)
{
   return onPaths(target, linkPath, -1, [](const char *a, const char *b) { return symlink(a, b); });
}

DIR *Posix_OpenDir(const char *pathName)
{
   return onRequiredPath(pathName, static_cast<DIR *>(nullptr),
                         [](const char *p) { return opendir(p); });
}

void *Posix_Dlopen(const char *pathName, int flags)
{
   return onPath(pathName, static_cast<void *>(nullptr),
                 [&](const char *p) { return dlopen(p, flags); });
}

FILE *Posix_Popen(const char *command, const char *mode)
{
   return onRequiredPath(command, static_cast<FILE *>(nullptr),
                         [&](const char *c) { return popen(c, mode); });
}

int Posix_System(const char *command)
{
   return onPath(command, -1, [](const char *c) { return system(c); });
}

int Posix_Mount(const char *source, const char *target, const char *fileSystemType,
                unsigned long mountFlags, const void *data)
{
   // The source may be null (remounts, pseudo file systems).
   Native nativeSource(source);
   if (!nativeSource.ok()) {
      return -1;
   }
   return onRequiredPath(target, -1, [&](const char *t) {
      return mount(nativeSource.get(), t, fileSystemType, mountFlags, data);
   });
}

int Posix_Umount(const char *target)
{
   return onPath(target, -1, [](const char *t) { return umount(t); });
}

FILE *Posix_Setmntent(const char *pathName, const char *mode)
{
   return onRequiredPath(pathName, static_cast<FILE *>(nullptr),
                         [&](const char *p) { return setmntent(p, mode); });
}

int Posix_Setenv(const char *name, const char *value, int overwrite)
{
   return onPaths(name, value, -1,
                  [&](const char *n, const char *v) { return setenv(n, v, overwrite); });
}

int Posix_Unsetenv(const char *name)
{
   return onRequiredPath(name, -1, [](const char *n) { return unsetenv(n); });
}

int Posix_Putenv(char *name)
{
   return putenv(name);
}

int Posix_Execv(const char *pathName, char *const argVal[])
{
   return exec(pathName, argVal, nullptr, false);
}

int Posix_Execvp(const char *fileName, char *const argVal[])
{
   return exec(fileName, argVal, nullptr, true);
}

int Posix_Execve(const char *pathName, char *const argVal[], char *const envPtr[])
{
   static char *const kEmpty[] = {nullptr};
   return exec(pathName, argVal, envPtr != nullptr ? envPtr : kEmpty, false);
}

int Posix_Execl(const char *pathName, const char *arg0, ...)
{
   try {
      va_list args;
      va_start(args, arg0);
      std::vector<const char *> list = gatherArgs(arg0, args);
      va_end(args);
      return exec(pathName, const_cast<char *const *>(list.data()), nullptr, false);
   } catch (const std::bad_alloc &) {
      errno = ENOMEM;
      return -1;
   }
}

int Posix_Execlp(const char *fileName, const char *arg0, ...)
{
   try {
      va_list args;
      va_start(args, arg0);
      std::vector<const char *> list = gatherArgs(arg0, args);
      va_end(args);
      return exec(fileName, const_cast<char *const *>(list.data()), nullptr, true);
   } catch (const std::bad_alloc &) {
      errno = ENOMEM;
      return -1;
   }
}

char *Posix_RealPath(const char *pathName)
{
   return onRequiredPath(pathName, static_cast<char *>(nullptr), [](const char *p) -> char * {
      char resolved[PATH_MAX];
      if (realpath(p, resolved) == nullptr) {
         return nullptr;
      }
      return toUtf8(resolved);
   });
}

char *Posix_ReadLink(const char *pathName)
{
   return onRequiredPath(pathName, static_cast<char *>(nullptr), [](const char *p) -> char * {
      std::string buf(kReadLinkInitialBytes, '\0');
      for (;;) {
         ssize_t n = readlink(p, &buf[0], buf.size());
         if (n < 0) {
            return nullptr;
         }
         if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            return toUtf8(buf.c_str());
         }
         buf.resize(buf.size() + kReadLinkStepBytes);
      }
   });
}

char *Posix_MkTemp(const char *pathName)
{
   return onRequiredPath(pathName, static_cast<char *>(nullptr), [](const char *p) -> char * {
      std::string name = p;
      int fd = mkstemp(&name[0]);
      if (fd < 0) {
         return nullptr;
      }
      close(fd);
      unlink(name.c_str());
      return toUtf8(name.c_str());
   });
}

int Posix_Printf(const char *format, ...)
{
   va_list args;
   va_start(args, format);
   int rc = vprint(stdout, format, args);
   va_end(args);
   return rc;
}

int Posix_Fprintf(FILE *stream, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   int rc = vprint(stream, format, args);
   va_end(args);
   return rc;
}

void Posix_Perror(const char *str)
{
   int saved = errno;
   Native prefix(str);
   errno = saved;
   perror(prefix.ok() ? prefix.get() : nullptr);
}

} // extern "C"
