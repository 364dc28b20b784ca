// A private scratch directory for file tests, removed with everything in it.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

class ScratchDir {
 public:
   ScratchDir()
   {
      char tmpl[] = "/tmp/vlkFileXXXXXX";
      const char *made = mkdtemp(tmpl);
      if (made == nullptr) {
         throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
      }
      path_ = made;
   }
   ~ScratchDir()
   {
      std::string cmd = "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
      if (system(cmd.c_str()) != 0) {
         // Best effort: a leftover temporary directory is harmless.
      }
   }
   ScratchDir(const ScratchDir &) = delete;
   ScratchDir &operator=(const ScratchDir &) = delete;

   const std::string &path() const { return path_; }
   std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
   std::string path_;
};
