// Code-set conversion on both engines, UTF-8 walking and validation, JSON escapes.

#include "codeset.h"
#include "dynbuf.h"
#include "peerTool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using vlk::test::runTool;

// bytes stays empty when ok is false, so the tables below can compare a failed conversion with an
// empty string.
struct Converted {
   bool ok;
   std::string bytes;
};

// Frees the returned buffer after checking its four zero bytes; buf and size are read after the
// conversion call that fills them.
Converted take(bool ok, char *const &buf, const size_t &size)
{
   Converted c{ok, {}};
   if (ok) {
      c.bytes.assign(buf, size);
      // size does not count the four zero bytes, so a returned buffer has to be readable up to
      // size + 4. Four bytes are enough to end UTF-8, UTF-16 and UTF-32 text alike.
      EXPECT_EQ(memcmp(buf + size, "\0\0\0\0", 4), 0);
      free(buf);
   }
   return c;
}

Converted generic(const char *from, const std::string &in, const char *to, unsigned flags = 0)
{
   // The value 1 is a marker that is never dereferenced. It differs from null, so a failing
   // conversion that cleared the pointer would be noticed as well as one that stored a buffer.
   char *buf = reinterpret_cast<char *>(1);
   size_t size = 0;
   bool ok = CodeSet_GenericToGeneric(from, in.data(), in.size(), to, flags, &buf, &size);
   if (!ok) {
      EXPECT_EQ(buf, reinterpret_cast<char *>(1)) << "output touched on failure";
   }
   // With ok false, take neither reads nor frees the marker pointer.
   return take(ok, buf, size);
}

enum class Engine { Icu, Iconv };

// Each TEST_P of this fixture runs twice, once for each Engine value, and must give the same
// results both times.
class CodeSetEngineTest : public ::testing::TestWithParam<Engine> {
protected:
   void SetUp() override
   {
      // The library is initialised before the engine is picked; for Iconv the ICU path is then
      // turned off.
      CodeSet_Init(nullptr);
      if (GetParam() == Engine::Iconv) {
         CodeSet_DontUseIcu();
      }
   }
};

// The returned word becomes the last part of the test name, which gtest limits to letters, digits
// and underscores.
std::string engineName(const ::testing::TestParamInfo<Engine> &info)
{
   return info.param == Engine::Icu ? "Icu" : "Iconv";
}

INSTANTIATE_TEST_SUITE_P(BothEngines, CodeSetEngineTest,
                         ::testing::Values(Engine::Icu, Engine::Iconv), engineName);

// Every character of utf8 must exist in encoding, as the strict conversion has to succeed in both
// directions.
struct PeerCase {
   const char *encoding;
   const char *utf8;
};

// Some literals are split because a hex escape takes in every hex digit that follows: "\x9F"
// directly before "e" would be read as the single escape \x9Fe. UTF-16BE names its byte order, so
// no byte order mark is expected, and its emoji needs a surrogate pair.
const PeerCase kPeerCases[] = {
    {"ISO-8859-1", "Gr\xC3\xBC\xC3\x9F"
                   "e, caf\xC3\xA9 \xC2\xBD \xC3\xBF"},
    {"windows-1252", "\xE2\x82\xAC \xE2\x80\x9Cquoted\xE2\x80\x9D \xE2\x80\x93 \xC5\x92uvre"},
    {"Shift_JIS", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xE3\x82\xAB\xE3\x82\xBF\xE3\x82\xAB\xE3"
                  "\x83\x8A abc"},
    {"GBK", "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97\xE7\xAC\xA6 test"},
    {"UTF-16BE", "emoji \xF0\x9F\x98\x80 and \xC3\xBC"},
};

