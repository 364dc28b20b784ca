// Cached error texts.

#include "err.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Checks that each error number has one lasting text, whose address leads back to the number, and
// that lookups leave errno alone. The racing test makes eight threads ask for the same numbers at
// once and expects a single address for each.
TEST(Err, SameNumberSameAddressAndReverseLookup)
{
   const char *a = Err_Errno2String(ENOENT);
   const char *b = Err_Errno2String(ENOENT);
   EXPECT_EQ(a, b);
   EXPECT_STREQ(a, strerror(ENOENT));
   EXPECT_EQ(Err_String2Errno(a), ENOENT);
   std::string copy = a;
   // The reverse lookup goes by address, so an equal text stored elsewhere gives -1.
   EXPECT_EQ(Err_String2Errno(copy.c_str()), -1);
   EXPECT_EQ(Err_String2Errno(nullptr), -1);
   EXPECT_NE(Err_Errno2String(EACCES), a);
   // Unknown numbers get a text too.
   EXPECT_NE(std::string(Err_Errno2String(123456)).find("123456"), std::string::npos);
   Err_Exit();
}

TEST(Err, ErrnoIsUntouched)
{
   // EBADF differs from the number looked up, so a changed errno would show.
   errno = EBADF;
   Err_Errno2String(EPIPE);
   EXPECT_EQ(errno, EBADF);
   errno = EINTR;
   EXPECT_EQ(Err_String2Errno(Err_ErrString()), EINTR);
   EXPECT_EQ(errno, EINTR);
}

TEST(Err, RacingThreadsShareOneRecord)
{
   std::vector<const char *> seen(8);
   std::vector<std::thread> threads;
   for (size_t t = 0; t < seen.size(); t++) {
      threads.emplace_back([&seen, t] {
         for (int e = 1; e < 100; e++) {
            const char *s = Err_Errno2String(e);
            if (e == 42) {
               // Each thread writes only its own element, so seen needs no lock.
               seen[t] = s;
            }
         }
      });
   }
   for (auto &t : threads) {
      t.join();
   }
   for (const char *s : seen) {
      EXPECT_EQ(s, seen[0]);
   }
   EXPECT_EQ(Err_String2Errno(seen[0]), 42);
}

} // namespace
