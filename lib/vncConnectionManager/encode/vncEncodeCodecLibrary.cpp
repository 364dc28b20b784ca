// Loading and sharing of the video encoders' codec libraries.

#include "vncEncodeCodecLibrary.h"

#include "file.h"
#include "hostinfo.h"
#include "id.h"
#include "log.h"
#include "posix.h"
#include "vlkAssert.h"
#include "vncEncodeManager.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {

// One line from a format of the message table (every argument a string).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void logLine(bool warning, const std::string &prefix, const char *fmt, const char *a,
             const char *b = "")
{
   char text[1024];
   // Extra arguments are allowed by printf, so a format with a single %s just ignores b. Text
   // beyond 1023 characters is cut.
   snprintf(text, sizeof text, fmt, a, b);
   if (warning) {
      Warning("%s%s", prefix.c_str(), text);
   } else {
      Log("%s%s", prefix.c_str(), text);
   }
}
#pragma GCC diagnostic pop

// RAII for the encode-manager lock.
class ManagerLock {
 public:
   explicit ManagerLock(const char *caller) { VNCEncodeManager_LockInt(caller); }
   ~ManagerLock() { VNCEncodeManager_Unlock(); }
   ManagerLock(const ManagerLock &) = delete;
   ManagerLock &operator=(const ManagerLock &) = delete;
};

std::string loaderError()
{
   // dlerror clears the message it returns, so a failure can be read once, before the next dl call
   // replaces it.
   const char *e = dlerror();
   return e != nullptr ? e : "unknown error";
}

// The directory of the object holding this code, absolute; empty when unknown.
std::string ownDirectory()
{
   // The address of this function identifies the object that contains it. The strings obtained
   // here are heap copies, so each is freed on the way out.
   char *path = Hostinfo_GetLibraryPath(reinterpret_cast<void *>(&ownDirectory));
   if (path == nullptr) {
      return {};
   }
   char *full = File_FullPath(path);
   free(path);
   if (full == nullptr) {
      return {};
   }
   char *dir = nullptr;
   File_GetPathName(full, &dir, nullptr);
   free(full);
   std::string result = dir != nullptr ? dir : "";
   free(dir);
   return result;
}

} // namespace

VNCCodecLibrary::VNCCodecLibrary(const char *file, const VNCCodecLibraryEntry *entries,
                                 size_t count, const VNCCodecLibraryMessages &messages)
    : file_(file), table_(entries), count_(count), messages_(messages)
{
   // entries_ has a fixed size, and acquire writes one slot per table row.
   VERIFY(count <= VLK_ARRAYSIZE(entries_));
}

void VNCCodecLibrary::setFile(const std::string &file)
{
   // A library that is already open stays open; the new name counts from the next load.
   ManagerLock lock("VNCCodecLibrary::setFile");
   file_ = file;
}

bool VNCCodecLibrary::acquire(const std::string &logPrefix)
{
   ManagerLock lock("VNCCodecLibrary::acquire");
   // A second user raises the count from 1 to 2 and shares the open handle without another dlopen.
   if (++users_ > 1) {
      if (handle_ == nullptr) {
         users_--;
      }
      return handle_ != nullptr;
   }
   constexpr int kFlags = RTLD_GLOBAL | RTLD_LAZY;
   handle_ = Posix_Dlopen(file_.c_str(), kFlags);
   std::string opened = file_;
   if (handle_ == nullptr && !Id_IsSetUGid()) {
      // Read before the second dlopen, which would replace the message.
      const std::string error = loaderError();
      const std::string dir = ownDirectory();
      if (!dir.empty()) {
         logLine(false, logPrefix, messages_.infoTryingAlternate, file_.c_str(), error.c_str());
         opened = dir + "/" + file_;
         handle_ = Posix_Dlopen(opened.c_str(), kFlags);
      }
   }
   if (handle_ == nullptr) {
      logLine(false, logPrefix, messages_.infoUnavailable, opened.c_str(), loaderError().c_str());
      users_ = 0;
      return false;
   }
   logLine(false, logPrefix, messages_.infoLoaded, opened.c_str());
   bool complete = true;
   for (size_t i = 0; i < count_; i++) {
      // Drops any stale error, so that the text logged below belongs to this symbol.
      dlerror();
      entries_[i] = dlsym(handle_, table_[i].symbol);
      if (entries_[i] == nullptr) {
         logLine(true, logPrefix, messages_.warnMissingSymbol, table_[i].shown,
                 loaderError().c_str());
         // The loop goes on after a miss, so the log names every missing symbol of the table.
         complete = false;
      }
   }
   if (!complete) {
      // The manager lock is already held here, hence the locked variant. The count is 1 at this
      // point, so the call closes the library.
      releaseLocked(logPrefix);
      return false;
   }
   return true;
}

void VNCCodecLibrary::release(const std::string &logPrefix)
{
   ManagerLock lock("VNCCodecLibrary::release");
   releaseLocked(logPrefix);
}

void VNCCodecLibrary::releaseLocked(const std::string &logPrefix)
{
   // Without a handle there is no user to drop, which keeps the count from going negative.
   if (handle_ == nullptr) {
      return;
   }
   if (--users_ > 0) {
      return;
   }
   logLine(false, logPrefix, messages_.infoUnloading, file_.c_str());
   dlclose(handle_);
   handle_ = nullptr;
   users_ = 0;
   // The addresses are dead once the library is closed, so entry() gives null until the next load.
   for (void *&e : entries_) {
      e = nullptr;
   }
}