// The same bytes as the iconv and uconv commands, in both directions.
TEST_P(CodeSetEngineTest, GenericConversionsMatchIconvAndUconv)
{
   for (const PeerCase &c : kPeerCases) {
      std::string enc = c.encoding;
      auto viaIconv = runTool("iconv -f UTF-8 -t " + enc, c.utf8);
      auto viaUconv = runTool("uconv -f UTF-8 -t " + enc, c.utf8);
      // Both tools have to run and agree before the library is judged, so a missing command or a
      // difference between their tables stops the test here and is not blamed on the conversion.
      ASSERT_TRUE(viaIconv.ok && viaUconv.ok) << enc;
      ASSERT_EQ(viaIconv.output, viaUconv.output) << "oracles disagree on " << enc;

      Converted out = generic("UTF-8", c.utf8, c.encoding);
      ASSERT_TRUE(out.ok) << enc;
      EXPECT_EQ(out.bytes, viaIconv.output) << enc;

      // The way back starts from the tool's bytes and not from out, so errors in the two
      // directions cannot cancel each other.
      Converted back = generic(c.encoding, viaIconv.output, "UTF-8");
      ASSERT_TRUE(back.ok) << enc;
      EXPECT_EQ(back.bytes, c.utf8) << enc;
   }
}

TEST_P(CodeSetEngineTest, StrictFailsAtBadInput)
{
   // The byte FF never occurs in UTF-8, and with flags 0 one bad byte fails the whole call even
   // though valid text surrounds it.
   EXPECT_FALSE(generic("UTF-8",
                        "a\xFF"
                        "b",
                        "ISO-8859-1")
                    .ok);
   // The euro sign is well-formed UTF-8 but has no place in ISO-8859-1, so strict mode also fails
   // on characters the target cannot hold.
   EXPECT_FALSE(generic("UTF-8", "\xE2\x82\xAC", "ISO-8859-1").ok);
   EXPECT_FALSE(generic("no-such-encoding", "abc", "UTF-8").ok);
   EXPECT_FALSE(generic("UTF-8", "abc", "no-such-encoding").ok);
}

// Substitute and skip carry on past every bad sequence; nothing after it is lost.
TEST_P(CodeSetEngineTest, SubstituteAndSkipCarryOn)
{
   // C3 announces a two-byte sequence, but "c" is no continuation byte. Only C3 may be dropped; a
   // converter that skipped two bytes would lose the "c".
   Converted skipped = generic("UTF-8",
                               "a\xFF"
                               "b\xC3"
                               "c",
                               "UTF-16LE", CSGTG_IGNORE);
   ASSERT_TRUE(skipped.ok);
   // The explicit length is needed because the expected UTF-16 bytes contain zeros, at which a
   // plain literal would end.
   EXPECT_EQ(skipped.bytes, std::string("a\0b\0c\0", 6));

   // Each bad byte turns into U+FFFD, written EF BF BD in UTF-8, even when source and target
   // encoding are the same.
   Converted substituted = generic("UTF-8",
                                   "a\xFF"
                                   "b\xFF"
                                   "c",
                                   "UTF-8", CSGTG_TRANSLIT);
   ASSERT_TRUE(substituted.ok);
   EXPECT_EQ(substituted.bytes, "a\xEF\xBF\xBD"
                                "b\xEF\xBF\xBD"
                                "c");

   Converted latin1 = generic("UTF-8",
                              "a\xFF"
                              "b\xFF"
                              "c",
                              "ISO-8859-1", CSGTG_TRANSLIT);
   ASSERT_TRUE(latin1.ok);
   // ISO-8859-1 uses one byte per character, so three letters and two replacements make five
   // bytes. The replacements at index 1 and 3 are not compared, which leaves their value open.
   ASSERT_EQ(latin1.bytes.size(), 5u);
   EXPECT_EQ(latin1.bytes[0], 'a');
   EXPECT_EQ(latin1.bytes[2], 'b');
   EXPECT_EQ(latin1.bytes[4], 'c');
}

