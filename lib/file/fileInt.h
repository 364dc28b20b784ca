// Helpers shared by the file, FileIO and file-lock sources.
#pragma once

#include "fileIO.h"
#include "util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace vlk::file {

// The FileIO result of an errno value; *mapped (may be null) says whether it had its own result.
FileIOResult mapErrno(int err, bool *mapped = nullptr);

// A new C string with the text of s (never null).
inline char *dupString(const std::string &s)
{
   return Util_SafeStrdup(s.c_str());
}

// free() that keeps errno, for clean-up on failure paths.
inline void freeKeepErrno(void *p)
{
   int saved = errno;
   free(p);
   errno = saved;
}

// Keeps errno across a scope.
class ErrnoKeeper {
 public:
   ErrnoKeeper() : saved(errno) {}
   ~ErrnoKeeper() { errno = saved; }
   ErrnoKeeper(const ErrnoKeeper &) = delete;
   ErrnoKeeper &operator=(const ErrnoKeeper &) = delete;

 private:
   int saved;
};

// Owns a malloc'ed C string.
struct CStrFree {
   void operator()(char *p) const { freeKeepErrno(p); }
};
using CStr = std::unique_ptr<char, CStrFree>;

} // namespace vlk::file
