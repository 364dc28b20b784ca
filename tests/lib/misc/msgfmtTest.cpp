// Message formats: parsing, argument collection (heap and caller's block), the flat form and
// the formatter, with glibc's printf as the oracle for positional directives.

#include "msgfmt.h"

#include "err.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// What one collection and formatting of a format produced on every path.
struct Formatted {
   bool collected = false;
   std::string error;
   std::string heap;     // collected on the heap, MsgFmt_Asprintf
   std::string snprintf; // MsgFmt_Snprintf into a large buffer
   int length = -2;
   std::string flat; // collected into a block, swizzled, moved, unswizzled
};

Formatted formatBoth(const char *fmt, ...) VLK_PRINTF(1, 2);
Formatted formatBoth(const char *fmt, ...)
{
   Formatted f;
   va_list ap, ap2;
   va_start(ap, fmt);
   va_copy(ap2, ap);
   MsgFmtArgument *args = nullptr;
   int numArgs = -1;
   char *error = nullptr;
   f.collected = MsgFmt_GetArgs(fmt, ap, &args, &numArgs, &error);
   if (!f.collected) {
      f.error = error != nullptr ? error : "<null>";
      free(error);
   } else {
      char *text = MsgFmt_Asprintf(nullptr, fmt, args, numArgs);
      f.heap = text != nullptr ? text : "<null>";
      free(text);
      char buf[1024];
      f.length = MsgFmt_Snprintf(buf, sizeof buf, fmt, args, numArgs);
      f.snprintf = buf;
      MsgFmt_FreeArgs(args, numArgs);

      alignas(8) unsigned char block[4096];
      size_t size = sizeof block;
      MsgFmtArgument *flatArgs = nullptr;
      int flatNum = 0;
      char *flatError = nullptr;
      if (MsgFmt_GetArgsWithBuf(fmt, ap2, &flatArgs, &flatNum, &flatError, block, &size)) {
         MsgFmt_SwizzleArgs(flatArgs, flatNum);
         alignas(8) unsigned char moved[4096];
         memcpy(moved, block, size);
         memset(block, 0xa5, sizeof block);
         auto *movedArgs = reinterpret_cast<MsgFmtArgument *>(moved);
         if (MsgFmt_UnswizzleArgs(movedArgs, flatNum, moved + size) == 0) {
            char *flat = MsgFmt_Asprintf(nullptr, fmt, movedArgs, flatNum);
            f.flat = flat != nullptr ? flat : "<null>";
            free(flat);
         } else {
            f.flat = "<bad offsets>";
         }
      } else {
         f.flat = std::string("<") + (flatError != nullptr ? flatError : "no error") + ">";
      }
   }
   va_end(ap2);
   va_end(ap);
   return f;
}

// Heap collection of a literal format's arguments.
bool getArgs(MsgFmtArgument **args, int *n, const char *fmt, ...) VLK_PRINTF(3, 4);
bool getArgs(MsgFmtArgument **args, int *n, const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   bool ok = MsgFmt_GetArgs(fmt, ap, args, n, nullptr);
   va_end(ap);
   return ok;
}

#define EXPECT_LIKE_GLIBC(fmt, ...)                                                                \
   do {                                                                                            \
      char want_[1024];                                                                            \
      int wantLen_ = snprintf(want_, sizeof want_, fmt, __VA_ARGS__);                              \
      Formatted f_ = formatBoth(fmt, __VA_ARGS__);                                                 \
      ASSERT_TRUE(f_.collected) << fmt << ": " << f_.error;                                        \
      EXPECT_EQ(f_.heap, want_) << fmt;                                                            \
      EXPECT_EQ(f_.snprintf, want_) << fmt;                                                        \
      EXPECT_EQ(f_.length, wantLen_) << fmt;                                                       \
      EXPECT_EQ(f_.flat, want_) << fmt;                                                            \
   } while (0)

