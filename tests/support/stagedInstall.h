// `cmake --install` of this build's components into a fresh DESTDIR that the owner removes, with
// the configured prefix or the one given.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>

#include "peerCommand.h"

class StagedInstall {
 public:
   // The stage is a new directory made from `pattern` (ending in XXXXXX); error() tells why not.
   // A non-empty `prefix` is passed as the install's --prefix.
   StagedInstall(std::string pattern, std::initializer_list<const char *> components,
                 const std::string &prefix = "")
   {
      if (mkdtemp(pattern.data()) == nullptr) {
         error_ = "mkdtemp " + pattern + " failed";
         return;
      }
      dir_ = pattern;
      for (const char *component : components) {
         const std::string log = dir_ + ".log";
         const std::string command = "DESTDIR=" + shellQuote(dir_) +
                                     " " VLK_CMAKE_COMMAND " --install " +
                                     shellQuote(VLK_BINARY_DIR) + " --component " + component +
                                     (prefix.empty() ? "" : " --prefix " + shellQuote(prefix)) +
                                     " >" + shellQuote(log) + " 2>&1";
         const int status = std::system(command.c_str());
         if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            error_ = peerOutput("cat " + shellQuote(log));
            return;
         }
      }
   }
   ~StagedInstall()
   {
      std::error_code ignored;
      if (!dir_.empty()) {
         std::filesystem::remove_all(dir_, ignored);
         std::filesystem::remove(dir_ + ".log", ignored);
      }
   }
   StagedInstall(const StagedInstall &) = delete;
   StagedInstall &operator=(const StagedInstall &) = delete;

   const std::string &dir() const { return dir_; }
   // Empty when the install worked, else what went wrong.
   const std::string &error() const { return error_; }

 private:
   std::string dir_;
   std::string error_;
};
