// The sorted descriptor database.

#include "ddb.h"

#include "stderrLog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {

// Exercises the descriptor database through its C interface: sorted storage, replacement, numeric
// reads, comparison and logging. The smart pointer destroys each database when its test ends.
// Strings and lists returned by the library belong to the caller, so small helpers copy them into
// C++ values and free them. Log checks hold a StderrLog only around the calls whose output
// matters.
struct DDBDeleter {
   void operator()(DDB *db) const { DDBDestroy(db); }
};
using DDBPtr = std::unique_ptr<DDB, DDBDeleter>;

std::string take(char *s)
{
   // A null result becomes "<null>", since a std::string cannot be built from a null pointer and
   // tests need to compare a missing key.
   std::string r = s != nullptr ? s : "<null>";
   free(s);
   return r;
}

std::vector<std::string> names(const DDB *db)
{
   std::vector<std::string> out;
   char **list = DDBEnumerate(db);
   // The list ends with a null pointer, and an empty database still gives a list. Each name is
   // freed by take, then the array itself below.
   for (char **p = list; *p != nullptr; p++) {
      out.push_back(take(*p));
   }
   free(list);
   return out;
}

TEST(DDBTest, SetKeepsOrderAndReplaces)
{
   DDBPtr db(DDBCreate());
   DDBSet(db.get(), "ddb.geometry.heads", "%d", 16);
   DDBSet(db.get(), "adapterType", "%s", "lsilogic");
   DDBSet(db.get(), "ddb.geometry.cylinders", "%u", 1024u);
   EXPECT_EQ(
       (std::vector<std::string>{"adapterType", "ddb.geometry.cylinders", "ddb.geometry.heads"}),
       names(db.get()));
   {
      StderrLog log;
      // Storing the value a key already has must log nothing; only a real change is reported, with
      // the old value.
      DDBSet(db.get(), "ddb.geometry.heads", "%d", 16);
      EXPECT_EQ(std::string::npos, log.text().find("DDB:"));
   }
   {
      StderrLog log;
      DDBSet(db.get(), "ddb.geometry.heads", "%d", 255);
      EXPECT_NE(std::string::npos,
                log.text().find("DDB: \"ddb.geometry.heads\" = \"255\" (was \"16\")"));
   }
   EXPECT_EQ("255", take(DDBGet(db.get(), "ddb.geometry.heads")));
   EXPECT_EQ("<null>", take(DDBGet(db.get(), "missing")));
   EXPECT_EQ("<null>", take(DDBGet(nullptr, "adapterType")));
}

TEST(DDBTest, NumericReads)
{
   DDBPtr db(DDBCreate());
   DDBSet(db.get(), "neg", "-1");
   DDBSet(db.get(), "big", "%lu", 0x123456789UL);
   DDBSet(db.get(), "text", "abc");
   uint32_t v32 = 7;
   uint64_t v64 = 7;
   // "-1" is accepted by the unsigned read and wraps to the largest 32-bit value.
   EXPECT_TRUE(DDBGetUint32(db.get(), "neg", &v32));
   EXPECT_EQ(0xFFFFFFFFu, v32);
   EXPECT_TRUE(DDBGetUint64(db.get(), "big", &v64));
   EXPECT_EQ(0x123456789u, v64);
   EXPECT_FALSE(DDBGetUint32(db.get(), "text", &v32));
   EXPECT_FALSE(DDBGetUint64(db.get(), "missing", &v64));
}

TEST(DDBTest, RemoveEnumerateCompare)
{
   DDBPtr a(DDBCreate());
   DDBPtr b(DDBCreate());
   EXPECT_TRUE(names(a.get()).empty());
   EXPECT_EQ(nullptr, DDBEnumerate(nullptr));
   EXPECT_TRUE(DDBCompare(a.get(), b.get()));
   EXPECT_FALSE(DDBCompare(a.get(), nullptr));
   DDBSet(a.get(), "x", "1");
   DDBSet(a.get(), "y", "2");
   // The second database receives y before x, yet compares equal once both are present, so
   // insertion order does not count.
   DDBSet(b.get(), "y", "2");
   EXPECT_FALSE(DDBCompare(a.get(), b.get()));
   DDBSet(b.get(), "x", "1");
   EXPECT_TRUE(DDBCompare(a.get(), b.get()));
   DDBSet(b.get(), "x", "3");
   EXPECT_FALSE(DDBCompare(a.get(), b.get()));
   DDBEntryRemove(a.get(), "x");
   // Removing a key that is not there leaves the other entries alone.
   DDBEntryRemove(a.get(), "absent");
   EXPECT_EQ((std::vector<std::string>{"y"}), names(a.get()));
   DDBEntryRemove(a.get(), "y");
   EXPECT_TRUE(names(a.get()).empty());
}

TEST(DDBTest, DumpToLog)
{
   DDBPtr db(DDBCreate());
   DDBSet(db.get(), "k", "v");
   StderrLog log;
   DDBDumpToLog(db.get());
   DDBDumpToLog(nullptr);
   EXPECT_NE(std::string::npos, log.text().find("DDB:                    k = 'v'"));
}

} // namespace
