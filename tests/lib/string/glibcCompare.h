// Compares the engine's output with glibc's snprintf for the same literal format and arguments.
#pragma once

#include "str.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// What the two formatters made of one format.
struct FormattedBoth {
   // Copied from a char array, so it ends at the first NUL; the length field has to reveal output
   // that continues beyond one.
   std::string ours;
   // The return value, not the size of the text. Str_Snprintf gives -1 when the output does not
   // fit where snprintf gives the full length, so output of 2048 bytes or more cannot compare
   // equal here.
   int oursLen;
   std::string glibc;
   int glibcLen;
   // Built from the pointer and the reported length, so a wrong length shows up as a text
   // mismatch. A null result becomes "<null>".
   std::string grown; // Str_Asprintf
};

// Formats the same literal format and arguments with Str_Snprintf, Str_Asprintf and snprintf.
#define FORMAT_WITH(ourSnprintf, ourAsprintf, glibcSnprintf, fmt, ...)                             \
   [&] {                                                                                           \
      FormattedBoth b;                                                                             \
      char ours[2048];                                                                             \
      char glibc[2048];                                                                            \
      b.oursLen = ourSnprintf(ours, sizeof ours, fmt, ##__VA_ARGS__);                              \
      b.glibcLen = glibcSnprintf(glibc, sizeof glibc, fmt, ##__VA_ARGS__);                         \
      b.ours = ours;                                                                               \
      b.glibc = glibc;                                                                             \
      size_t len = 0;                                                                              \
      char *grown = ourAsprintf(&len, fmt, ##__VA_ARGS__);                                         \
      b.grown = grown != nullptr ? std::string(grown, len) : "<null>";                             \
      free(grown);                                                                                 \
      return b;                                                                                    \
   }()

// Expands b several times, so pass a variable and not a call. The checks are EXPECTs, so one
// failing still lets the others report.
#define EXPECT_BOTH_EQUAL(b, fmt)                                                                  \
   do {                                                                                            \
      EXPECT_EQ((b).ours, (b).glibc) << "format " << fmt;                                          \
      EXPECT_EQ((b).oursLen, (b).glibcLen) << "format " << fmt;                                    \
      EXPECT_EQ((b).grown, (b).glibc) << "format " << fmt;                                         \
   } while (0)

// The arguments are pasted into three calls, so one with a side effect such as i++ would feed each
// formatter a different value. They also land inside the lambda, where a caller's variable named
// b, ours, glibc or len would be shadowed.
#define EXPECT_LIKE_GLIBC(fmt, ...)                                                                \
   do {                                                                                            \
      const FormattedBoth b_ =                                                                     \
          FORMAT_WITH(Str_Snprintf, Str_Asprintf, snprintf, fmt, ##__VA_ARGS__);                   \
      EXPECT_BOTH_EQUAL(b_, fmt);                                                                  \
   } while (0)

// For flag combinations that the compiler's format check rejects as redundant (such as "+ " or
// "0" with "-") but that both formatters define.
using SnprintfFn = int (*)(char *, size_t, const char *, ...);
using AsprintfFn = char *(*)(size_t *, const char *, ...);
// The pointer type carries no format attribute, so calls through it skip the compile-time check.
// Being const, these pointers have internal linkage and the header can go into several source
// files.
const SnprintfFn uncheckedStrSnprintf = Str_Snprintf;
const AsprintfFn uncheckedStrAsprintf = Str_Asprintf;
const SnprintfFn uncheckedSnprintf = snprintf;

// Nothing checks the argument types here: each must still match its conversion after the default
// promotions, or reading it is undefined.
#define EXPECT_LIKE_GLIBC_UNCHECKED(fmt, ...)                                                      \
   do {                                                                                            \
      const FormattedBoth b_ = FORMAT_WITH(uncheckedStrSnprintf, uncheckedStrAsprintf,             \
                                           uncheckedSnprintf, fmt, ##__VA_ARGS__);                 \
      EXPECT_BOTH_EQUAL(b_, fmt);                                                                  \
   } while (0)