TEST(MsgFmtFormat, PositionalDirectivesLikeGlibc)
{
   EXPECT_LIKE_GLIBC("%1$s %2$d", "abc", 42);
   EXPECT_LIKE_GLIBC("%2$d %1$s", "abc", 42);
   EXPECT_LIKE_GLIBC("%1$s and %1$s again, %2$5d|", "twice", -7);
   EXPECT_LIKE_GLIBC("%3$-8s|%2$08.3f|%1$+d", 5, 3.14159, "left");
   EXPECT_LIKE_GLIBC("%1$x %1$X %1$#o %1$u", 0xbeef);
   EXPECT_LIKE_GLIBC("%2$lld %1$llx", static_cast<long long>(-1), static_cast<long long>(1) << 40);
   EXPECT_LIKE_GLIBC("%1$ld %2$zu %3$jd", -5L, static_cast<size_t>(77), static_cast<intmax_t>(9));
   EXPECT_LIKE_GLIBC("%1$hhd %2$hd", 300, 70000);
   EXPECT_LIKE_GLIBC("%1$c%2$c", 'o', 'k');
   EXPECT_LIKE_GLIBC("%1$e %1$E %1$g %1$G %1$.0f", 123456.789);
   EXPECT_LIKE_GLIBC("%1$.3s|%1$10.2s|%1$-10s|", "abcdef");
   EXPECT_LIKE_GLIBC("%1$5.1f%% done", 99.44);
   EXPECT_LIKE_GLIBC("%2$s%1$s", "", "");
   EXPECT_LIKE_GLIBC("%1$ls|%1$5ls", L"wide");
}

TEST(MsgFmtFormat, SequentialDirectivesLikeGlibc)
{
   EXPECT_LIKE_GLIBC("%s %d", "seq", 12);
   EXPECT_LIKE_GLIBC("[%5d] [%-5d] [%05d] [% d] [%+d]", 42, 42, 42, 42, 42);
   EXPECT_LIKE_GLIBC("%05.2f|%.10g|%#x", 2.5, 1.0 / 3, 255u);
   EXPECT_LIKE_GLIBC("%lu %llu %zd", 1ul << 63, 18446744073709551615ull, static_cast<ssize_t>(-3));
   EXPECT_LIKE_GLIBC("%f %F %e", INFINITY, -INFINITY, 1e300);
   EXPECT_LIKE_GLIBC("%s", "100% literal? no: %% is kept by the argument");
}

// Not a constant, so that the compiler lets it reach a "%s".
const char *volatile nullString = nullptr;

TEST(MsgFmtFormat, DeparturesFromGlibc)
{
   struct Case {
      Formatted got;
      const char *want;
   } cases[] = {
       // %p: upper-case hex without a prefix.
       {formatBoth("%p", reinterpret_cast<void *>(0x1234abcd)), "1234ABCD"},
       // NaN never shows a sign.
       {formatBoth("%f|%+F", -NAN, NAN), "nan|NAN"},
       // A precision counts bytes exactly, even inside a UTF-8 character.
       {formatBoth("%.2s", "\xc3\xa9t\xc3\xa9"), "\xc3\xa9"},
       {formatBoth("%.1s|", "\xc3\xa9"), "\xc3|"},
       // A message-form string argument shows only its default text.
       {formatBoth("<%s>", "@&!*@*@(msg.inner)inner text"), "<inner text>"},
       {formatBoth("%s", nullString), "(null)"},
   };
   for (const Case &c : cases) {
      ASSERT_TRUE(c.got.collected) << c.want;
      EXPECT_EQ(c.got.heap, c.want);
      EXPECT_EQ(c.got.flat, c.want);
   }
}

TEST(MsgFmtFormat, SnprintfTruncatesBytewiseAndReportsFullLength)
{
   MsgFmtArgument *args;
   int n;
   ASSERT_TRUE(getArgs(&args, &n, "%s", "h\xc3\xa9llo"));
   char buf[4] = {'x', 'x', 'x', 'x'};
   EXPECT_EQ(MsgFmt_Snprintf(buf, 0, "%s!", args, n), 7);
   EXPECT_EQ(buf[0], 'x');
   EXPECT_EQ(MsgFmt_Snprintf(buf, sizeof buf, "%s!", args, n), 7);
   EXPECT_STREQ(buf, "h\xc3\xa9"); // three bytes and the NUL
   EXPECT_EQ(MsgFmt_Snprintf(buf, 3, "%s!", args, n), 7);
   EXPECT_STREQ(buf, "h\xc3"); // byte-wise cut
   size_t len = 0;
   char *text = MsgFmt_Asprintf(&len, "%s!", args, n);
   EXPECT_STREQ(text, "h\xc3\xa9llo!");
   EXPECT_EQ(len, 7u);
   free(text);
   MsgFmt_FreeArgs(args, n);
}

// Arguments built by hand, for formats that do not match them.
MsgFmtArgument intArg(int32_t v)
{
   MsgFmtArgument a{};
   a.kind = MsgFmtKindInt32;
   a.v.signed32 = v;
   return a;
}