// Encoded surrogates and values above U+10FFFF are bad UTF-8 on both engines.
TEST_P(CodeSetEngineTest, OutOfRangeUtf8IsBad)
{
   // The sequences decode to 0x177DF7, 0x110000 (the first value past the Unicode range) and the
   // surrogate 0xD800.
   for (const char *bad : {"\xF5\xB7\xB7\xB7", "\xF4\x90\x80\x80", "\xED\xA0\x80"}) {
      // Equal encodings on both sides must not turn the conversion into a plain copy: the input is
      // still checked.
      EXPECT_FALSE(generic("UTF-8", bad, "UTF-8").ok);
      EXPECT_FALSE(generic("UTF-8", bad, "UTF-16LE").ok);
      EXPECT_FALSE(CodeSet_Validate(bad, strlen(bad), "UTF-8"));
      Converted skipped = generic("UTF-8", std::string("a") + bad + "b", "UTF-8", CSGTG_IGNORE);
      ASSERT_TRUE(skipped.ok);
      // All bytes of the bad sequence go; a leftover continuation byte would show up between "a"
      // and "b".
      EXPECT_EQ(skipped.bytes, "ab");
   }
   // The eight bytes are two little-endian units, 0x00000041 and 0x00110000, so the range limit is
   // tested on a source other than UTF-8.
   Converted wide = generic("UTF-32LE", std::string("A\0\0\0\0\0\x11\0", 8), "UTF-8");
   EXPECT_FALSE(wide.ok);
}

TEST_P(CodeSetEngineTest, EmptyInputSucceeds)
{
   // Success on empty input still means a real buffer, because take reads four zero bytes at its
   // start.
   Converted out = generic("UTF-8", "", "UTF-16LE");
   ASSERT_TRUE(out.ok);
   EXPECT_TRUE(out.bytes.empty());
}

TEST_P(CodeSetEngineTest, Utf16le)
{
   // utf16 holds raw little-endian bytes: 3D D8 00 DE are the units D83D and DE00, which together
   // give U+1F600. The failing rows are an odd byte count, a low surrogate alone, a high surrogate
   // at the end, and a high surrogate followed by an ordinary unit.
   struct Case {
      std::string utf16;
      bool ok;
      std::string utf8;
   } const cases[] = {
       {std::string("\x3D\xD8\x00\xDE", 4), true, "\xF0\x9F\x98\x80"},
       {std::string("A\0\xE9\0", 4), true, "A\xC3\xA9"},
       {std::string("A\0B", 3), false, ""},
       {std::string("\x00\xDC", 2), false, ""},
       {std::string("\x3D\xD8", 2), false, ""},
       {std::string("\x3D\xD8"
                    "A\0",
                    4),
        false, ""},
   };
   for (const Case &c : cases) {
      char *buf = nullptr;
      size_t size = 0;
      Converted out =
          take(CodeSet_Utf16leToUtf8(c.utf16.data(), c.utf16.size(), &buf, &size), buf, size);
      EXPECT_EQ(out.ok, c.ok);
      if (c.ok) {
         EXPECT_EQ(out.bytes, c.utf8);
         // buf still holds the pointer that the first take freed; this conversion replaces it
         // before take looks at it.
         Converted back =
             take(CodeSet_Utf8ToUtf16le(c.utf8.data(), c.utf8.size(), &buf, &size), buf, size);
         EXPECT_TRUE(back.ok);
         EXPECT_EQ(back.bytes, c.utf16);
      }
   }
   char *buf = nullptr;
   size_t size = 0;
   // The reverse direction refuses an encoded surrogate, and also a two-byte sequence cut off
   // after its lead byte.
   EXPECT_FALSE(CodeSet_Utf8ToUtf16le("\xED\xA0\x80", 3, &buf, &size));
   EXPECT_FALSE(CodeSet_Utf8ToUtf16le("a\xC3", 2, &buf, &size));
}

