// Guest statistics records: valid and invalid shapes, with the messages they produce.

#include "guestStats.h"

#include "str.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::pair<uint32_t, std::string>> gMessages;

void capture(uint32_t level, const char *fmt, va_list args) VLK_PRINTF(2, 0);

void capture(uint32_t level, const char *fmt, va_list args)
{
   char line[512];
   Str_Vsnprintf(line, sizeof line, fmt, args);
   gMessages.emplace_back(level, line);
}

// Builds records byte by byte.
struct Record {
   std::vector<uint8_t> bytes;

   Record &flags(uint32_t f)
   {
      for (int i = 0; i < 4; i++) {
         bytes.push_back(static_cast<uint8_t>(f >> (8 * i)));
      }
      return *this;
   }
   Record &datum(const std::vector<uint8_t> &payload)
   {
      bytes.push_back(static_cast<uint8_t>(payload.size()));
      bytes.push_back(static_cast<uint8_t>(payload.size() >> 8));
      bytes.insert(bytes.end(), payload.begin(), payload.end());
      return *this;
   }
   Record &text(const std::string &s) { return datum(std::vector<uint8_t>(s.begin(), s.end())); }
   Record &u32(uint32_t v)
   {
      return datum({uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
   }
   Record &raw(std::initializer_list<uint8_t> b)
   {
      bytes.insert(bytes.end(), b);
      return *this;
   }
};

const std::string kNs("ns\0", 3);

class GuestStatsTest : public testing::Test {
 protected:
   void SetUp() override
   {
      gMessages.clear();
      GuestStats_InitTransport(capture);
   }
   void TearDown() override { GuestStats_InitTransport(nullptr); }

   bool validate(const Record &r)
   {
      // An exact-size heap copy, so a read past the end is caught by the address sanitizer.
      std::vector<uint8_t> copy(r.bytes);
      return GuestStats_ValidateData(copy.empty() ? nullptr : copy.data(), copy.size());
   }
   bool said(const std::string &piece)
   {
      for (const auto &m : gMessages) {
         if (m.second.find(piece) != std::string::npos) {
            return true;
         }
      }
      return false;
   }
};

TEST_F(GuestStatsTest, NilStatAndValuePresent)
{
   EXPECT_TRUE(validate(Record().flags(0x0A).text(kNs).u32(GUESTSTAT_TYPE_NIL)));
   EXPECT_TRUE(said("Obtained stat type 1, typeSize=0, offset=9"));
   EXPECT_FALSE(validate(Record().flags(0x8A).text(kNs).u32(GUESTSTAT_TYPE_NIL).u32(5)));
   EXPECT_TRUE(said("Unexpected value present for NIL stat, valueSize=4, offset=15"));
}

struct Case {
   const char *what;
   Record record;
   bool valid;
   const char *message;
};

std::vector<Case> cases()
{
   const std::vector<uint8_t> none;
   return {
       {"empty record", Record(), true, nullptr},
       {"id 1", Record().flags(0x06).text(kNs).u32(1), false, "Invalid id, found=1, offset=9"},
       {"id 2", Record().flags(0x06).text(kNs).u32(2), true, nullptr},
       {"id without namespace", Record().flags(0x04).u32(7), false,
        "Id without namespace for stat, offset=4"},
       {"namespace from an earlier stat", Record().flags(0x02).text(kNs).flags(0x04).u32(7), true,
        nullptr},
       {"double with 4 bytes", Record().flags(0x88).u32(11).u32(0), true, nullptr},
       {"double with 2 bytes", Record().flags(0x88).u32(11).datum({1, 2}), false,
        "Invalid valueSize for floating point stat, found=2"},
       {"float with 8 bytes", Record().flags(0x88).u32(10).datum({1, 2, 3, 4, 5, 6, 7, 8}), false,
        "floating point"},
       {"int32 with 8 bytes", Record().flags(0x88).u32(6).datum({1, 2, 3, 4, 5, 6, 7, 8}), false,
        "Invalid valueSize for int stat, found=8"},
       {"int64 with 3 bytes", Record().flags(0x88).u32(8).datum({1, 2, 3}), false, "int stat"},
       {"uint8 with 1 byte", Record().flags(0x88).u32(3).datum({1}), true, nullptr},
       {"int without value", Record().flags(0x08).u32(9), true, nullptr},
       {"empty namespace", Record().flags(0x02).datum({0}), false,
        "Illegal empty string for type=namespace, len=1"},
       {"empty string value", Record().flags(0x88).u32(12).datum({0}), true, nullptr},
       {"string value without NUL", Record().flags(0x88).u32(12).text("ab"), false,
        "Missing NUL terminator for stat"},
       {"string value starting with NUL", Record().flags(0x88).u32(12).datum({0, 'a', 0}), false,
        "Starting NUL for stat"},
       {"bad UTF-8 namespace", Record().flags(0x02).datum({0xC3, 0x28, 0}), false,
        "Invalid UTF8 string value for namespace"},
       {"opaque", Record().flags(0x88).u32(13).datum({0, 1, 2, 3, 4, 5, 6}), true, nullptr},
       {"unknown type", Record().flags(0x08).u32(14), false,
        "Unknown value type for stat, found=14"},
       {"type 0", Record().flags(0x08).u32(0), false, "Invalid value type, found=0"},
       {"type datum of 3 bytes", Record().flags(0x08).datum({1, 0, 0}), false,
        "Invalid dataSize for UInt datum, found=3"},
       {"type above 32 bits", Record().flags(0x08).datum({0, 0, 0, 0, 1, 0, 0, 0}), false,
        "Invalid value type, found=4294967296"},
       {"units 0", Record().flags(0x20).datum(none), false, "Invalid unit, found=0"},
       {"units 3", Record().flags(0x20).datum({3}), true, nullptr},
       {"unknown datum skipped", Record().flags(0x01).datum({9, 9, 9}), true, nullptr},
       {"no flags", Record().flags(0), false, "No datum flags set in stat header? offset=0"},
       {"one stray byte", Record().flags(0x20).datum({3}).raw({1}), false,
        "smaller than stat header size"},
       {"three stray bytes", Record().flags(0x20).datum({3}).raw({1, 2, 3}), false,
        "dataSize (3 bytes) smaller than stat header size (4 bytes)"},
       {"datum runs past the end", Record().flags(0x20).raw({200, 0, 1}), false,
        "Datum entry too small, found 3 bytes, expected min 202 bytes"},
       {"datum header cut", Record().flags(0x20).raw({1}), false,
        "Datum header too small, found 1 bytes, expected min 2 bytes"},
       {"second datum missing", Record().flags(0x22).text(kNs), false, "Datum header too small"},
   };
}

TEST_F(GuestStatsTest, RecordTable)
{
   for (const Case &c : cases()) {
      gMessages.clear();
      EXPECT_EQ(c.valid, validate(c.record)) << c.what;
      if (c.message != nullptr) {
         EXPECT_TRUE(said(c.message))
             << c.what << ": " << (gMessages.empty() ? "" : gMessages.back().second);
      }
   }
}

TEST_F(GuestStatsTest, LevelsAndDroppedMessages)
{
   EXPECT_FALSE(validate(Record().flags(0x02).datum({0})));
   ASSERT_FALSE(gMessages.empty());
   EXPECT_EQ(9u, gMessages.back().first);
   gMessages.clear();
   EXPECT_FALSE(validate(Record().flags(0)));
   EXPECT_EQ(8u, gMessages.back().first);
   GuestStats_InitTransport(nullptr);
   gMessages.clear();
   EXPECT_FALSE(validate(Record().flags(0)));
   EXPECT_TRUE(gMessages.empty());
}

TEST_F(GuestStatsTest, ReadDatums)
{
   const uint8_t bytes[8] = {0xFE, 0xFF, 0xFF, 0xFF, 0, 0, 0x80, 0x3F};
   int64_t s;
   uint64_t u;
   double d;
   ASSERT_TRUE(GuestStats_ReadIntDatum(bytes, 1, 0, &s));
   EXPECT_EQ(-2, s);
   ASSERT_TRUE(GuestStats_ReadIntDatum(bytes, 4, 0, &s));
   EXPECT_EQ(-2, s);
   ASSERT_TRUE(GuestStats_ReadUintDatum(bytes, 2, 0, &u));
   EXPECT_EQ(0xFFFEu, u);
   ASSERT_TRUE(GuestStats_ReadUintDatum(bytes, 0, 0, &u));
   EXPECT_EQ(0u, u);
   ASSERT_TRUE(GuestStats_ReadFloatDatum(bytes + 4, 4, 0, &d));
   EXPECT_EQ(1.0, d);
   ASSERT_TRUE(GuestStats_ReadFloatDatum(bytes, 0, 0, &d));
   EXPECT_EQ(0.0, d);
   EXPECT_FALSE(GuestStats_ReadFloatDatum(bytes, 2, 7, &d));
   EXPECT_TRUE(said("Invalid dataSize for Float datum, found=2, offset=7"));
   EXPECT_FALSE(GuestStats_ReadIntDatum(bytes, 5, 3, &s));
   EXPECT_TRUE(said("Invalid dataSize for Int datum, found=5, offset=3"));
}

} // namespace
