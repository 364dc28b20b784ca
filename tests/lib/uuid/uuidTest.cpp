// UUID text forms, styles, random and location UUIDs, the firmware-table walker and the host
// search under a private root, world-wide names; python3 uuid and dmidecode as peers.

#include "uuid.h"

#include "peerCommand.h"
#include "uuidInt.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Checks UUID conversion, creation and lookup against fixed values, hand-built firmware tables and
// two outside tools. The bytes of kSample all differ, so a swapped or lost byte shows up in a
// comparison. addStructure and systemInfo build SMBIOS structures, which go straight to the table
// walker or are written below a Root, a temporary directory that UUIDHostSearch treats as the top
// of the file system.
const uint8_t kSample[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                             0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};

TEST(UuidTextTest, SpacedFormRoundTripsAndRejects)
{
   char *text = UUID_ConvertToText(kSample);
   EXPECT_STREQ(text, "01 23 45 67 89 ab cd ef-fe dc ba 98 76 54 32 10");
   uint8_t back[16];
   ASSERT_TRUE(UUID_ConvertToBin(back, text));
   EXPECT_TRUE(UUID_Equal(back, kSample));
   // In order: a stray letter, a third digit in the last byte, only 15 bytes, and no text at all.
   const char *rejects[] = {
       "01 23 45 67 89 ab cd ef-fe dc ba 98 76 54 32 10x",
       "01 23 45 67 89 ab cd ef-fe dc ba 98 76 54 32 100",
       "01 23 45 67 89 ab cd ef-fe dc ba 98 76 54 32",
       "",
   };
   for (const char *r : rejects) {
      EXPECT_FALSE(UUID_ConvertToBin(back, r)) << r;
   }
   // Reading is more lenient than writing: a single digit, a 0x prefix and trailing blanks are
   // accepted.
   EXPECT_TRUE(UUID_ConvertToBin(back, "1 23 45 67 89 ab cd ef-fe dc ba 98 76 54 32 0x10  "));
   char packed[64];
   ASSERT_NE(UUID_PackText(text, packed, sizeof packed), nullptr);
   EXPECT_STREQ(packed, "01234567-89ab-cdef-fedc-ba9876543210");
   // Text that does not parse as a UUID gives null.
   EXPECT_EQ(UUID_PackText("nope", packed, sizeof packed), nullptr);
   free(text);
}

