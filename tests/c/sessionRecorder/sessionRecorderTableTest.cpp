// A recording host's view of the recorder interface: the library loaded with dlopen, versions
// negotiated, each version's table written into a table of 0xAA bytes (exactly its size, slots
// equal to the exported functions), refusals that write nothing, the records' layout, and the
// enumeration names.

#include "SessionRecUtil.h"
#include "sessionRecorder.h"

#include "logOutputs.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <string>
#include <vector>

// The host reads these records by fixed offsets, so a field that moves or changes width stops the
// build here instead of giving wrong values at run time.
static_assert(sizeof(SessionRecorderData) == 64 && offsetof(SessionRecorderData, size) == 48 &&
                  offsetof(SessionRecorderData, endCode) == 56,
              "the data record as the host reads it");
static_assert(sizeof(SessionRecorderInfo) == 32 && offsetof(SessionRecorderInfo, jsonText) == 24,
              "the info record as the host reads it");

namespace {

using QueryVersionFn = SessionRecorderResult (*)(uint32_t *, uint32_t *);
using QueryInterfaceFn = SessionRecorderResult (*)(uint32_t, void *, uint64_t);
using StructSizeFn = SessionRecorderResult (*)(uint32_t, uint64_t *);

// Loads the library afresh for each test and resolves the two entry points that every table test
// needs. A failed assertion in SetUp keeps the test body from running, so the bodies use both
// pointers without checking them.
class Host : public ::testing::Test {
 protected:
   void SetUp() override
   {
      // RTLD_NOW makes an unresolved function fail here, with dlerror to explain it, rather than
      // at its first call. RTLD_LOCAL keeps the library's symbols out of the global scope, so
      // tests reach them through this handle.
      lib_ = dlopen(FLARNREC_SO, RTLD_NOW | RTLD_LOCAL);
      ASSERT_NE(lib_, nullptr) << dlerror();
      queryVersion_ = reinterpret_cast<QueryVersionFn>(dlsym(lib_, "SessionRecorder_QueryVersion"));
      queryInterface_ =
          reinterpret_cast<QueryInterfaceFn>(dlsym(lib_, "SessionRecorder_QueryInterface"));
      ASSERT_NE(queryVersion_, nullptr);
      ASSERT_NE(queryInterface_, nullptr);
   }
   void TearDown() override
   {
      // TearDown also runs after a failed dlopen, when there is no handle to close.
      if (lib_ != nullptr) {
         dlclose(lib_);
      }
   }
   void *symbol(const char *name) { return dlsym(lib_, name); }