MsgFmtArgument stringArg(const char *s)
{
   MsgFmtArgument a{};
   a.kind = MsgFmtKindString8;
   a.v.string8 = const_cast<char *>(s);
   return a;
}

TEST(MsgFmtFormat, MismatchedArgumentsFailCleanly)
{
   MsgFmtArgument ints[] = {intArg(1), intArg(2)};
   MsgFmtArgument strs[] = {stringArg("a")};
   MsgFmtArgument dbl{};
   dbl.kind = MsgFmtKindDouble;
   dbl.v.float64 = 1.5;
   struct Case {
      const char *fmt;
      const MsgFmtArgument *args;
      int numArgs;
   } cases[] = {
       {"%s", ints, 2},    {"%d", strs, 1},  {"%3$d", ints, 2}, {"%d %d %d", ints, 2},
       {"%ld", ints, 2},   {"%f", ints, 2},  {"%Lf", &dbl, 1},  {"%n", ints, 2},
       {"%p", ints, 2},    {"%ls", strs, 1}, {"%c", strs, 1},   {"%*d", strs, 1},
       {"%d", nullptr, 0},
   };
   for (const Case &c : cases) {
      char buf[32] = "untouched";
      EXPECT_EQ(MsgFmt_Snprintf(buf, sizeof buf, c.fmt, c.args, c.numArgs), -1) << c.fmt;
      EXPECT_EQ(MsgFmt_Asprintf(nullptr, c.fmt, c.args, c.numArgs), nullptr) << c.fmt;
   }
}

TEST(MsgFmtFormat, StarsTakeInt32Arguments)
{
   MsgFmtArgument args[] = {intArg(-6), intArg(7), stringArg("ab")};
   char buf[64];
   ASSERT_GT(MsgFmt_Snprintf(buf, sizeof buf, "[%*d]", args, 2), 0);
   EXPECT_STREQ(buf, "[7     ]");
   ASSERT_GT(MsgFmt_Snprintf(buf, sizeof buf, "[%3$*2$s]", args, 3), 0);
   EXPECT_STREQ(buf, "[     ab]");
   // a and A print as the letter and take no argument.
   ASSERT_GT(MsgFmt_Snprintf(buf, sizeof buf, "%a%3A%d", args, 1), 0);
   EXPECT_STREQ(buf, "a  A-6");
}

int countSpec(void *cd, const char *, unsigned int, const char *, unsigned int)
{
   ++*static_cast<int *>(cd);
   return 0;
}

TEST(MsgFmtParse, AcceptedAndRefusedFormats)
{
   struct Case {
      const char *fmt;
      int status;
      int specs;
   } cases[] = {
       {"plain", 0, 0},
       {"%s %d", 0, 2},
       {"%1$s %2$d %1$s", 0, 3},
       {"%%", 0, 0},
       {"100%%", 0, 0},
       {"%", -2, 0},
       {"abc%", -2, 0},
       {"%5", -2, 0},
       {"%1$s %d", -2, 1},
       {"%s %1$s", -2, 1},
       {"%*d", -2, 0},
       {"%05.2f", 0, 1},
       {"%I64d %I32d %Id", 0, 3},
       {"%y", -2, 0},
       {"%1$", -2, 0},
       {"%-+ #0'10.3lld", 0, 1},
   };
   for (const Case &c : cases) {
      int specs = 0;
      EXPECT_EQ(MsgFmt_Parse(nullptr, countSpec, &specs, c.fmt), c.status) << c.fmt;
      EXPECT_EQ(specs, c.specs) << c.fmt;
   }
}

struct Piece {
   std::string kind, text;
};

int recordLit(void *cd, const char *lit, int len)
{
   static_cast<std::vector<Piece> *>(cd)->push_back({"lit", std::string(lit, len)});
   return 0;
}

int recordSpec(void *cd, const char *pos, unsigned int posLen, const char *type,
               unsigned int typeLen)
{
   static_cast<std::vector<Piece> *>(cd)->push_back(
       {"spec", std::string(pos, posLen) + ":" + std::string(type, typeLen)});
   return 0;
}