TEST_P(CodeSetEngineTest, ValidateByEncoding)
{
   EXPECT_TRUE(CodeSet_Validate("", 0, "UTF-8"));
   EXPECT_TRUE(CodeSet_Validate("caf\xC3\xA9", 5, "UTF-8"));
   // In UTF-8, E9 starts a three-byte sequence that is missing here, while in ISO-8859-1 the same
   // byte is a complete character. The verdict depends on the named encoding.
   EXPECT_FALSE(CodeSet_Validate("caf\xE9", 4, "UTF-8"));
   EXPECT_TRUE(CodeSet_Validate("caf\xE9", 4, "ISO-8859-1"));
   // 82 A0 is one two-byte character; the last 82 is a lead byte whose second byte is missing.
   EXPECT_FALSE(CodeSet_Validate("\x82\xA0\x82", 3, "Shift_JIS"));
   // A name from a file's ".encoding" line that no engine knows makes the text invalid.
   EXPECT_FALSE(CodeSet_Validate("abc", 3, "x-no-such-charset"));
}

TEST_P(CodeSetEngineTest, EncodingSupport)
{
   EXPECT_TRUE(CodeSet_IsEncodingSupported("UTF-8"));
   EXPECT_TRUE(CodeSet_IsEncodingSupported("windows-1252"));
   EXPECT_FALSE(CodeSet_IsEncodingSupported("x-no-such-charset"));
   EXPECT_EQ(CodeSet_GetAltPathName("/tmp"), nullptr);
}

// The Db forms append to what the buffer holds and leave it alone on failure.
TEST_P(CodeSetEngineTest, DbFormsAppend)
{
   DynBuf db;
   DynBuf_Init(&db);
   // The two bytes put in first would vanish if a Db form replaced the contents and did not
   // append.
   ASSERT_TRUE(DynBuf_Append(&db, "x:", 2));
   EXPECT_TRUE(CodeSet_GenericToGenericDb("ISO-8859-1", "\xE9", 1, "UTF-8", 0, &db));
   EXPECT_TRUE(CodeSet_Utf16leToUtf8Db("A\0", 2, &db));
   EXPECT_TRUE(CodeSetOld_Utf16beToUtf8Db("\0B", 2, &db));
   EXPECT_TRUE(CodeSetOld_AsciiToUtf8Db("c\x80", 2, CSGTG_IGNORE, &db));
   EXPECT_TRUE(CodeSetOld_Utf8ToAsciiDb("d\xC3\xA9", 3, CSGTG_TRANSLIT, &db));
   // The calls add, in order, C3 A9, "A", "B", "c" with its 80 byte dropped, and "d" with the
   // whole two-byte character replaced by a single 1A. The literal is split so that "AB" is not
   // read as part of the escape before it.
   EXPECT_EQ(std::string(db.data, db.size), "x:\xC3\xA9"
                                            "ABcd\x1A");
   size_t before = db.size;
   EXPECT_FALSE(CodeSet_GenericToGenericDb("UTF-8", "\xFF", 1, "UTF-16LE", 0, &db));
   // A valid "a" comes before the bad byte here, so output appended before the error was found
   // would change the size.
   EXPECT_FALSE(CodeSetOld_GenericToGenericDb("UTF-8", "a\xFF", 2, "UTF-16LE", 0, &db));
   EXPECT_FALSE(CodeSetOld_Utf16leToUtf8Db("A", 1, &db));
   EXPECT_EQ(db.size, before);
   DynBuf_Destroy(&db);
}

TEST(CodeSetOld, Utf16beSwapsThenConverts)
{
   char *buf = nullptr;
   size_t size = 0;
   // The six bytes are the big-endian units D83D, DE00 and 0041. Bytes are swapped inside each
   // unit only, so the surrogate pair keeps its order.
   Converted out = take(CodeSetOld_Utf16beToUtf8("\xD8\x3D\xDE\x00\x00"
                                                 "A",
                                                 6, &buf, &size),
                        buf, size);
   ASSERT_TRUE(out.ok);
   EXPECT_EQ(out.bytes, "\xF0\x9F\x98\x80"
                        "A");
   // One byte is half a unit and fails.
   EXPECT_FALSE(CodeSetOld_Utf16beToUtf8("\x00", 1, &buf, &size));
}

