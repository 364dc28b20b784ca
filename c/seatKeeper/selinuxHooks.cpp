#include "selinuxHooks.h"

#include "CommonUtils.h"
#include "PosixApiHelper.h"
#include "agentLog.h"

SelinuxHooks::~SelinuxHooks()
{
   if (saved_ != nullptr && freecon_ != nullptr) {
      freecon_(saved_);
   }
   if (library_ != nullptr) {
      PosixApiHelper::GetInstance()->dlclose(library_);
   }
}

void SelinuxHooks::load(const char *libraryPath)
{
   if (!CommonUtils::FileExists(libraryPath)) {
      return;
   }
   PosixApiHelper *posix = PosixApiHelper::GetInstance();
   library_ = posix->dlopen(libraryPath);
   if (library_ == nullptr) {
      const char *why = posix->dlerror();
      LogError("Faild to open %s, reason %s\n", libraryPath, why != nullptr ? why : "unknown");
      return;
   }
   getexeccon_ = reinterpret_cast<GetExecCon>(posix->dlsym(library_, "getexeccon"));
   setexeccon_ = reinterpret_cast<SetExecCon>(posix->dlsym(library_, "setexeccon"));
   freecon_ = reinterpret_cast<FreeCon>(posix->dlsym(library_, "freecon"));
   LogInfo("getexeccon: 0x%p, setexeccon: 0x%p, freecon: 0x%p\n",
           reinterpret_cast<void *>(getexeccon_), reinterpret_cast<void *>(setexeccon_),
           reinterpret_cast<void *>(freecon_));
}

void SelinuxHooks::resetExecContext()
{
   if (setexeccon_ == nullptr) {
      return;
   }
   if (getexeccon_ != nullptr && saved_ == nullptr && getexeccon_(&saved_) != 0) {
      saved_ = nullptr;
   }
   setexeccon_(nullptr);
}

void SelinuxHooks::restoreExecContext()
{
   if (setexeccon_ != nullptr && saved_ != nullptr) {
      setexeccon_(saved_);
   }
}
