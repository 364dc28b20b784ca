// Canonical paths, derived file names and dotted version numbers.

#include "err.h"
#include "file.h"
#include "fileIO.h"
#include "log.h"
#include "msg.h"
#include "posix.h"
#include "str.h"
#include "util.h"
#include "utilEnv.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {

char *Util_GetCanonicalPath(const char *path)
{
   return Posix_RealPath(path);
}

bool Util_CanonicalPathsIdentical(const char *path1, const char *path2)
{
   return strcmp(path1, path2) == 0;
}

bool Util_IsAbsolutePath(const char *path)
{
   return path != nullptr && path[0] == '/';
}

char *Util_DeriveFileName(const char *source, const char *name, const char *ext)
{
   if (source == nullptr || (name == nullptr && ext == nullptr)) {
      Warning("invalid use of function\n");
      return nullptr;
   }
   char *dir = nullptr;
   char *base = nullptr;
   File_GetPathName(source, &dir, &base);
   bool plainDir = dir[0] == '\0' || strcmp(dir, ".") == 0;
   char *result;
   if (name != nullptr) {
      if (!Util_IsAbsolutePath(name) && !plainDir) {
         result = ext != nullptr ? Str_Asprintf(nullptr, "%s%s%s.%s", dir, "/", name, ext)
                                 : Str_Asprintf(nullptr, "%s%s%s", dir, "/", name);
      } else {
         result =
             ext != nullptr ? Str_Asprintf(nullptr, "%s.%s", name, ext) : Util_SafeStrdup(name);
      }
   } else {
      char *dot = strrchr(base, '.');
      if (dot != nullptr) {
         *dot = '\0';
      }
      result = plainDir ? Str_Asprintf(nullptr, "%s.%s", base, ext)
                        : Str_Asprintf(nullptr, "%s%s%s.%s", dir, "/", base, ext);
   }
   free(dir);
   free(base);
   return result;
}

int Util_CompareDotted(const char *s1, const char *s2)
{
   int a[5] = {0, 0, 0, 0, 0};
   int b[5] = {0, 0, 0, 0, 0};
   if (sscanf(s1, "%d.%d.%d.%d.%d", &a[0], &a[1], &a[2], &a[3], &a[4]) < 1) {
      a[0] = 1;
   }
   if (sscanf(s2, "%d.%d.%d.%d.%d", &b[0], &b[1], &b[2], &b[3], &b[4]) < 1) {
      b[0] = 1;
   }
   for (int i = 0; i < 5; i++) {
      if (a[i] < b[i]) {
         return -1;
      }
      if (a[i] > b[i]) {
         return 1;
      }
   }
   return 0;
}

bool Util_MakeSureDirExistsAndAccessible(const char *path, unsigned int mode)
{
   char *expanded = Util_ExpandString(path);
   if (expanded == nullptr) {
      return false;
   }
   bool ok = true;
   struct stat st;
   if (Posix_Stat(expanded, &st) != 0) {
      if (Posix_Mkdir(expanded, mode) != 0) {
         Msg_Append("@&!*@*@(msg.util.msde.mkdir)Cannot create directory \"%s\": %s.\n", expanded,
                    Err_ErrString());
         ok = false;
      }
   } else if (!S_ISDIR(st.st_mode)) {
      Msg_Append("@&!*@*@(msg.util.msde.notDir)The path \"%s\" exists, but it is not a "
                 "directory.\n",
                 expanded);
      ok = false;
   }
   if (ok && FileIO_Access(expanded, FILEIO_TEST_READ | FILEIO_TEST_WRITE | FILEIO_TEST_EXEC |
                                         FILEIO_TEST_EXISTS) != FILEIO_RESULT_SUCCESS) {
      Msg_Append("@&!*@*@(msg.util.msde.noAccess)Directory \"%s\" is not accessible: %s.\n",
                 expanded, Err_ErrString());
      ok = false;
   }
   free(expanded);
   return ok;
}

bool Util_HasAdminPriv(void)
{
   return geteuid() == 0;
}

} // extern "C"