TEST(MsgFmtParse, CallbacksSeeLiteralsPositionsAndSpecifiers)
{
   std::vector<Piece> got;
   ASSERT_EQ(MsgFmt_Parse(recordLit, recordSpec, &got, "a%%b %2$-5s c %1$d."), 0);
   std::vector<std::string> want = {"lit:a",   "lit:%b ",  "spec:2:-5s",
                                    "lit: c ", "spec:1:d", "lit:."};
   std::vector<std::string> seen;
   for (const Piece &p : got) {
      seen.push_back(p.kind + ":" + p.text);
   }
   EXPECT_EQ(seen, want);

   got.clear();
   ASSERT_EQ(MsgFmt_Parse(nullptr, recordSpec, &got, "%5d %s"), 0);
   ASSERT_EQ(got.size(), 2u);
   EXPECT_EQ(got[0].text, "1:5d"); // a width, not a position
   EXPECT_EQ(got[1].text, "2:s");

   auto stop = [](void *, const char *, unsigned int, const char *, unsigned int) { return -7; };
   EXPECT_EQ(MsgFmt_Parse(nullptr, stop, nullptr, "%d"), -7);
}

TEST(MsgFmtParse, Win32Form)
{
   std::vector<Piece> got;
   ASSERT_EQ(MsgFmt_ParseWin32(recordLit, recordSpec, &got, "x %1 y %2!d! %% %."), 0);
   std::vector<std::string> seen;
   for (const Piece &p : got) {
      seen.push_back(p.kind + ":" + p.text);
   }
   std::vector<std::string> want = {"lit:x ", "spec:1:s", "lit: y ", "spec:2:d",
                                    "lit: ",  "lit:% ",   "lit:."};
   EXPECT_EQ(seen, want);
   for (const char *bad : {"%", "%1!d", "%0", "%n"}) {
      EXPECT_EQ(MsgFmt_ParseWin32(recordLit, recordSpec, &got, bad), -2) << bad;
   }
}

TEST(MsgFmtParse, SpecifierFields)
{
   struct Case {
      const char *pos, *type;
      int status, position = 0, flags = 0, width = 0, precision = 0;
      char length = 0, conversion = 0;
   } cases[] = {
       {"1", "d", 0, 1, 0, -1, -1, '\0', 'd'},
       {"12", "#0- +'7.3f", 0, 12, 63, 7, 3, '\0', 'f'},
       {"1", "5d", 0, 1, 0, 5, -1, '\0', 'd'},
       {"1", ".s", 0, 1, 0, -1, 0, '\0', 's'}, // "." without digits: precision 0
       {"1", "hhd", 0, 1, 0, -1, -1, 'H', 'd'},
       {"1", "lld", 0, 1, 0, -1, -1, 'L', 'd'},
       {"1", "qd", 0, 1, 0, -1, -1, 'L', 'd'},
       {"1", "I64u", 0, 1, 0, -1, -1, 'L', 'u'},
       {"1", "I32x", 0, 1, 0, -1, -1, '\0', 'x'},
       {"1", "Zd", 0, 1, 0, -1, -1, 'z', 'd'},
       {"1", "Id", 0, 1, 0, -1, -1, 'z', 'd'},
       {"1", "jd", 0, 1, 0, -1, -1, 'j', 'd'},
       {"0", "d", -2},
       {"", "d", -2},
       {"2147483648", "d", -2},
       {"2147483647", "d", 0, 2147483647, 0, -1, -1, '\0', 'd'},
       {"1", "2147483648d", -2},
       {"1", "5.", -2},
       {"1", "dd", -2},
       {"1", "y", -2},
   };
   for (const Case &c : cases) {
      int position = 0, flags = 0, width = 0, precision = 0;
      char length = 0, conversion = 0;
      int status = MsgFmt_ParseSpec(c.pos, strlen(c.pos), c.type, strlen(c.type), &position, &flags,
                                    &width, &precision, &length, &conversion);
      EXPECT_EQ(status, c.status) << c.pos << " " << c.type;
      if (status == 0) {
         EXPECT_EQ(position, c.position) << c.type;
         EXPECT_EQ(flags, c.flags) << c.type;
         EXPECT_EQ(width, c.width) << c.type;
         EXPECT_EQ(precision, c.precision) << c.type;
         EXPECT_EQ(length, c.length) << c.type;
         EXPECT_EQ(conversion, c.conversion) << c.type;
      }
   }
}

// Collects with the given arguments; returns the kinds or the error text.
struct Collected {
   bool ok;
   std::vector<int> kinds;
   std::string error;
};

Collected collect(const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   MsgFmtArgument *args = nullptr;
   int n = 0;
   char *error = nullptr;
   Collected c;
   c.ok = MsgFmt_GetArgs(fmt, ap, &args, &n, &error);
   va_end(ap);
   for (int i = 0; i < n; i++) {
      c.kinds.push_back(args[i].kind);
   }
   if (error != nullptr) {
      c.error = error;
   }
   free(error);
   MsgFmt_FreeArgs(args, n);
   return c;
}

