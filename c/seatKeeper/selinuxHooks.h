// The SELinux execution-context calls, bound at run time from "/usr/lib64/libselinux.so.1" when
// that library exists; without it every call is a no-op. Around the X server's start after a
// single sign-on the launcher saves its context, resets it to the default and restores it.
#pragma once

class SelinuxHooks {
 public:
   SelinuxHooks() = default;
   // Frees a saved context and unloads the library.
   ~SelinuxHooks();
   SelinuxHooks(const SelinuxHooks &) = delete;
   SelinuxHooks &operator=(const SelinuxHooks &) = delete;

   // Loads the library when it exists (failures are logged, the launcher goes on).
   void load(const char *libraryPath);
   bool canSetContext() const { return setexeccon_ != nullptr; }
   // Saves the current execution context and resets it to the default.
   void resetExecContext();
   // Restores the saved context, when one was saved.
   void restoreExecContext();

 private:
   using GetExecCon = int (*)(char **);
   using SetExecCon = int (*)(const char *);
   using FreeCon = void (*)(char *);

   void *library_ = nullptr;
   GetExecCon getexeccon_ = nullptr;
   SetExecCon setexeccon_ = nullptr;
   FreeCon freecon_ = nullptr;
   char *saved_ = nullptr;
};

constexpr const char kSelinuxLibrary[] = "/usr/lib64/libselinux.so.1";