TEST(CodeSetOld, AsciiRoutines)
{
   // Flag 0 fails at the first byte above 7F, 1 writes U+FFFD in its place, and 2 drops it.
   struct Case {
      const char *in;
      unsigned flags;
      bool ok;
      const char *out;
   } const toUtf8[] = {
       {"abc", 0, true, "abc"},
       {"a\x80"
        "b",
        0, false, ""},
       {"a\x80"
        "b",
        1, true,
        "a\xEF\xBF\xBD"
        "b"},
       {"a\x80"
        "b",
        2, true, "ab"},
   };
   for (const Case &c : toUtf8) {
      char *buf = nullptr;
      size_t size = 0;
      Converted out =
          take(CodeSetOld_AsciiToUtf8(c.in, strlen(c.in), c.flags, &buf, &size), buf, size);
      EXPECT_EQ(out.ok, c.ok) << c.in;
      EXPECT_EQ(out.bytes, c.ok ? c.out : "");
   }
   // A well-formed sequence counts as one character and gives one 1A, while each stray FF gives
   // its own: C3 A9 becomes 1A, FF FF becomes 1A 1A. A bad byte at the very end is dropped like
   // any other.
   const Case toAscii[] = {
       {"a\xC3\xA9"
        "b",
        0, false, ""},
       {"a\xC3\xA9"
        "b",
        1, true,
        "a\x1A"
        "b"},
       {"a\xC3\xA9"
        "b\xFF",
        2, true, "ab"},
       {"a\xFF\xFF"
        "b",
        1, true,
        "a\x1A\x1A"
        "b"},
   };
   for (const Case &c : toAscii) {
      char *buf = nullptr;
      size_t size = 0;
      Converted out =
          take(CodeSetOld_Utf8ToAscii(c.in, strlen(c.in), c.flags, &buf, &size), buf, size);
      EXPECT_EQ(out.ok, c.ok) << c.in;
      EXPECT_EQ(out.bytes, c.ok ? c.out : "");
   }
}

// The code set name is computed once per process, so this test and the two after it hold only if
// each is the first in its process to ask for it.
TEST(CodeSetCurrent, DefaultIsUtf8)
{
   // Both variables are removed so that the environment of whoever runs the test cannot change the
   // default.
   unsetenv("G_FILENAME_ENCODING");
   unsetenv("G_BROKEN_FILENAMES");
   EXPECT_STREQ(CodeSet_GetCurrentCodeSet(), "UTF-8");
}

TEST(CodeSetCurrent, FilenameEncodingTakesItsFirstEntry)
{
   setenv("G_FILENAME_ENCODING", "ISO-8859-15,UTF-8", 1);
   EXPECT_STREQ(CodeSet_GetCurrentCodeSet(), "ISO-8859-15");
   // The second setting comes too late: the answer from the first call stays in force.
   setenv("G_FILENAME_ENCODING", "UTF-8", 1);
   EXPECT_STREQ(CodeSet_GetCurrentCodeSet(), "ISO-8859-15") << "computed once";
}

TEST(CodeSetCurrent, LocaleWhenAsked)
{
   setenv("G_FILENAME_ENCODING", "@locale", 1);
   // LC_ALL overrides the other locale variables. In the C locale glibc names the character set
   // ANSI_X3.4-1968, its name for ASCII.
   setenv("LC_ALL", "C", 1);
   EXPECT_STREQ(CodeSet_GetCurrentCodeSet(), "ANSI_X3.4-1968");
}

