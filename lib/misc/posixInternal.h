// Text conversion at the system boundary for the Posix_ wrappers.
#pragma once

#include <cerrno>
#include <cstddef>
#include <vector>

namespace vlk::posix {

// A UTF-8 text converted to the current code set for the duration of one call. A text that is
// not valid UTF-8 or has no form in the current code set is not ok() and leaves errno ERANGE;
// otherwise errno is what it was. Freeing never disturbs errno.
class Native {
public:
   explicit Native(const char *utf8);
   ~Native();
   Native(const Native &) = delete;
   Native &operator=(const Native &) = delete;

   bool ok() const { return ok_; }
   const char *get() const { return text_; }

private:
   char *text_ = nullptr;
   bool ok_ = true;
};

// A null-terminated list converted entry by entry.
class NativeList {
public:
   explicit NativeList(const char *const *utf8);
   ~NativeList();
   NativeList(const NativeList &) = delete;
   NativeList &operator=(const NativeList &) = delete;

   bool ok() const { return ok_; }
   char *const *get() const { return pointers_.data(); }

private:
   std::vector<char *> pointers_;
   bool ok_ = true;
};

// A new UTF-8 string from the current code set; null, errno kept, when the text has none.
char *toUtf8(const char *native);

} // namespace vlk::posix
