// Known-host identities: hex and Base64 forms, the file db with hashed and plain host names
// and its two delete methods, and the in-memory db with reference counts and expiry.

#include "sslId.h"

#include "sslIdInt.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads in binary so the sizes and offsets checked below are the bytes on disk. A file that cannot
// be opened gives an empty string.
std::string readFile(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::stringstream ss;
   ss << in.rdbuf();
   return ss.str();
}

// Gives a test its own directory and removes it with its contents when the test scope ends, also
// when an ASSERT returns early.
struct TempDir {
   std::string dir;
   TempDir()
   {
      char tmpl[] = "/tmp/vlksslid-XXXXXX";
      dir = mkdtemp(tmpl);
   }
   // The negation uses the result of system(), which a plain cast to void does not always do for a
   // warn_unused_result function.
   ~TempDir() { (void)!system(("rm -rf " + dir).c_str()); }
};

const uint8_t kDigest[20] = {0xde, 0xad, 0xbe, 0xef, 1,  2,  3,  4,  5,  6,
                             7,    8,    9,    10,   11, 12, 13, 14, 15, 16};

TEST(SslIdTest, HexDumpForms)
{
   // Groups may have one digit and either case; output is always two lowercase digits, so 5
   // becomes 05.
   SslId *id = SslId_FromHexDump(SSLID_TYPE_CERT_SHA1, "aB:5:ff");
   ASSERT_NE(id, nullptr);
   EXPECT_EQ(SslId_GetBinarySize(id), 3u);
   EXPECT_STREQ(SslId_GetAsHexDump(id), "ab:05:ff");
   // Sizes count the terminating NUL: three bytes take 6 digits, 2 colons and the NUL, which is 9.
   // Base64 takes 4 characters and the NUL, which is 5.
   EXPECT_EQ(SslId_GetHexDumpSize(id), 9u);
   EXPECT_STREQ(SslId_GetAsBase64(id), "qwX/");
   EXPECT_EQ(SslId_GetBase64Size(id), 5u);
   SslId *again = SslId_FromBase64(SSLID_TYPE_CERT_SHA1, "qwX/");
   EXPECT_TRUE(SslId_Equals(id, again));
   SslId_Release(again);
   SslId_Release(id);
   // Blanks before a colon, one trailing colon and extra leading zeros are accepted, since 0001
   // still fits a byte.
   const char *ok[] = {"01 :02\t:03", "01:", "0001:2"};
   for (const char *t : ok) {
      SslId *x = SslId_FromHexDump(1, t);
      EXPECT_NE(x, nullptr) << t;
      SslId_Release(x);
   }
   // Rejected: empty text or groups, a leading blank, a blank after a colon, other separators,
   // non-hex digits, and 100, which is 256 and too big for a byte.
   const char *bad[] = {"", "01,02", "01: 02", "100", "0g", " 01", ":01", "01::02"};
   for (const char *t : bad) {
      EXPECT_EQ(SslId_FromHexDump(1, t), nullptr) << t;
   }
   EXPECT_EQ(SslId_FromBase64(1, "***"), nullptr);
   EXPECT_EQ(SslId_FromBinary(1, kDigest, 0), nullptr);
}

TEST(SslIdDeathTest, SmallBuffersStop)
{
   SslId *id = SslId_FromBinary(1, kDigest, 20);
   // One byte short: 20 bytes need 40 digits, 19 colons and a NUL, which is 60. EXPECT_DEATH runs
   // the call in a child process, so id is still valid here afterwards.
   char buf[59];
   EXPECT_DEATH(SslId_ToHexDump(id, buf, sizeof buf), "VERIFY");
   uint8_t bin[19];
   EXPECT_DEATH(SslId_ToBinary(id, bin, sizeof bin), "VERIFY");
   SslId_Release(id);
}