TEST(CodeSetUtf8, GetUtf8)
{
   // len is the sequence length, with 0 for malformed input. Overlong forms (C0 80, E0 9F BF), the
   // lead byte F5, cut-off sequences and a wrong second byte give 0. ED A0 80 and F4 90 80 80 are
   // still decoded, to 0xD800 and 0x110000, so callers that need valid Unicode must check the
   // value themselves.
   struct Case {
      std::string bytes;
      int len;
      uint32_t value;
   } const cases[] = {
       {"a", 1, 'a'},
       {"\xC0\x80", 0, 0},
       {"\xC2\x80", 2, 0x80},
       {"\xE0\x9F\xBF", 0, 0},
       {"\xED\xA0\x80", 3, 0xD800},
       {"\xF4\x90\x80\x80", 4, 0x110000},
       {"\xF0\x9D\x84\x9E", 4, 0x1D11E},
       {"\xF5\x80\x80\x80", 0, 0},
       {"\xE2\x82", 0, 0},
       {"\xE2\x28\xAC", 0, 0},
   };
   for (const Case &c : cases) {
      uint32_t value = 0;
      EXPECT_EQ(CodeSet_GetUtf8(c.bytes.data(), c.bytes.data() + c.bytes.size(), &value), c.len)
          << testing::PrintToString(c.bytes);
      // value is compared only for a decoded sequence; nothing is demanded of it after a return of
      // 0.
      if (c.len > 0) {
         EXPECT_EQ(value, c.value);
      }
   }
}

TEST(CodeSetUtf8, Validation)
{
   // The last two rows put the bad bytes at offsets 8 and 10, behind a run of ASCII, so a check
   // that takes eight bytes at a time must still inspect the rest. U+FFFF and U+10FFFF are valid;
   // 0x110000 is the first value that is not.
   struct Case {
      std::string bytes;
      bool valid;
   } const cases[] = {
       {"", true},
       {"plain ascii text, longer than eight bytes", true},
       {"a\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E", true},
       {"\xF4\x90\x80\x80", false},
       {"\xED\xA0\x80", false},
       {"\xC0\x80", false},
       {"\xEF\xBF\xBF", true},
       {"\xF4\x8F\xBF\xBF", true},
       {"abcdefgh\xE2\x82", false},
       {"abcdefghij\x80", false},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(CodeSet_IsValidUTF8(c.bytes.data(), c.bytes.size()), c.valid)
          << testing::PrintToString(c.bytes);
      // No row contains a zero byte, so the terminated form sees the same bytes as the counted
      // one.
      EXPECT_EQ(CodeSet_IsStringValidUTF8(c.bytes.c_str()), c.valid);
   }
   // 17 is eleven letters, the zero byte and five more letters. A zero byte is valid UTF-8, but
   // the String form refuses it anywhere within the given size, even as the last byte.
   std::string withNul("abcdefghijk\0lmnop", 17);
   EXPECT_TRUE(CodeSet_IsValidUTF8(withNul.data(), withNul.size()));
   EXPECT_FALSE(CodeSet_IsValidUTF8String(withNul.data(), withNul.size()));
   EXPECT_FALSE(CodeSet_IsValidUTF8String("ab\0", 3));
}

// The automaton agrees with the sequence decoder (minus surrogates and values above U+10FFFF) on
// every sequence of up to three bytes and on all four-byte lead and second-byte combinations.
TEST(CodeSetUtf8, AutomatonAgreesWithDecoder)
{
   auto decoderSays = [](const unsigned char *b, size_t n) {
      const char *p = reinterpret_cast<const char *>(b);
      const char *end = p + n;
      while (p < end) {
         uint32_t cp;
         int len = CodeSet_GetUtf8(p, end, &cp);
         // cp is looked at only after len proves non-zero, since a failed decode may leave it
         // unset. The two range checks add what the decoder lets through but the validator must
         // reject.
         if (len == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            return false;
         }
         p += len;
      }
      return true;
   };
   unsigned char b[4];
   for (unsigned x = 0; x < 256; x++) {
      for (unsigned y = 0; y < 256; y++) {
         // The third byte takes sixteen values, many at the edges of the continuation ranges (80,
         // 8F, 90, 9F, A0, BF), which keeps the run to 65536 * 16 * 3 comparisons.
         for (unsigned z : {0x00u, 0x41u, 0x7Fu, 0x80u, 0x8Fu, 0x90u, 0x9Fu, 0xA0u, 0xBFu, 0xC0u,
                            0xC2u, 0xE0u, 0xEDu, 0xF0u, 0xF4u, 0xFFu}) {
            b[0] = static_cast<unsigned char>(x);
            b[1] = static_cast<unsigned char>(y);
            b[2] = static_cast<unsigned char>(z);
            // The fourth byte is a fixed continuation byte, so a four-byte result depends on the
            // first three.
            b[3] = 0x80;
            for (size_t n : {2u, 3u, 4u}) {
               ASSERT_EQ(CodeSet_IsValidUTF8(reinterpret_cast<char *>(b), n), decoderSays(b, n))
                   << std::hex << x << " " << y << " " << z << " n " << n;
            }
         }
      }
   }
}