TEST(MsgFmtCollect, KindsFromConversionsAndLengths)
{
   struct Case {
      Collected got;
      std::vector<int> kinds;
   } cases[] = {
       {collect("%d %hd %hhd %c %lc %C", 1, 2, 3, 4, 5, 6), {1, 1, 1, 1, 1, 1}},
       {collect("%ld %lld %qd %I64d %zd %Zd %td %jd %Id", 1L, 2LL, 3LL, 4LL, 5L, 6L, 7L, 8L, 9L),
        {2, 2, 2, 2, 2, 2, 2, 2, 2}},
       {collect("%I32d", 1), {1}},
       {collect("%p %f %lf %hf %s", nullptr, 1.0, 2.0, 3.0, "x"), {4, 5, 5, 5, 6}},
       {collect("%S %ls %lls", L"a", L"b", L"c"), {8, 8, 8}},
       {collect("%1$s %1$s", "once"), {6}},
       {collect("%s", Err_Errno2String(ENOENT)), {9}},
       {collect("%s", std::string(Err_Errno2String(ENOENT)).c_str()), {6}},
       {collect("no directives"), {}},
   };
   for (const Case &c : cases) {
      EXPECT_TRUE(c.got.ok) << c.got.error;
      EXPECT_EQ(c.got.kinds, c.kinds);
   }
}

TEST(MsgFmtCollect, FailuresCarryOneErrorText)
{
   struct Case {
      Collected got;
      const char *error;
   } cases[] = {
       {collect("%2$d", 1, 2), "MsgFmt_GetArgs: gap in arguments at position 1"},
       {collect("%1$s %d", "a", 1), "MsgFmt_GetArgs: error in format string"},
       {collect("%1$s %1$d", "a"),
        "MsgFmtGetArg1: incompatible specifiers for argument 1, old type 6, new type 1, pos "
        "\"1\", type \"d\""},
       {collect("%Lf", 1.0), "MsgFmtGetArg1: %Lf not supported, pos \"1\", type \"Lf\""},
       {collect("%jf", 1.0), "MsgFmtGetArg1: %jf not supported, pos \"1\", type \"jf\""},
       {collect("%n", nullptr), "MsgFmtGetArg1: %n not supported, pos \"1\", type \"n\""},
       {collect("%*d", 1, 2), "MsgFmt_GetArgs: error in format string"},
       {collect("%"), "MsgFmt_GetArgs: error in format string"},
       {collect("%2147483647$d", 1), "MsgFmtGetArg1: out of memory at arg 2147483647"},
   };
   for (const Case &c : cases) {
      EXPECT_FALSE(c.got.ok) << c.error;
      EXPECT_EQ(c.got.error, c.error);
      EXPECT_TRUE(c.got.kinds.empty());
   }
}

TEST(MsgFmtCollect, StringsAreCopiedUpToThePrecision)
{
   char source[] = "abcdef";
   MsgFmtArgument *args = nullptr;
   int n = 0;
   ASSERT_TRUE(getArgs(&args, &n, "%.3s %s %ls", source, source, L"wxyz"));
   ASSERT_EQ(n, 3);
   EXPECT_STREQ(args[0].v.string8, "abc");
   EXPECT_NE(args[1].v.string8, source);
   source[0] = 'X';
   EXPECT_STREQ(args[1].v.string8, "abcdef");
   EXPECT_EQ(std::wstring(args[2].v.wide), L"wxyz");
   for (int i = 0; i < n; i++) {
      EXPECT_EQ(args[i].localizedText, nullptr);
   }
   MsgFmtArgument *copy = MsgFmt_CopyArgs(args, 2);
   ASSERT_NE(copy, nullptr);
   EXPECT_NE(copy[1].v.string8, args[1].v.string8);
   EXPECT_STREQ(copy[1].v.string8, "abcdef");
   MsgFmt_FreeArgs(copy, 2);
   MsgFmt_FreeArgs(args, n);
}

bool collectInto(void *buf, size_t *size, MsgFmtArgument **args, int *n, char **error,
                 const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   bool ok = MsgFmt_GetArgsWithBuf(fmt, ap, args, n, error, buf, size);
   va_end(ap);
   return ok;
}

