// FileIO result messages, descriptor life and the operations common to every platform.

#include "fileIO.h"
#include "file.h"
#include "fileInt.h"
#include "log.h"
#include "unicodeBase.h"
#include "vlkAssert.h"

#include <cstring>

namespace {

constexpr const char kMsgMarker[] = "@&!*@*@(";

// Indexed by FileIOResult; 12 has no message.
constexpr const char *kResultMessages[] = {
    "@&!*@*@(msg.fileio.success)Success",
    "@&!*@*@(msg.fileio.cancel)The operation was cancelled by the user",
    "@&!*@*@(msg.fileio.generic)Error",
    "@&!*@*@(msg.fileio.exists)The file already exists",
    "@&!*@*@(msg.fileio.lock)Failed to lock the file",
    "@&!*@*@(msg.fileio.eof)Tried to read beyond the end of the file",
    "@&!*@*@(msg.fileio.notfound)Could not find the file",
    "@&!*@*@(msg.fileio.noPerm)Insufficient permission to access the file",
    "@&!*@*@(msg.fileio.namelong)The file name is too long",
    "@&!*@*@(msg.fileio.fBig)The file is too large",
    "@&!*@*@(msg.fileio.noSpc)There is no space left on the device",
    "@&!*@*@(msg.fileio.dQuot)There is no space left on the device",
};

constexpr const char kUnknownMessage[] = "@&!*@*@(msg.fileio.unknown)Unknown error";

} // namespace

extern "C" {

const char *FileIO_MsgError(FileIOResult status)
{
   if (status == FILEIO_RESULT_RESERVED) {
      NOT_IMPLEMENTED();
   }
   if (static_cast<size_t>(status) < VLK_ARRAYSIZE(kResultMessages)) {
      return kResultMessages[status];
   }
   Warning("%s: bad code %d\n", "FileIO_MsgError", static_cast<int>(status));
   return kUnknownMessage;
}

const char *FileIO_ErrorEnglish(FileIOResult status)
{
   const char *msg = FileIO_MsgError(status);
   if (strncmp(msg, kMsgMarker, sizeof kMsgMarker - 1) == 0) {
      const char *close = strchr(msg, ')');
      return close != nullptr ? close + 1 : msg;
   }
   return msg;
}

void FileIO_Invalidate(FileIODescriptor *fd)
{
   memset(fd, 0, sizeof *fd);
   fd->posix = -1;
}

bool FileIO_IsValid(const FileIODescriptor *fd)
{
   return fd->posix != -1;
}

void FileIO_Init(FileIODescriptor *fd, const char *pathName)
{
   fd->fileName = Unicode_Duplicate(pathName);
}

void FileIO_Cleanup(FileIODescriptor *fd)
{
   vlk::file::ErrnoKeeper keep;
   free(fd->fileName);
   fd->fileName = nullptr;
}

const char *FileIO_Filename(const FileIODescriptor *fd)
{
   return fd->fileName;
}

uint32_t FileIO_GetFlags(const FileIODescriptor *fd)
{
   return fd->flags;
}

FileIOResult FileIO_Create(FileIODescriptor *fd, const char *pathName, int access,
                           FileIOOpenAction action, int mode)
{
   return FileIOCreateRetry(fd, pathName, access, action, mode, 0);
}

FileIOResult FileIO_CreateRetry(FileIODescriptor *fd, const char *pathName, int access,
                                FileIOOpenAction action, int mode, uint32_t retryMsec)
{
   return FileIOCreateRetry(fd, pathName, access, action, mode, retryMsec);
}

FileIOResult FileIO_Open(FileIODescriptor *fd, const char *pathName, int access,
                         FileIOOpenAction action)
{
   return FileIOCreateRetry(fd, pathName, access, action, 0600, 0);
}

FileIOResult FileIO_OpenRetry(FileIODescriptor *fd, const char *pathName, int access,
                              FileIOOpenAction action, uint32_t retryMsec)
{
   return FileIOCreateRetry(fd, pathName, access, action, 0600, retryMsec);
}

FileIOResult FileIO_CreateDeviceFileNoPrompt(FileIODescriptor *fd, const char *pathName, int access,
                                             FileIOOpenAction action, int mode)
{
   FileIOResult res = FILEIO_RESULT_GENERIC;
   for (int attempt = 0; attempt < 4; attempt++) {
      res = FileIO_Create(fd, pathName, access, attempt == 0 ? action : FILEIO_ACTION_OPEN_CREATE,
                          mode);
      if (res != FILEIO_RESULT_EXISTS) {
         break;
      }
   }
   return res;
}

bool FileIO_AtomicUpdate(FileIODescriptor *newFD, FileIODescriptor *currFD)
{
   return FileIO_AtomicUpdateEx(newFD, currFD, true) == 1;
}

} // extern "C"