TEST(CodeSetUtf8, CodePointCounts)
{
   // Four code points of one, two, three and four bytes: ten bytes in all.
   const char *s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E";
   EXPECT_EQ(CodeSet_LengthInCodePoints(s), 4);
   EXPECT_EQ(CodeSet_LengthInCodePoints("a\xFF"), -1);
   EXPECT_EQ(CodeSet_CodePointOffsetToByteOffset(s, 0), 0);
   // Two code points in, "a" and the two-byte character have been passed, hence byte 3. Offset 4
   // is the end of the string and still valid; 5 is past it.
   EXPECT_EQ(CodeSet_CodePointOffsetToByteOffset(s, 2), 3);
   EXPECT_EQ(CodeSet_CodePointOffsetToByteOffset(s, 4), 10);
   EXPECT_EQ(CodeSet_CodePointOffsetToByteOffset(s, 5), -1);
   EXPECT_EQ(CodeSet_CodePointOffsetToByteOffset(s, -1), -1);
   // Offset 1 stops just before the bad byte, yet the call reports the error.
   EXPECT_EQ(CodeSet_CodePointOffsetToByteOffset("a\xFF", 1), -1);
}

TEST(CodeSetUtf8, Utf32RoundTrip)
{
   uint32_t *utf32;
   ASSERT_TRUE(CodeSet_UTF8ToUTF32("a\xC3\xA9\xF0\x9D\x84\x9E", &utf32));
   EXPECT_EQ(utf32[0], 'a');
   EXPECT_EQ(utf32[1], 0xE9u);
   EXPECT_EQ(utf32[2], 0x1D11Eu);
   // The array ends with a zero unit, which is what lets it be passed straight to the reverse
   // conversion.
   EXPECT_EQ(utf32[3], 0u);
   char *utf8;
   ASSERT_TRUE(CodeSet_UTF32ToUTF8(utf32, &utf8));
   EXPECT_STREQ(utf8, "a\xC3\xA9\xF0\x9D\x84\x9E");
   free(utf8);
   free(utf32);

   EXPECT_FALSE(CodeSet_UTF8ToUTF32("\xFF", &utf32));
   // Failure sets the output to null here, unlike CodeSet_GenericToGeneric, which leaves it
   // untouched.
   EXPECT_EQ(utf32, nullptr);
   const uint32_t tooBig[] = {'a', 0x110000, 0};
   EXPECT_FALSE(CodeSet_UTF32ToUTF8(tooBig, &utf8));
   EXPECT_EQ(utf8, nullptr);
   // Null input counts as success and yields null, so a true result does not promise a string.
   EXPECT_TRUE(CodeSet_UTF32ToUTF8(nullptr, &utf8));
   EXPECT_EQ(utf8, nullptr);
}

TEST(CodeSetJson, Escape)
{
   struct Case {
      const char *in;
      const char *out;
   } const cases[] = {
       {"\t\"\x01", "\\t\\\"\\u0001"},
       {"a/b\x7F", "a/b\x7F"},
       {"\\\b\f\n\r\x1F", "\\\\\\b\\f\\n\\r\\u001f"},
       {"caf\xC3\xA9", "caf\xC3\xA9"},
   };
   for (const Case &c : cases) {
      char *out = CodeSet_JsonEscape(c.in);
      EXPECT_STREQ(out, c.out);
      free(out);
   }
   // Invalid UTF-8, encoded surrogates included, gives null and no partial text.
   EXPECT_EQ(CodeSet_JsonEscape("a\xFF"), nullptr);
   EXPECT_EQ(CodeSet_JsonEscape("a\xED\xA0\x80"), nullptr);
}

