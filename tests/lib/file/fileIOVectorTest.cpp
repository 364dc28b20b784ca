// Vectored and positional FileIO transfers: gathering (watched with strace), short transfers,
// the element-by-element fallback and the aligned buffer pool.

#include "fileIOVector.h"
#include "fileIO.h"
#include "fileIOVectorInt.h"
#include "peerCommand.h"
#include "scratchDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string readFile(const std::string &path)
{
   // A file that cannot be opened gives an empty string. Binary mode keeps the bytes as they are,
   // since callers compare exact content.
   std::ifstream in(path, std::ios::binary);
   return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Owns an open FileIO descriptor.
class OpenFile {
 public:
   // The open result is stored and not asserted, so each test can judge it. Invalidating first
   // gives the destructor a defined descriptor even when the open fails.
   OpenFile(const std::string &path, int access, FileIOOpenAction action)
   {
      FileIO_Invalidate(&fd);
      result = FileIO_Open(&fd, path.c_str(), access, action);
   }
   ~OpenFile()
   {
      // A failed open, or a close already done by the test, leaves nothing to close, but the
      // cleanup runs in either case.
      if (FileIO_IsValid(&fd)) {
         FileIO_Close(&fd);
      }
      FileIO_Cleanup(&fd);
   }
   FileIODescriptor fd;
   FileIOResult result;
};

// Ten 100-byte elements of distinct bytes.
struct TenElements {
   TenElements()
   {
      for (int i = 0; i < 10; i++) {
         data[i].assign(100, static_cast<char>('a' + i));
         // The vector points into the strings of this very object. Changing a string or copying
         // the object would leave the pointers referring to the wrong storage.
         v[i] = {&data[i][0], data[i].size()};
         all += data[i];
      }
   }
   std::string data[10];
   struct iovec v[10];
   std::string all;
};

void writeTen(const char *path)
{
   TenElements t;
   OpenFile f(path, FILEIO_OPEN_ACCESS_WRITE, FILEIO_ACTION_CREATE_TRUNCATE);
   ASSERT_EQ(f.result, FILEIO_RESULT_SUCCESS);
   size_t done = 0;
   // The fourth argument is the total over all elements, here 10 times 100, and has to agree with
   // the vector.
   EXPECT_EQ(FileIO_Writev(&f.fd, t.v, 10, 1000, &done), FILEIO_RESULT_SUCCESS);
   EXPECT_EQ(done, 1000u);
}

// The helper the strace tests run in a child; does nothing on its own.
TEST(FileIOVectorTest, GatherHelper)
{
   const char *target = getenv("VLK_GATHER_TARGET");
   if (target == nullptr) {
      GTEST_SKIP();
   }
   // The settings apply to the whole process, so they are changed in the child, where no other
   // test sees them. This must come before the write.
   if (getenv("VLK_GATHER_OFF") != nullptr) {
      vlk::file::CoalesceSettings off;
      off.enable = false;
      vlk::file::setCoalesceSettings(off);
   }
   writeTen(target);
}

// Runs the helper above under strace and returns the trace. Any failure gives an empty string,
// which makes the callers' searches fail visibly.
std::string traceGather(const ScratchDir &d, bool disable)
{
   char exe[4096];
   ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
   if (n <= 0) {
      return "";
   }
   exe[n] = '\0';
   std::string log = d / "trace";
   // The leak checker cannot run under a tracer.
   std::string cmd =
       std::string("ASAN_OPTIONS=detect_leaks=0 ") + (disable ? "VLK_GATHER_OFF=1 " : "") +
       "VLK_GATHER_TARGET=" + shellQuote(d / "out") +
       " /usr/bin/strace -e trace=writev,pwritev -o " + shellQuote(log) + " " + shellQuote(exe) +
       " --gtest_filter=FileIOVectorTest.GatherHelper >/dev/null 2>&1";
   // The exit status of strace is that of the traced child, so a failed check in the helper ends
   // up here as well.
   if (system(cmd.c_str()) != 0) {
      return "";
   }
   return readFile(log);
}

TEST(FileIOVectorTest, StraceShowsTheCoalescedGather)
{
   if (access("/usr/bin/strace", X_OK) != 0) {
      GTEST_SKIP() << "strace missing";
   }
   ScratchDir d;
   std::string trace = traceGather(d, false);
   // strace prints the vector, its element count and the result: a single element of 1000 bytes
   // means that the ten were copied together before the call.
   EXPECT_NE(trace.find("iov_len=1000}], 1) = 1000"), std::string::npos) << trace;
   // The first and last match coincide only if there is a single one. The text also matches inside
   // "pwritev(", so either call is counted.
   EXPECT_EQ(trace.find("writev("), trace.rfind("writev(")) << "one call only:\n" << trace;
   EXPECT_EQ(readFile(d / "out"), TenElements().all);

   // A new directory keeps the first run's output and trace from being taken for the second's.
   ScratchDir d2;
   trace = traceGather(d2, true);
   // With gathering off the kernel gets all ten elements of 100 bytes, still in one call.
   EXPECT_NE(trace.find("iov_len=100}], 10) = 1000"), std::string::npos) << trace;
   EXPECT_EQ(readFile(d2 / "out"), TenElements().all);
}

TEST(FileIOVectorTest, ShortReadFillsWhatThereIs)
{
   ScratchDir d;
   std::string content(6000, '\0');
   for (size_t i = 0; i < content.size(); i++) {
      content[i] = static_cast<char>(i * 7);
   }
   std::ofstream(d / "f", std::ios::binary) << content;
   // Both paths must give the same outcome: the elements handed over directly, and one gathered
   // buffer copied back out.
   for (bool gather : {false, true}) {
      SCOPED_TRACE(gather);
      vlk::file::CoalesceSettings s;
      s.count = gather ? 1 : 5; // three elements are gathered only above count 1
      vlk::file::setCoalesceSettings(s);
      // The filler shows whether anything was written behind the bytes that were really read.
      std::vector<char> b(3 * 4096, 'X');
      struct iovec v[3] = {{&b[0], 4096}, {&b[4096], 4096}, {&b[8192], 4096}};
      OpenFile f(d / "f", FILEIO_OPEN_ACCESS_READ, FILEIO_ACTION_OPEN);
      size_t done = 0;
      // The 6000 bytes fill the first element and 1904 bytes of the second. The third gets
      // nothing, so the result is EOF although data arrived.
      EXPECT_EQ(FileIO_Readv(&f.fd, v, 3, 3 * 4096, &done), FILEIO_RESULT_EOF);
      EXPECT_EQ(done, 6000u);
      EXPECT_EQ(std::string(b.data(), 6000), content);
      // In the gathered case this fails if the whole buffer is copied back and not just the bytes
      // received.
      EXPECT_EQ(b[6000], 'X');
   }
}

TEST(FileIOVectorTest, WriteToAFullDeviceIsNoSpace)
{
   TenElements t;
   FileIODescriptor fd;
   FileIO_Invalidate(&fd);
   // This device opens normally and fails every write with ENOSPC, so the error comes from the
   // transfer itself.
   ASSERT_EQ(FileIO_Open(&fd, "/dev/full", FILEIO_OPEN_ACCESS_WRITE, FILEIO_ACTION_OPEN),
             FILEIO_RESULT_SUCCESS);
   size_t done = 1;
   EXPECT_EQ(FileIO_Writev(&fd, t.v, 10, 1000, &done), FILEIO_RESULT_NOSPC);
   // The count was preset to 1, so the failing call must have set it to 0.
   EXPECT_EQ(done, 0u);
   FileIO_Close(&fd);
   FileIO_Cleanup(&fd);
}

TEST(FileIOVectorTest, PositionalTransfersLeaveThePosition)
{
   ScratchDir d;
   OpenFile f(d / "f", FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
              FILEIO_ACTION_CREATE_TRUNCATE);
   ASSERT_EQ(f.result, FILEIO_RESULT_SUCCESS);
   ASSERT_EQ(FileIO_Write(&f.fd, "head", 4, nullptr), FILEIO_RESULT_SUCCESS);
   TenElements t;
   size_t done = 0;
   // The data goes to offset 100 while the file is 4 bytes long. That leaves a hole of zeros from
   // 4 to 99 and a file of 1100 bytes.
   EXPECT_EQ(FileIO_Pwritev(&f.fd, t.v, 10, 100, 1000, &done), FILEIO_RESULT_SUCCESS);
   EXPECT_EQ(done, 1000u);
   // Moving by 0 from the current place just asks for the position, which is still the 4 left by
   // the plain write.
   EXPECT_EQ(FileIO_Seek(&f.fd, 0, FILEIO_SEEK_CURRENT), 4);

   std::vector<char> b(1000);
   // The split differs from the one used for writing, so element borders cannot matter to the
   // content.
   struct iovec v[2] = {{&b[0], 300}, {&b[300], 700}};
   EXPECT_EQ(FileIO_Preadv(&f.fd, v, 2, 100, 1000, &done), FILEIO_RESULT_SUCCESS);
   EXPECT_EQ(std::string(b.data(), b.size()), t.all);
   // From offset 600 only 500 of the 1100 bytes remain, half of what is asked.
   EXPECT_EQ(FileIO_Preadv(&f.fd, v, 2, 600, 1000, &done), FILEIO_RESULT_EOF);
   EXPECT_EQ(done, 500u);
   // The third byte stays zero and ends the string for the comparison.
   char c[3] = {};
   // Here the length comes before the offset: two bytes from offset 1 of "head" are "ea".
   EXPECT_EQ(FileIO_Pread(&f.fd, c, 2, 1), FILEIO_RESULT_SUCCESS);
   EXPECT_STREQ(c, "ea");
   EXPECT_EQ(FileIO_Pwrite(&f.fd, "HE", 2, 0), FILEIO_RESULT_SUCCESS);
   EXPECT_EQ(FileIO_Seek(&f.fd, 0, FILEIO_SEEK_CURRENT), 4);
   EXPECT_EQ(readFile(d / "f").substr(0, 4), "HEad");
}

TEST(FileIOVectorTest, FallbackFromAnElementOnwards)
{
   ScratchDir d;
   std::ofstream(d / "f", std::ios::binary) << "0123456789abcdefghij";
   OpenFile f(d / "f", FILEIO_OPEN_ACCESS_READ, FILEIO_ACTION_OPEN);
   // Each array has one byte more than its element uses, so the contents stay terminated strings.
   char a[5] = {}, b[5] = {}, c[5] = {};
   struct iovec v[3] = {{a, 4}, {b, 4}, {c, 4}};
   size_t done = 0;
   // The rest of a transfer whose first element was already filled: from the second on.
   EXPECT_EQ(vlk::file::preadvCoalesced(&f.fd, v + 1, 2, 4, 8, &done), FILEIO_RESULT_SUCCESS);
   EXPECT_EQ(done, 8u);
   // Offset 4 belongs to the second element, because the first four bytes of the file are taken as
   // already delivered.
   EXPECT_STREQ(b, "4567");
   EXPECT_STREQ(c, "89ab");
   // The file has 20 bytes, so 6 remain from offset 14: "efgh" fills the first element and "ij"
   // begins the second.
   EXPECT_EQ(vlk::file::preadvCoalesced(&f.fd, v, 3, 14, 12, &done), FILEIO_RESULT_EOF);
   EXPECT_EQ(done, 6u);
   EXPECT_STREQ(a, "efgh");
}

TEST(FileIOVectorTest, EmptyVectors)
{
   ScratchDir d;
   OpenFile f(d / "f", FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
              FILEIO_ACTION_CREATE_TRUNCATE);
   size_t done = 7;
   // The public calls refuse an empty vector, whereas the internal ones further down treat it as a
   // finished transfer of nothing.
   EXPECT_EQ(FileIO_Readv(&f.fd, nullptr, 0, 0, &done), FILEIO_RESULT_GENERIC);
   EXPECT_EQ(FileIO_Writev(&f.fd, nullptr, 0, 0, &done), FILEIO_RESULT_GENERIC);
   EXPECT_EQ(FileIO_Preadv(&f.fd, nullptr, 0, 0, 0, &done), FILEIO_RESULT_GENERIC);
   EXPECT_EQ(FileIO_Pwritev(&f.fd, nullptr, 0, 0, 0, &done), FILEIO_RESULT_GENERIC);
   EXPECT_EQ(done, 0u);
   // Set again because the refused calls left 0, which would hide a call that stores no count.
   done = 7;
   EXPECT_EQ(vlk::file::preadvCoalesced(&f.fd, nullptr, 0, 0, 0, &done), FILEIO_RESULT_SUCCESS);
   EXPECT_EQ(vlk::file::pwritevCoalesced(&f.fd, nullptr, 0, 0, 0, &done), FILEIO_RESULT_SUCCESS);
   EXPECT_EQ(done, 0u);
}

// Time as the pool sees it in the test. It is a global so that the clock function can read it
// without capturing anything.
int64_t gFakeNowNs = 0;

TEST(AlignedPoolTest, LimitsRecyclingAndIdleTrim)
{
   EXPECT_EQ(FileIOAligned_PoolMalloc(4096), nullptr); // no pool yet
   FileIOAligned_PoolInit();
   vlk::file::setAlignedPoolClock([] { return gFakeNowNs; });
   // One byte more than 1 MiB, the largest size the pool serves.
   EXPECT_EQ(FileIOAligned_PoolMalloc(1048577), nullptr);
   std::vector<void *> held;
   // 30 buffers are all the pool hands out at a time. Each must start on a 4096-byte boundary.
   for (int i = 0; i < 30; i++) {
      void *p = FileIOAligned_PoolMalloc(1048576);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
      held.push_back(p);
   }
   // The limit counts buffers, not bytes, so even 10 bytes are refused now.
   EXPECT_EQ(FileIOAligned_PoolMalloc(10), nullptr);
   int foreign;
   // False tells the caller that the pointer is not the pool's and was left alone.
   EXPECT_FALSE(FileIOAligned_PoolFree(&foreign));

   // Given back and reused while young.
   EXPECT_TRUE(FileIOAligned_PoolFree(held.back()));
   void *again = FileIOAligned_PoolMalloc(10);
   // A request for 10 bytes receives the full-size buffer just returned. It is the same pointer as
   // the last one held, so the loop below gives it back too.
   EXPECT_EQ(again, held.back());
   for (void *p : held) {
      EXPECT_TRUE(FileIOAligned_PoolFree(p));
   }
   // A buffer already returned is no longer handed out, so giving it back twice is refused.
   EXPECT_FALSE(FileIOAligned_PoolFree(held[0]));
   // More than a second later the next give-back frees the idle ones.
   void *one = FileIOAligned_PoolMalloc(10);
   // One nanosecond past a full second, moved by hand so that the test need not sleep.
   gFakeNowNs += 1000000001;
   EXPECT_TRUE(FileIOAligned_PoolFree(one));
   void *fresh = FileIOAligned_PoolMalloc(10);
   EXPECT_EQ(fresh, one); // the youngest stayed
   EXPECT_TRUE(FileIOAligned_PoolFree(fresh));
   FileIOAligned_PoolExit();
   EXPECT_EQ(FileIOAligned_PoolMalloc(10), nullptr);
   // Takes the fake clock out again so that it does not govern later tests.
   vlk::file::setAlignedPoolClock(nullptr);
}

TEST(AlignedPoolTest, ExhaustedPoolFallsBackToADirectAllocation)
{
   vlk::file::CoalesceSettings s;
   // No separate pool initialisation is needed here: once these settings are applied the pool
   // exists, as the 30 buffers below show.
   s.aligned = true;
   vlk::file::setCoalesceSettings(s);
   std::vector<void *> held;
   void *p;
   // Empties the pool so that the gathered write further down can get no buffer from it.
   while ((p = FileIOAligned_PoolMalloc(4096)) != nullptr) {
      held.push_back(p);
   }
   EXPECT_EQ(held.size(), 30u);
   ScratchDir d;
   // The write must still succeed with the same content, using memory from elsewhere.
   writeTen((d / "out").c_str());
   EXPECT_EQ(readFile(d / "out"), TenElements().all);
   for (void *q : held) {
      EXPECT_TRUE(FileIOAligned_PoolFree(q));
   }
   // Exit with a buffer still handed out: its holder frees it.
   void *kept = FileIOAligned_PoolMalloc(4096);
   FileIOAligned_PoolExit();
   // After the exit the pool no longer knows the buffer and refuses it, so the plain free below
   // releases it exactly once.
   EXPECT_FALSE(FileIOAligned_PoolFree(kept));
   free(kept);
}

} // namespace