TEST(UuidTextTest, PackedFormsAndPython)
{
   uint8_t rfc[16], efi[16];
   const char *packed = "01234567-89ab-cdef-fedc-ba9876543210";
   ASSERT_TRUE(UUID_ConvertPackedToUUIDRFC4122(rfc, packed));
   EXPECT_TRUE(UUID_Equal(rfc, kSample));
   // This form stores the first three fields in little-endian order, so 01234567 becomes 67 45 23
   // 01, 89ab becomes ab 89 and cdef becomes ef cd. The last eight bytes keep the order of the
   // text, as the whole value does in the RFC 4122 form.
   ASSERT_TRUE(UUID_ConvertPackedToBin(efi, packed));
   const uint8_t swapped[16] = {0x67, 0x45, 0x23, 0x01, 0xab, 0x89, 0xef, 0xcd,
                                0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
   EXPECT_TRUE(UUID_Equal(efi, swapped));
   // One byte too few here, and a plus sign in place of the last hyphen on the next line.
   EXPECT_FALSE(UUID_ConvertPackedToBin(efi, "01234567-89ab-cdef-fedc-ba98765432"));
   EXPECT_FALSE(UUID_ConvertPackedToBin(efi, "01234567-89ab-cdef-fedc+ba9876543210"));
   // python's bytes_le is the EFI layout.
   std::string pyLe = peerOutputTrimmed("/usr/bin/python3 -c \"import uuid; print(uuid.UUID('" +
                                            std::string(packed) + "').bytes_le.hex())\"",
                                        "\n ");
   char hex[33];
   for (int i = 0; i < 16; i++) {
      // Each call writes two digits and a terminator that the next call overwrites; the last
      // terminator lands in hex[32].
      snprintf(hex + 2 * i, 3, "%02x", efi[i]);
   }
   EXPECT_EQ(pyLe, hex);
}

TEST(UuidRandomTest, VersionAndVariantBits)
{
   std::string texts;
   for (int i = 0; i < 64; i++) {
      uint8_t u[16];
      ASSERT_TRUE(UUID_CreateRandomRFC4122V4(u));
      // The high half of byte 6 holds version 4, and the top two bits of byte 8 hold the variant,
      // binary 10.
      EXPECT_EQ(u[6] & 0xf0, 0x40);
      EXPECT_EQ(u[8] & 0xc0, 0x80);
      char packed[64];
      char *spaced = UUID_ConvertToText(u);
      UUID_PackText(spaced, packed, sizeof packed);
      free(spaced);
      // All 64 texts go on one command line, so python starts only once.
      texts += std::string(packed) + " ";
   }
   std::string verdict =
       peerOutputTrimmed("/usr/bin/python3 -c \"import sys, uuid; print(all(uuid.UUID(t)."
                         "version == 4 and uuid.UUID(t).variant == uuid.RFC_4122 for t in "
                         "sys.argv[1:]))\" " +
                             texts,
                         "\n ");
   EXPECT_EQ(verdict, "True");
   uint8_t efi[16];
   ASSERT_TRUE(UUID_CreateRandomEFI(efi));
   // The third field is little-endian in the EFI layout, which moves the version from byte 6 to
   // byte 7.
   EXPECT_EQ(efi[7] & 0xf0, 0x40);
}

TEST(UuidRandomTest, Styles)
{
   struct {
      int kind;
      UUIDStyle style;
   } const rows[] = {{0, UUID_STYLE_LOCATION},
                     {1, UUID_STYLE_RANDOM},
                     {2, UUID_STYLE_SERVER_FIRST},
                     {3, UUID_STYLE_SERVER_SECOND}};
   for (const auto &r : rows) {
      char *text = UUID_CreateRandomStyled(0x42, r.kind);
      ASSERT_NE(text, nullptr);
      uint8_t u[16];
      ASSERT_TRUE(UUID_ConvertToBin(u, text));
      EXPECT_EQ(UUID_GetStyle(u), r.style);
      // Only kinds 2 and 3 carry the server number, so they match 0x42 and not 0x43; the other two
      // kinds match neither.
      EXPECT_EQ(UUID_IsGeneratedByServer(u, 0x42), r.kind >= 2);
      EXPECT_FALSE(UUID_IsGeneratedByServer(u, 0x43));
      free(text);
   }
   char *text = UUID_CreateRandom();
   // The text of a random-style UUID begins with the byte 52.
   EXPECT_EQ(strncmp(text, "52 ", 3), 0);
   free(text);
   uint8_t other[16] = {0x00};
   EXPECT_EQ(UUID_GetStyle(other), UUID_STYLE_OTHER);
}

TEST(UuidRandomDeathTest, UnknownKindStops)
{
   EXPECT_DEATH(UUID_CreateRandomStyled(1, 4), "NOT_REACHED");
}

TEST(UuidTextDeathTest, SmallBufferStops)
{
   // The spaced text has 32 digits and 15 separators, 47 characters in all, so with its terminator
   // it needs 48 bytes, one more than this buffer has.
   char buf[47];
   EXPECT_DEATH(UUID_ConvertToTextBuf(kSample, buf, sizeof buf), "Buffer too small");
}

TEST(UuidLocationTest, StableAndStyled)
{
   char *a = UUID_CreateLocation("/tmp", 1);
   // Both spellings lead to the same directory, so the path has to be resolved before it enters
   // the UUID.
   char *b = UUID_CreateLocation("/tmp/../tmp", 1);
   ASSERT_NE(a, nullptr);
   EXPECT_STREQ(a, b);
   uint8_t u[16];
   ASSERT_TRUE(UUID_ConvertToBin(u, a));
   EXPECT_EQ(UUID_GetStyle(u), UUID_STYLE_LOCATION);
   char *c = UUID_CreateLocation("/no/such/path", 1);
   EXPECT_STRNE(a, c);
   EXPECT_EQ(UUID_CreateLocation("/tmp", 3), nullptr);
   free(a);
   free(b);
   free(c);
}

// A structure: type, formatted length, handle, the formatted bytes, then strings.
void addStructure(std::vector<uint8_t> &t, uint8_t type, std::vector<uint8_t> formatted,
                  const std::string &strings)
{
   t.push_back(type);
   // The length counts the four header bytes too: the 20 bytes from systemInfo give 24. It does
   // not cover the strings.
   t.push_back(uint8_t(formatted.size() + 4));
   t.push_back(0);
   t.push_back(0);
   for (uint8_t b : formatted) {
      t.push_back(b);
   }
   for (char c : strings) {
      t.push_back(uint8_t(c));
   }
   // The string area ends with an empty string. Callers pass each string with its terminator, so
   // one more zero closes the area; without strings two zeros are needed.
   if (strings.empty()) {
      t.push_back(0);
   }
   t.push_back(0);
}

// Four string numbers come first, so together with the four header bytes the UUID starts at offset
// 8 of the structure.
std::vector<uint8_t> systemInfo(const uint8_t uuid[16])
{
   std::vector<uint8_t> f = {1, 1, 1, 1}; // manufacturer .. serial string numbers
   for (int i = 0; i < 16; i++) {
      f.push_back(uuid[i]);
   }
   return f;
}

TEST(UuidFirmwareTest, WalkerTable)
{
   std::vector<uint8_t> good;
   // The explicit length keeps the embedded zero, which a plain C string conversion would cut off:
   // "BIOS" and its terminator make 5.
   addStructure(good, 0, {1, 2, 3}, std::string("BIOS\0", 5));
   addStructure(good, 1, systemInfo(kSample), std::string("Maker\0Model\0", 12));
   addStructure(good, 127, {}, "");
   uint8_t u[16];
   ASSERT_TRUE(UUIDFindInFirmwareTable(good.data(), good.data() + good.size(), -1, u));
   EXPECT_TRUE(UUID_Equal(u, kSample));
   // The third argument is the expected number of structures, and -1 leaves it open. The table has
   // three, so 3 is accepted, while 2 is refused even though the UUID sits in the second
   // structure.
   EXPECT_TRUE(UUIDFindInFirmwareTable(good.data(), good.data() + good.size(), 3, u));
   EXPECT_FALSE(UUIDFindInFirmwareTable(good.data(), good.data() + good.size(), 2, u));
   // One byte less removes the end of the last structure, and the whole table is refused although
   // the UUID comes earlier.
   EXPECT_FALSE(UUIDFindInFirmwareTable(good.data(), good.data() + good.size() - 1, -1, u));

   // A UUID of sixteen zero bytes counts as not set, so nothing is found.
   const uint8_t zero[16] = {};
   std::vector<uint8_t> unset;
   addStructure(unset, 1, systemInfo(zero), "");
   EXPECT_FALSE(UUIDFindInFirmwareTable(unset.data(), unset.data() + unset.size(), -1, u));

   // A length of 3 is smaller than the four-byte header it has to include.
   std::vector<uint8_t> shortOne = {1, 3, 0, 0, 0, 0};
   EXPECT_FALSE(UUIDFindInFirmwareTable(shortOne.data(), shortOne.data() + shortOne.size(), -1, u));
   // A length of 200 reaches far beyond the four bytes that are there.
   std::vector<uint8_t> tooLong = {1, 200, 0, 0};
   EXPECT_FALSE(UUIDFindInFirmwareTable(tooLong.data(), tooLong.data() + tooLong.size(), -1, u));
}

// Makes a fresh directory and removes it with its content when it goes out of scope. Paths given
// to write start with a slash, because they are joined to dir without a separator.
struct Root {
   std::string dir;
   Root()
   {
      // This has to be a writable array, because mkdtemp replaces the X characters in place.
      char tmpl[] = "/tmp/vlkuuid-XXXXXX";
      dir = mkdtemp(tmpl);
   }
   ~Root() { peerOutput("rm -rf " + dir); }
   void write(const std::string &rel, const std::vector<uint8_t> &data)
   {
      peerOutput("mkdir -p $(dirname " + dir + rel + ")");
      FILE *f = fopen((dir + rel).c_str(), "wb");
      ASSERT_NE(f, nullptr);
      fwrite(data.data(), 1, data.size(), f);
      fclose(f);
   }
};

TEST(UuidFirmwareTest, SearchOrderUnderRoot)
{
   uint8_t u[16];
   {
      Root root;
      // An empty root has none of the sources, so the search fails and does not fall back to the
      // real machine.
      EXPECT_FALSE(UUIDHostSearch(root.dir, false, u));
      std::vector<uint8_t> table;
      addStructure(table, 1, systemInfo(kSample), "");
      root.write("/sys/firmware/dmi/tables/DMI", table);
      ASSERT_TRUE(UUIDHostSearch(root.dir, true, u));
      EXPECT_TRUE(UUID_Equal(u, kSample));
      // These eight bytes stand in for the header and the string numbers, which puts the UUID at
      // offset 8 again.
      std::vector<uint8_t> entry(8, 0);
      uint8_t other[16];
      for (int i = 0; i < 16; i++) {
         other[i] = uint8_t(0xa0 + i);
      }
      for (uint8_t b : other) {
         entry.push_back(b);
      }
      root.write("/sys/firmware/dmi/entries/1-0/raw", entry);
      ASSERT_TRUE(UUIDHostSearch(root.dir, false, u));
      // The table with kSample is still in place, so this result shows that the single entry is
      // taken before it.
      EXPECT_TRUE(UUID_Equal(u, other));
   }
   {
      // The legacy area: a checksummed "_DMI_" entry at 0xF0010 pointing at a table.
      Root root;
      // The image reaches 4096 bytes past 1 MB, which leaves room for the table at 0x100000.
      std::vector<uint8_t> mem(0x100000 + 0x1000, 0);
      std::vector<uint8_t> table;
      addStructure(table, 1, systemInfo(kSample), "");
      memcpy(&mem[0x100000], table.data(), table.size());
      uint8_t *e = &mem[0xf0010];
      memcpy(e, "_DMI_", 5);
      // The entry gives the table's length from byte 6, its address in little-endian order from
      // byte 8, here 00 00 10 00 for 0x100000, and the number of structures from byte 12.
      e[6] = uint8_t(table.size());
      e[8] = 0x00;
      e[9] = 0x00;
      e[10] = 0x10;
      e[12] = 1;
      uint8_t sum = 0;
      for (int i = 0; i < 15; i++) {
         sum = uint8_t(sum + e[i]);
      }
      // The 15 bytes must add up to 0 modulo 256. Byte 5 was still zero while summing, so the
      // negated sum completes it.
      e[5] = uint8_t(-sum);
      root.write("/dev/mem", mem);
      ASSERT_TRUE(UUIDHostSearch(root.dir, true, u));
      EXPECT_TRUE(UUID_Equal(u, kSample));
   }
}

TEST(UuidHostTest, HostIdFallbacks)
{
   uint8_t u[16] = {};
   EXPECT_EQ(UUIDHostIdText(false, u, 0, 0x12ab34cd), "12ab34cd");
   char *proper = UUID_ProperHostUUID();
   // The same host id gives the proper host UUID when the third argument is 0, and eight
   // zero-padded hex digits when it is -1.
   EXPECT_EQ(UUIDHostIdText(false, u, 0, 0x7f0101), proper);
   EXPECT_EQ(UUIDHostIdText(false, u, -1, 0x7f0101), "007f0101");
   // Once a firmware UUID is given as found, it is used and the host id plays no part.
   EXPECT_EQ(UUIDHostIdText(true, kSample, 0, 0),
             "01 23 45 67 89 ab cd ef-fe dc ba 98 76 54 32 10");
   uint8_t p[16];
   ASSERT_TRUE(UUID_ConvertToBin(p, proper));
   EXPECT_EQ(UUID_GetStyle(p), UUID_STYLE_RANDOM);
   free(proper);
   char *a = UUID_GetHostUUID();
   ASSERT_NE(a, nullptr);
   EXPECT_STREQ(a, UUIDGetHostId(0));
   free(a);
}

TEST(UuidHostTest, MatchesDmidecode)
{
   std::string dmi = peerOutputTrimmed("dmidecode -s system-uuid 2>/dev/null", "\n ");
   uint8_t firmware[16];
   // The packed form has 36 characters. Other output, such as none at all when the tool is
   // missing, skips the test, and so does a host where the search finds nothing.
   if (dmi.size() != 36 || !UUIDHostSearch("", false, firmware)) {
      GTEST_SKIP() << "no DMI tables on this machine";
   }
   // dmidecode shows the first three fields in little-endian order (SMBIOS 2.6 and later).
   uint8_t fromText[16];
   ASSERT_TRUE(UUID_ConvertPackedToBin(fromText, dmi.c_str()));
   EXPECT_TRUE(UUID_Equal(fromText, firmware)) << dmi;
}

TEST(UuidWwnTest, Layout)
{
   uint64_t ux = WWNGEN_GenerateUxWwn(0xabcdef12);
   ASSERT_NE(ux, 0u);
   // The top four bits hold the name's format, 2. Bit 59 then separates the Ux names, where it is
   // set, from the host and admin names, where it is clear.
   EXPECT_EQ(ux >> 60, 2u);
   EXPECT_EQ((ux >> 59) & 1, 1u);
   // Only the low 24 bits of the number fit, so 0xabcdef12 leaves 0xcdef12.
   EXPECT_EQ(ux & 0xffffff, 0xcdef12u);
   EXPECT_EQ((ux >> 24) & 0xffffff, uint64_t(kWwnOui));
   uint64_t host = WWNGEN_GenerateHostWwn(0x1234);
   uint64_t admin = WWNGEN_GenerateAdminWwn(0x7ffff);
   EXPECT_EQ((host >> 59) & 1, 0u);
   EXPECT_EQ((admin >> 59) & 1, 0u);
   EXPECT_EQ((host >> 8) & 0xffff, 0x1234u);
   // The admin number takes 19 bits from bit 5 up; 0x7ffff sets them all, so a narrower field
   // would lose some.
   EXPECT_EQ((admin >> 5) & 0x7ffff, 0x7ffffu);
   // In the top 16 bits 0x800 is bit 59 (48 + 11), the one bit in which the two names may differ
   // here.
   EXPECT_EQ(host >> 48, (ux >> 48) & ~uint64_t(0x800));
}

} // namespace