TEST(CodeSetJson, Unescape)
{
   struct Case {
      const char *in;
      const char *out; // null: fails
   } const cases[] = {
       {"\\ud83d\\uDE00", "\xF0\x9F\x98\x80"},
       {"\\\"\\/\\\\\\b\\f\\n\\r\\t", "\"/\\\b\f\n\r\t"},
       {"\\u00e9x", "\xC3\xA9x"},
       {"\\u0000", nullptr},
       {"\\x", nullptr},
       {"abc\\", nullptr},
       {"\\u12", nullptr},
       {"\\u12g4", nullptr},
       {"\\udc00", nullptr},
       {"\\ud83d", nullptr},
       {"\\ud83dx", nullptr},
       {"\\ud83d\\u0041", nullptr},
       {"\xFF", nullptr},
       {"\xED\xB3\xB5", nullptr},
       {"\xF4\x90\x80\x80", nullptr},
   };
   for (const Case &c : cases) {
      char *out = CodeSet_JsonUnescape(c.in);
      if (c.out == nullptr) {
         EXPECT_EQ(out, nullptr) << c.in;
      } else {
         EXPECT_STREQ(out, c.out) << c.in;
      }
      // Rows that fail pass null, which free accepts.
      free(out);
   }
}

// Python's json module reads back every escaped string as the original text.
TEST(CodeSetJsonPeer, PythonReadsEscapedText)
{
   std::string text;
   // The loop starts at 1 because a zero byte would end the C string given to CodeSet_JsonEscape.
   for (int c = 1; c < 0x80; c++) {
      text.push_back(static_cast<char>(c));
   }
   text += "caf\xC3\xA9 \xF0\x9F\x98\x80";
   char *escaped = CodeSet_JsonEscape(text.c_str());
   ASSERT_NE(escaped, nullptr);
   // The script adds the surrounding quotes, since CodeSet_JsonEscape returns only the inside of a
   // JSON string. json.loads refuses raw control characters, so one left unescaped fails the run.
   auto round = runTool("/usr/bin/python3 -c 'import json,sys; "
                        "sys.stdout.buffer.write(json.loads(\"\\\"\" + "
                        "sys.stdin.buffer.read().decode() + \"\\\"\").encode())'",
                        escaped);
   free(escaped);
   ASSERT_TRUE(round.ok);
   EXPECT_EQ(round.output, text);

   auto dumped = runTool("/usr/bin/python3 -c 'import json,sys; "
                         "sys.stdout.write(json.dumps(sys.stdin.buffer.read().decode())[1:-1])'",
                         text);
   ASSERT_TRUE(dumped.ok);
   char *unescaped = CodeSet_JsonUnescape(dumped.output.c_str());
   ASSERT_NE(unescaped, nullptr);
   EXPECT_EQ(std::string(unescaped), text);
   free(unescaped);
}

TEST(CodeSetDeathTest, UnknownFlagsAndNormalisationStop)
{
   CodeSet_Init(nullptr);
   char *buf = nullptr;
   size_t size = 0;
   // Flag value 3 must end the process and not return false. EXPECT_DEATH makes the call in a
   // child process and searches its error output for the text.
   EXPECT_DEATH(CodeSet_GenericToGeneric("UTF-8", "a", 1, "UTF-8", 3, &buf, &size),
                "NOT_IMPLEMENTED lib/misc/codeset");
   EXPECT_DEATH(CodeSet_Utf8FormDToUtf8FormC("a", 1, &buf, &size), "NOT_IMPLEMENTED");
   EXPECT_DEATH(CodeSetOld_Utf8FormCToUtf8FormD("a", 1, &buf, &size), "NOT_IMPLEMENTED");
}

} // namespace
