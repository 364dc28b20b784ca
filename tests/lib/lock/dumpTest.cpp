// The dumps of every kind, written line by line with Warning: heading, common lines and the
// kind's own lines, with default names made of the kind's prefix.

#include "ulInt.h"

#include "log.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Creates one object of each kind, dumps it through the function pointer in its header and
// compares the captured text with a table. The table hides the concrete types behind void
// pointers, so one loop can create, inspect and destroy them all. The cast to the header relies on
// the header being at the start of every object. Warnings must be let through to standard error
// before the first dump, or the captured text is empty.
std::string dumpOf(void *object)
{
   auto *header = static_cast<MXUserHeader *>(object);
   testing::internal::CaptureStderr();
   header->dumpFunc(header);
   return testing::internal::GetCapturedStderr();
}

// One row of the table. The create and destroy functions of a row belong together, because destroy
// casts the pointer back to the type that create made.
struct Case {
   const char *kind;
   std::function<void *()> create;
   std::function<void(void *)> destroy;
   const char *heading;
   const char *namePrefix;
   // Expected value of the top four bits of the signature.
   uint32_t kindCode;
   // Text that must occur somewhere in the dump; the order is not checked. Lines that end in an
   // address are given only up to the part that varies.
   std::vector<std::string> lines;
};

TEST(DumpTest, EveryKindDumpsItsFields)
{
   Log_SetStderrLevel(0, VLK_LOG_WARNING);
   // Every object is created without a name, so that the default name with its prefix shows up,
   // and with rank 0x11, so that one rank check fits all rows.
   const Case cases[] = {
       {"recursive",
        [] { return (void *)MXUser_CreateRecLock(nullptr, 0x11); },
        [](void *o) { MXUser_DestroyRecLock(static_cast<MXUserRecLock *>(o)); },
        "MXUserDumpRecLock: Recursive lock @ ",
        "R-",
        2,
        {"\treference count 1\n", "\tlock count 0\n", "\taddress of owner data "}},
       {"exclusive",
        [] { return (void *)MXUser_CreateExclLock(nullptr, 0x11); },
        [](void *o) { MXUser_DestroyExclLock(static_cast<MXUserExclLock *>(o)); },
        "MXUserDumpExclLock: Exclusive lock @ ",
        "X-",
        4,
        {"\tlock count 0\n", "\taddress of owner data "}},
       {"read-write",
        [] { return (void *)MXUser_CreateRWLock(nullptr, 0x11); },
        [](void *o) { MXUser_DestroyRWLock(static_cast<MXUserRWLock *>(o)); },
        "MXUserDumpRWLock: Read-write lock @ 0x",
        "RW-",
        1,
        {"\taddress of native lock 0x", "\tholderCount 0\n"}},
       {"rank",
        [] { return (void *)MXUser_CreateRankLock(nullptr, 0x11); },
        [](void *o) { MXUser_DestroyRankLock(static_cast<MXUserRankLock *>(o)); },
        "MXUserDumpRankLock: Rank lock @ 0x",
        "Rank-",
        3,
        {"\tholderCount 0\n", "\tmyCount 0\n"}},
       {"semaphore",
        [] { return (void *)MXUser_CreateSemaphore(nullptr, 0x11); },
        [](void *o) { MXUser_DestroySemaphore(static_cast<MXUserSemaphore *>(o)); },
        "MXUserDumpSemaphore: semaphore @ ",
        "Sema-",
        5,
        {"\treference count 0\n", "\taddress of native semaphore "}},
       {"barrier",
        [] { return (void *)MXUser_CreateBarrier(nullptr, 0x11, 3); },
        [](void *o) { MXUser_DestroyBarrier(static_cast<MXUserBarrier *>(o)); },
        "MXUserDumpBarrier: Barrier @ 0x",
        "Barrier-",
        7,
        {"\tlock 0x", "\tconfigured count 3\n", "\tcurrent context 0\n", "\tcontext[0] count 0\n",
         "\tcontext[1] condVar 0x"}},
       {"event",
        [] { return (void *)MXUser_CreateEvent(nullptr, 0x11); },
        [](void *o) { MXUser_DestroyEvent(static_cast<MXUserEvent *>(o)); },
        "MXUserDumpEvent: Event @ 0x",
        "Event-",
        8,
        {"\tstate 0\n", "\twaitHandle ", "\tsignalHandle "}},
   };
   // Starts at 0, so the first object must already have a serial number of at least 1.
   uint64_t lastSerial = 0;
   for (const Case &c : cases) {
      void *object = c.create();
      const auto *header = static_cast<MXUserHeader *>(object);
      const std::string dump = dumpOf(object);
      // Searching backwards from position 0 can match only at the very start, so nothing may be
      // written before the heading.
      EXPECT_EQ(dump.rfind(c.heading, 0), 0u) << c.kind << ":\n" << dump;
      EXPECT_NE(dump.find(std::string("\tname ") + c.namePrefix), std::string::npos) << dump;
      // The closing newline is part of the match; without it a rank such as 0x110 would pass too.
      EXPECT_NE(dump.find("\trank 0x11\n"), std::string::npos) << dump;
      // The signature is split in two: the top 4 bits tell the kind, the lower 28 are the same for
      // all kinds. A recursive lock has code 2, so its signature reads 0x2 followed by seven
      // shared hex digits.
      EXPECT_EQ(header->signature >> 28, c.kindCode) << c.kind;
      EXPECT_EQ(header->signature & 0x0FFFFFFFu, MXUserGetSignature(MXUSER_TYPE_REC) & 0x0FFFFFFFu);
      // Numbers must grow strictly from object to object, across kinds, which shows that the kinds
      // draw on one common sequence.
      EXPECT_GT(header->serialNumber, lastSerial) << c.kind;
      lastSerial = header->serialNumber;
      for (const std::string &line : c.lines) {
         EXPECT_NE(dump.find(line), std::string::npos) << c.kind << " lacks " << line << dump;
      }
      // Comes last because header points into the object.
      c.destroy(object);
   }
}

// Needs a process in which no serial number has been handed out yet; creating a lock or event
// beforehand would shift both values.
TEST(DumpTest, SerialNumbersStartAtOne)
{
   EXPECT_EQ(MXUserAllocSerialNumber(), 1u);
   EXPECT_EQ(MXUserAllocSerialNumber(), 2u);
}

} // namespace