   void *lib_ = nullptr;
   QueryVersionFn queryVersion_ = nullptr;
   QueryInterfaceFn queryInterface_ = nullptr;
};

// One function pointer of the table: its byte offset from the table's start and the export it must
// equal.
struct Slot {
   size_t offset;
   const char *symbol;
};

// Offsets start at 8 because the first eight bytes hold the version. A version has the slots whose
// offset lies below its size: version 1, with 56 bytes, ends with the slot at 48 and so has six
// functions, while version 4, with 104, has all twelve.
constexpr Slot kSlots[] = {
    {8, "SessionRecorder_Initialize"},      {16, "SessionRecorder_Cleanup"},
    {24, "SessionRecorder_GetSessionList"}, {32, "SessionRecorder_GetSessionInfo"},
    {40, "SessionRecorder_Start"},          {48, "SessionRecorder_Stop"},
    {56, "SessionRecorder_GetMP4Header"},   {64, "SessionRecorder_StartV2"},
    {72, "SessionRecorder_Restart"},        {80, "SessionRecorder_GetProductVersion"},
    {88, "SessionRecorder_SendMessageBox"}, {96, "SessionRecorder_GetUserGroups"},
};

// Table size in bytes, indexed by version - 1; each version the library reports needs an entry.
constexpr size_t kSizes[] = {56, 72, 80, 104};
// Larger than the biggest table, so even version 4 leaves 56 filler bytes in which an overrun
// shows.
constexpr size_t kRoom = 160;

TEST_F(Host, QueryVersionReportsOneToFourAndRefusesNullPointers)
{
   // 77 lies outside the valid range, so a refused call that still wrote the other output would be
   // noticed.
   uint32_t lo = 77;
   uint32_t hi = 77;
   EXPECT_EQ(queryVersion_(nullptr, &hi), 1);
   EXPECT_EQ(queryVersion_(&lo, nullptr), 1);
   EXPECT_EQ(lo, 77u);
   EXPECT_EQ(hi, 77u);
   ASSERT_EQ(queryVersion_(&lo, &hi), 0);
   EXPECT_EQ(lo, 1u);
   EXPECT_EQ(hi, 4u);
}

TEST_F(Host, EachVersionFillsExactlyItsPrefixWithTheExportedFunctions)
{
   uint32_t lo = 0;
   uint32_t hi = 0;
   ASSERT_EQ(queryVersion_(&lo, &hi), 0);
   for (uint32_t version = lo; version <= hi; version++) {
      SCOPED_TRACE("version " + std::to_string(version));
      std::vector<unsigned char> table(kRoom, 0xAA);
      ASSERT_EQ(queryInterface_(version, table.data(), table.size()), 0);
      const size_t size = kSizes[version - 1];
      uint64_t written;
      // Copied out because the table is a plain byte buffer; the leading field is the version
      // number, not the table's size.
      memcpy(&written, table.data(), sizeof written);
      EXPECT_EQ(written, version);
      for (const Slot &slot : kSlots) {
         void *value;
         memcpy(&value, table.data() + slot.offset, sizeof value);
         if (slot.offset < size) {
            EXPECT_EQ(value, symbol(slot.symbol)) << slot.symbol;
            // Without this check, a missing export and an empty slot would both be null and
            // compare equal.
            EXPECT_NE(value, nullptr) << slot.symbol;
         }
      }
      for (size_t i = size; i < table.size(); i++) {
         ASSERT_EQ(table[i], 0xAA) << "byte " << i << " beyond the version's table";
      }
   }
}

TEST_F(Host, RefusedQueriesWriteNothing)
{
   struct Case {
      uint32_t version;
      bool table;
      uint64_t size;
   };
   // Versions just outside 1 to 4, a null table, then each version's size less one byte (103 for
   // 104, 55 for 56) and a size of zero.
   const Case cases[] = {{0, true, kRoom}, {5, true, kRoom}, {4, false, kRoom}, {4, true, 103},
                         {1, true, 55},    {2, true, 71},    {3, true, 79},     {1, true, 0}};
   for (const Case &c : cases) {
      std::vector<unsigned char> table(kRoom, 0xAA);
      EXPECT_EQ(queryInterface_(c.version, c.table ? table.data() : nullptr, c.size), 1)
          << "version " << c.version << " size " << c.size;
      EXPECT_EQ(std::vector<unsigned char>(kRoom, 0xAA), table);
   }
   // The other calls pass either too little room or plenty; this one fails if the library demands
   // more than the table's own size.
   std::vector<unsigned char> exact(SESSION_RECORDER_TABLE_SIZE_V4, 0xAA);
   EXPECT_EQ(queryInterface_(4, exact.data(), exact.size()), 0) << "the exact size is enough";
}

// The library's own runtime log, through its exported log families.
std::mutex gLinesLock;
// Collects every line without clearing, so a test must look at it before provoking lines it wants
// to tell apart.
std::string gLines;
void OnLine(int32_t, const char *line)
{
   std::lock_guard<std::mutex> hold(gLinesLock);
   gLines += line;
}

TEST_F(Host, StructSizeLogsUnsupportedVersionsAndQueryInterfaceStaysQuiet)
{
   // decltype takes only the types from the header; the calls go to the loaded library's own log,
   // which is the one its functions write to.
   auto newOutput = reinterpret_cast<decltype(&Log_NewCustomOutput)>(symbol("Log_NewCustomOutput"));
   auto addOutput = reinterpret_cast<decltype(&Log_AddOutput)>(symbol("Log_AddOutput"));
   auto freeOutput = reinterpret_cast<decltype(&Log_FreeOutput)>(symbol("Log_FreeOutput"));
   auto structSize = reinterpret_cast<StructSizeFn>(symbol("SessionRecorderStructSize"));
   ASSERT_TRUE(newOutput && addOutput && freeOutput && structSize);
   LogOutput *output = newOutput("hostTest", OnLine, 10);
   ASSERT_TRUE(addOutput(output));

   std::vector<unsigned char> table(kRoom, 0xAA);
   EXPECT_EQ(queryInterface_(0, table.data(), table.size()), 1);
   EXPECT_EQ(queryInterface_(5, table.data(), table.size()), 1);
   EXPECT_EQ(queryInterface_(1, nullptr, table.size()), 1);
   {
      // The lock ends with this block: OnLine takes the same non-recursive mutex, so holding it
      // across the structSize calls could deadlock when they log.
      std::lock_guard<std::mutex> hold(gLinesLock);
      EXPECT_EQ(gLines, "") << "QueryInterface refuses without a log line";
   }
   uint64_t size = 0;
   EXPECT_EQ(structSize(7, &size), 1);
   // Version 2 is supported, so only the null pointer can be the cause of this refusal.
   EXPECT_EQ(structSize(2, nullptr), 1);
   EXPECT_EQ(size, 0u);
   ASSERT_EQ(structSize(3, &size), 0);
   EXPECT_EQ(size, 80u);
   // Freed while the library is still loaded and before the mutex is taken, so a line delivered
   // during the call can still get through OnLine.
   freeOutput(output);
   std::lock_guard<std::mutex> hold(gLinesLock);
   EXPECT_NE(gLines.find("SessionRecorderLibrary->SessionRecorderStructSize:Requested an "
                         "unsupported SessionRecorder API version:7 (Min supported version:1, "
                         "Max supported version:4)."),
             std::string::npos)
       << gLines;
   EXPECT_NE(gLines.find("SessionRecorderLibrary->SessionRecorderStructSize:Invalid empty "
                         "argument, size:NULL."),
             std::string::npos)
       << gLines;
}

// Pairs named values with casts just outside each enumeration, which must give the fallback text.
// SR_REASON_UNKNOWN is a real value and returns its own name, not that fallback.
TEST(SessionRecUtilNames, EveryValueHasItsNameAndOthersAreUnknown)
{
   using SessionRecUtil::ToCString;
   EXPECT_STREQ(ToCString(SR_STREAM_INVALID), "SR_STREAM_INVALID");
   EXPECT_STREQ(ToCString(SR_STREAM_END), "SR_STREAM_END");
   EXPECT_STREQ(ToCString(SessionRecorderOpCode(4)), "Unknown");
   EXPECT_STREQ(ToCString(SR_REASON_H264_RESET), "SR_REASON_H264_RESET");
   EXPECT_STREQ(ToCString(SR_REASON_UNKNOWN), "SR_REASON_UNKNOWN");
   EXPECT_STREQ(ToCString(SessionRecorderStreamEndCode(5)), "Unknown");
   EXPECT_STREQ(ToCString(SR_MP4_HEADER), "SR_MP4_HEADER");
   EXPECT_STREQ(ToCString(SessionRecorderDataType(-1)), "Unknown");
   EXPECT_STREQ(ToCString(SR_GENERAL_DECODE_ERROR), "SR_GENERAL_DECODE_ERROR");
   EXPECT_STREQ(ToCString(SessionRecorderErrorType(3)), "Unknown");
   EXPECT_STREQ(ToCString(SR_INFO_PRIMARY_SESSION_INFO), "SR_INFO_PRIMARY_SESSION_INFO");
   EXPECT_STREQ(ToCString(SessionRecorderInfoType(3)), "Unknown");
}

} // namespace