TEST(MsgFmtCollect, CallersBlockHoldsEverything)
{
   alignas(8) unsigned char block[256];
   size_t size = sizeof block;
   MsgFmtArgument *args = nullptr;
   int n = 0;
   char *error = nullptr;
   ASSERT_TRUE(collectInto(block, &size, &args, &n, &error, "%s %d", "hello", 5));
   EXPECT_EQ(reinterpret_cast<unsigned char *>(args), block);
   EXPECT_EQ(n, 2);
   EXPECT_EQ(size, 2 * sizeof(MsgFmtArgument) + 6);
   EXPECT_EQ(reinterpret_cast<unsigned char *>(args[0].v.string8), block + 64);

   // Too small for the array, then for the string: the error text lands in the block, cut.
   size = 40;
   EXPECT_FALSE(collectInto(block, &size, &args, &n, &error, "%s %d", "hello", 5));
   EXPECT_EQ(reinterpret_cast<unsigned char *>(error), block);
   EXPECT_EQ(std::string(error),
             std::string("MsgFmtGetArg1: out of memory at arg 2").substr(0, 39));
   size = 66;
   EXPECT_FALSE(collectInto(block, &size, &args, &n, &error, "%s %d", "hello", 5));
   EXPECT_STREQ(error, "MsgFmt_GetArgs: out of memory");
   EXPECT_EQ(n, 0);

   size = 0;
   EXPECT_TRUE(collectInto(nullptr, &size, &args, &n, &error, "no arguments"));
   EXPECT_EQ(size, 0u);
   EXPECT_FALSE(collectInto(nullptr, &size, &args, &n, &error, "%d", 1));
   EXPECT_EQ(error, nullptr);
}

TEST(MsgFmtFlat, OffsetsOutsideTheBlockAreRefused)
{
   alignas(8) unsigned char block[256];
   size_t size = sizeof block;
   MsgFmtArgument *args = nullptr;
   int n = 0;
   ASSERT_TRUE(collectInto(block, &size, &args, &n, nullptr, "%s %s %d %s %ls", "abc",
                           static_cast<const char *>(nullptr), 3, Err_Errno2String(EIO), L"w"));
   MsgFmt_SwizzleArgs(args, n);
   unsigned char *end = block + size;
   const void *s;
   EXPECT_EQ(MsgFmt_GetSwizzledString(args, n, 0, end, &s), 0);
   EXPECT_STREQ(static_cast<const char *>(s), "abc");
   EXPECT_EQ(MsgFmt_GetSwizzledString(args, n, 1, end, &s), 0);
   EXPECT_EQ(s, nullptr);
   EXPECT_EQ(MsgFmt_GetSwizzledString(args, n, 2, end, &s), -1); // not a string
   EXPECT_EQ(MsgFmt_GetSwizzledString(args, n, 3, end, &s), 0);  // error texts move too
   EXPECT_STREQ(static_cast<const char *>(s), strerror(EIO));
   EXPECT_EQ(MsgFmt_GetSwizzledString(args, n, 4, end, &s), 0);
   EXPECT_EQ(std::wstring(static_cast<const wchar_t *>(s)), L"w");

   auto setOffset = [&](int i, int32_t offset) {
      uint64_t v = static_cast<uint64_t>(args[i].v.signed64);
      args[i].v.signed64 =
          static_cast<int64_t>((v & 0xffffffff00000000ull) | static_cast<uint32_t>(offset));
   };
   const int32_t intoArray = 8;
   const int32_t pastEnd = static_cast<int32_t>(size);
   const int32_t negative = -8;
   for (int32_t bad : {intoArray, pastEnd, negative}) {
      setOffset(0, bad);
      EXPECT_EQ(MsgFmt_GetSwizzledString(args, n, 0, end, &s), -1) << bad;
      EXPECT_EQ(s, nullptr);
   }
   // An unterminated string: the block ends before its NUL.
   setOffset(0, static_cast<int32_t>(n * sizeof(MsgFmtArgument)));
   EXPECT_EQ(MsgFmt_GetSwizzledString(args, n, 0, block + n * sizeof(MsgFmtArgument) + 3, &s), -1);
   // A wide string whose zero unit lies past the end.
   EXPECT_EQ(MsgFmt_GetSwizzledString(args, n, 4, end - 2, &s), -1);

   setOffset(0, intoArray);
   EXPECT_EQ(MsgFmt_UnswizzleArgs(args, n, end), -1);
   EXPECT_EQ(args[0].v.string8, nullptr);
   EXPECT_STREQ(args[3].v.string8, strerror(EIO));
}

} // namespace
