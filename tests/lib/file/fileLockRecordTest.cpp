// Lock member records: what is formatted reads back unchanged, the older six-field form is
// converted, and records that do not fit are refused.

#include "fileLock.h"
#include "fileLockInt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

namespace fl = vlk::filelock;

struct Parsed {
   bool ok = false;
   fl::LockValues values;
};

Parsed parse(const char *text)
{
   char buffer[FILELOCK_DATA_SIZE] = {};
   memcpy(buffer, text, strnlen(text, sizeof buffer));
   std::string fields[fl::kMaxFields];
   size_t count = 0;
   Parsed p;
   p.ok = fl::parseMemberRecord(buffer, sizeof buffer, &p.values, fields, &count);
   return p;
}

TEST(FileLockRecordTest, FormattedRecordsReadBackUnchanged)
{
   // An identifier so long that the record just fits: 511 bytes and the NUL.
   const std::string fixed = "AbCdEfGhIjKlMnOp  7 X 0 lc=42";
   const std::string nearLimit(FILELOCK_DATA_SIZE - 1 - fixed.size(), '9');
   const std::string nearLimitNamed = "12-0(" + std::string(nearLimit.size() - 6, 'c') + ")";
   const std::string ids[] = {"1234-5678(vlk_test)", "1234-0", "1234", "ID", "7(x)", nearLimit,
                              nearLimitNamed};
   for (const std::string &id : ids) {
      for (const char *type : {"X", "S"}) {
         fl::LockValues own;
         own.machineID = "AbCdEfGhIjKlMnOp";
         own.executionID = id;
         own.ticket = 7;
         own.lockType = type;
         own.locationChecksum = "42";
         char buffer[FILELOCK_DATA_SIZE];
         ASSERT_TRUE(fl::formatMemberRecord(own, buffer, sizeof buffer)) << id;
         fl::LockValues back;
         std::string fields[fl::kMaxFields];
         size_t count = 0;
         ASSERT_TRUE(fl::parseMemberRecord(buffer, sizeof buffer, &back, fields, &count))
             << id.size() << " " << id;
         EXPECT_EQ(back.machineID, own.machineID);
         EXPECT_EQ(back.executionID, id);
         EXPECT_EQ(back.ticket, 7u);
         EXPECT_EQ(back.lockType, type);
         EXPECT_TRUE(back.hasLocationChecksum);
         EXPECT_EQ(back.locationChecksum, "42");
      }
   }
}

TEST(FileLockRecordTest, OlderAndDamagedForms)
{
   const std::string tail = " 3 S 5678 lc=42";
   const std::string fits(FILELOCK_DATA_SIZE - 1 - 2 - 5 - tail.size(), '1');
   const std::string tooLong(fits.size() + 1, '1');
   struct {
      std::string text;
      bool ok;
      const char *executionID;
   } const rows[] = {
       // The older form: the start time is appended to the bare process number.
       {"mid 1234 3 S 5678 lc=42", true, "1234-5678"},
       {"mid 1234 3 S 5678 x=1", true, "1234-5678"},
       // A start of 0 reads the same either way: taken as written.
       {"mid 1234 3 S 0 lc=42", true, "1234"},
       // Not six fields, or a process number with "-", "(" or ")": the current form.
       {"mid 1234 3 S 5678 lc=42 x=1", true, "1234"},
       {"mid 1234-9 3 S 5678 lc=42", true, "1234-9"},
       {"mid 12(4) 3 S 5678 lc=42", true, "12(4)"},
       // The converted record (5 bytes longer) must still fit the buffer with its NUL.
       {"m " + fits + tail, true, nullptr},
       {"m " + tooLong + tail, false, nullptr},
       // Damaged records.
       {"mid 1234-9 3 S", false, nullptr},
       {"mid 1234-9 x S 5678 lc=42", false, nullptr},
       {"mid 1234-9 3 Q 5678 lc=42", false, nullptr},
       {"mid 1234-9 3 S 5678 lc=", false, nullptr},
       {"mid 1234-9 3 S 5678 =1", false, nullptr},
       {"mid 1234-9 3 S 5678 nolc", false, nullptr},
       {"", false, nullptr},
   };
   for (const auto &r : rows) {
      Parsed p = parse(r.text.c_str());
      EXPECT_EQ(p.ok, r.ok) << r.text.size() << " " << r.text.substr(0, 40);
      if (p.ok && r.executionID != nullptr) {
         EXPECT_EQ(p.values.executionID, r.executionID) << r.text;
      }
   }
}

} // namespace
