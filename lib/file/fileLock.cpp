// FileLock_* entry points: path normalization, error reporting and the mandatory-form switch.

#include "fileLock.h"
#include "err.h"
#include "file.h"
#include "fileInt.h"
#include "fileLockInt.h"
#include "log.h"
#include "msgList.h"
#include "str.h"
#include "util.h"

#include <cerrno>
#include <cstring>
#include <string>

FileLockToken *FileLockIntrinsic(const char *pathName, bool exclusive, uint32_t waitMsec, int *err);
int FileUnlockIntrinsic(FileLockToken *token);
bool FileLockIsLocked(const char *pathName, int *err);
int FileLockCleanup(const char *pathName, bool removeAll);

namespace {

// The full path of the file's directory with the base name; null when it cannot be formed.
char *normalizePath(const char *filePath)
{
   char *dir = nullptr;
   char *base = nullptr;
   File_GetPathName(filePath, &dir, &base);
   char *result = nullptr;
   if (dir[0] != '\0') {
      char *full = File_FullPath(dir);
      if (full != nullptr) {
         result = Str_SafeAsprintf(nullptr, "%s/%s", full, base);
         free(full);
      }
   } else {
      result = Str_SafeAsprintf(nullptr, "%s%s", File_IsFullPath(filePath) ? "/" : "./", base);
   }
   free(dir);
   free(base);
   return result;
}

void appendMessage(MsgList **msgs, int err)
{
   MsgList_Append(msgs, "@&!*@*@(msg.fileLock.posix)A file locking error (%d) has occurred: %s.",
                  err, Err_Errno2String(err));
}

void setErr(int *err, int value)
{
   if (err != nullptr) {
      *err = value;
   }
}

} // namespace

extern "C" {

FileLockToken *FileLock_Lock(const char *filePath, bool readOnly, uint32_t waitMsec, int *err,
                             MsgList **msgs)
{
   char *normalized = normalizePath(filePath);
   if (normalized == nullptr) {
      setErr(err, EINVAL);
      appendMessage(msgs, EINVAL);
      return nullptr;
   }
   int res = 0;
   FileLockToken *token = FileLockIntrinsic(normalized, !readOnly, waitMsec, &res);
   free(normalized);
   if (token == nullptr) {
      int e = res == 0 ? EAGAIN : res;
      setErr(err, e);
      appendMessage(msgs, e);
   } else {
      setErr(err, 0);
   }
   return token;
}

bool FileLock_Unlock(FileLockToken *token, int *err, MsgList **msgs)
{
   int res = FileUnlockIntrinsic(token);
   setErr(err, res);
   if (res != 0) {
      appendMessage(msgs, res);
   }
   return res == 0;
}

bool FileLock_IsLocked(const char *filePath, int *err, MsgList **msgs)
{
   char *normalized = normalizePath(filePath);
   if (normalized == nullptr) {
      setErr(err, EINVAL);
      appendMessage(msgs, EINVAL);
      return false;
   }
   int res = 0;
   bool locked = FileLockIsLocked(normalized, &res);
   free(normalized);
   setErr(err, res);
   if (res != 0) {
      appendMessage(msgs, res);
   }
   return locked;
}

char *FileLock_TokenPathName(const FileLockToken *token)
{
   return Util_SafeStrdup(token->pathName);
}

bool FileLock_CleanupVM(const char *filePath, int *err, MsgList **msgs)
{
   int res = FileLockCleanup(filePath, false);
   setErr(err, res);
   if (res != 0) {
      appendMessage(msgs, res);
   }
   return res == 0;
}

bool FileLock_Remove(const char *filePath, int *err, MsgList **msgs)
{
   int res = FileLockCleanup(filePath, true);
   setErr(err, res);
   if (res != 0) {
      appendMessage(msgs, res);
   }
   return res == 0;
}

} // extern "C"