TEST(SslIdTest, HostFieldsAndLines)
{
   EXPECT_TRUE(SslIdHostFieldMatches("alpha,Beta.example", "BETA.EXAMPLE"));
   EXPECT_FALSE(SslIdHostFieldMatches("alpha,beta", "gamma"));
   // A field with the hashed prefix but malformed parts is no match rather than an error.
   EXPECT_FALSE(SslIdHostFieldMatches("|1|short|x", "alpha"));
   std::string f[3];
   size_t off[3];
   ASSERT_TRUE(SslIdSplitLine(" \thost\tcert-sha1  AAAA\r\n", f, off));
   EXPECT_EQ(f[0], "host");
   EXPECT_EQ(f[1], "cert-sha1");
   EXPECT_EQ(f[2], "AAAA");
   // Offsets count from the start of the raw line: one space, one tab, four letters of host and a
   // tab put the second field at 7.
   EXPECT_EQ(off[1], 7u);
   EXPECT_FALSE(SslIdSplitLine("host cert-sha1", f, off));
}

TEST(SslIdFileDbTest, HashedAndPlainLines)
{
   TempDir tmp;
   std::string path = tmp.dir + "/known";
   SslIdDb_InitFileDbBackend();
   // Opening does not create the file, so a missing path gives null.
   EXPECT_EQ(SslIdDb_OpenFileDb(path.c_str(), true), nullptr);
   SslIdDb *hashed = SslIdDb_CreateFileDb(path.c_str(), SslIdFileDb_GetHashHostNamesDefault());
   ASSERT_NE(hashed, nullptr);
   struct stat st;
   ASSERT_EQ(stat(path.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0600u);
   EXPECT_TRUE(SslIdFileDb_GetHashHostNames(hashed));
   SslId *id = SslId_FromBinary(SSLID_TYPE_CERT_SHA1, kDigest, 20);
   ASSERT_TRUE(SslIdDb_AddKnownId(hashed, "server.example", id));
   std::string text = readFile(path);
   EXPECT_EQ(text.substr(0, 3), "|1|");
   EXPECT_EQ(text.find("server"), std::string::npos);
   // The hashed host field is 60 characters: 3 for the |1| prefix, 28 for each of two Base64
   // values of 20 bytes, and 1 for the separator between them.
   EXPECT_EQ(text.find(' '), 60u);
   SslId *got = SslIdDb_GetKnownId(hashed, "server.example", SSLID_TYPE_CERT_SHA1);
   ASSERT_NE(got, nullptr);
   EXPECT_TRUE(SslId_Equals(got, id));
   SslId_Release(got);
   // A hash covers the exact spelling, so case matters here, while the plain lines below match in
   // any case.
   EXPECT_EQ(SslIdDb_GetKnownId(hashed, "SERVER.example", SSLID_TYPE_CERT_SHA1), nullptr);
   EXPECT_EQ(SslIdDb_GetKnownId(hashed, "server.example", SSLID_TYPE_NONE), nullptr);

   // A second handle on the same file with hashing off: its new line is plain, next to the hashed
   // one.
   SslIdDb *plain = SslIdDb_OpenFileDb(path.c_str(), false);
   ASSERT_NE(plain, nullptr);
   SslId *other = SslId_FromHexDump(SSLID_TYPE_CERT_SHA1, "01:02:03");
   ASSERT_TRUE(SslIdDb_AddKnownId(plain, "one.example,two.example", other));
   got = SslIdDb_GetKnownId(plain, "TWO.EXAMPLE", SSLID_TYPE_CERT_SHA1);
   ASSERT_NE(got, nullptr);
   EXPECT_TRUE(SslId_Equals(got, other));
   SslId_Release(got);
   // The line for one.example also names two.example, and the delete is expected to report
   // failure.
   EXPECT_FALSE(SslIdDb_DeleteKnownId(plain, "one.example", SSLID_TYPE_CERT_SHA1));

   SslId_Release(id);
   SslId_Release(other);
   SslIdDb_CloseFileDb(plain);
   SslIdDb_CloseFileDb(hashed);
}

TEST(SslIdFileDbTest, DeleteByMarkAndByRemove)
{
   TempDir tmp;
   std::string path = tmp.dir + "/known";
   SslIdDb_InitFileDbBackend();
   SslIdDb *db = SslIdDb_CreateFileDb(path.c_str(), false);
   ASSERT_NE(db, nullptr);
   SslId *a = SslId_FromHexDump(1, "0a:0b");
   SslId *b = SslId_FromHexDump(1, "0c:0d");
   ASSERT_TRUE(SslIdDb_AddKnownId(db, "first", a));
   ASSERT_TRUE(SslIdDb_AddKnownId(db, "second", b));
   ASSERT_TRUE(SslIdDb_AddKnownId(db, "third", a));
   std::string before = readFile(path);

   // Marking overwrites the first letter of the type with an underscore in place, so cert-sha1
   // becomes _ert-sha1, the file keeps its size and lookups no longer find the entry.
   SslIdDb_SetFileDbDeleteMethod(db, SSLID_DELETE_MARK);
   ASSERT_TRUE(SslIdDb_DeleteKnownId(db, "first", 1));
   std::string marked = readFile(path);
   EXPECT_EQ(marked.size(), before.size());
   EXPECT_EQ(marked.substr(0, 16), "first _ert-sha1 ");
   EXPECT_EQ(SslIdDb_GetKnownId(db, "first", 1), nullptr);

   // Removing takes the whole line out, so the file shrinks by exactly that line, 22 bytes with
   // its newline. DA0= is the Base64 form of 0c 0d.
   SslIdDb_SetFileDbDeleteMethod(db, SSLID_DELETE_REMOVE);
   ASSERT_TRUE(SslIdDb_DeleteKnownId(db, "second", 1));
   std::string removed = readFile(path);
   EXPECT_EQ(removed.size(), before.size() - strlen("second cert-sha1 DA0=\n"));
   EXPECT_EQ(removed.find("second"), std::string::npos);
   // The third entry holds the same id as the marked first one, so this shows that deletion goes
   // by host and not by id.
   SslId *third = SslIdDb_GetKnownId(db, "third", 1);
   ASSERT_NE(third, nullptr);
   SslId_Release(third);
   EXPECT_FALSE(SslIdDb_DeleteKnownId(db, "second", 1));

   SslId_Release(a);
   SslId_Release(b);
   SslIdDb_CloseFileDb(db);
}

// Time in microseconds returned by fakeClock, moved by hand so that expiry can be tested without
// waiting.
uint64_t gNowUs;
uint64_t fakeClock()
{
   return gNowUs;
}

TEST(SslIdMemoryDbTest, ReferenceCountsAndExpiry)
{
   SslIdMemoryDbSetClock(fakeClock);
   gNowUs = 1000;
   SslIdDb *db = SslIdDb_OpenMemoryDb();
   SslId *id = SslId_FromHexDump(1, "aa:bb");
   // Host names differ in case but share one entry, so the two adds count as two references. The
   // first delete leaves the entry, the second drops it.
   ASSERT_TRUE(SslIdDb_AddKnownId(db, "Host", id));
   ASSERT_TRUE(SslIdDb_AddKnownId(db, "host", id));
   ASSERT_TRUE(SslIdDb_DeleteKnownId(db, "HOST", 1));
   SslId *got = SslIdDb_GetKnownId(db, "host", 1);
   ASSERT_NE(got, nullptr);
   EXPECT_TRUE(SslId_Equals(got, id));
   SslId_Release(got);
   ASSERT_TRUE(SslIdDb_DeleteKnownId(db, "host", 1));
   EXPECT_EQ(SslIdDb_GetKnownId(db, "host", 1), nullptr);
   // Deleting an absent entry succeeds here, unlike in the file db, where it returns false.
   EXPECT_TRUE(SslIdDb_DeleteKnownId(db, "host", 1));

   ASSERT_TRUE(SslIdDb_AddKnownId(db, "old", id));
   // 301 seconds, enough for the old entry to expire while the one added after the jump stays.
   gNowUs += 301000000;
   ASSERT_TRUE(SslIdDb_AddKnownId(db, "new", id));
   EXPECT_EQ(SslIdDb_GetKnownId(db, "old", 1), nullptr);
   got = SslIdDb_GetKnownId(db, "new", 1);
   EXPECT_NE(got, nullptr);
   SslId_Release(got);
   SslId_Release(id);
   SslIdDb_CloseMemoryDb(db);
   // The clock is global to the memory db, so it is reset for whatever runs next.
   SslIdMemoryDbSetClock(nullptr);
}

} // namespace
