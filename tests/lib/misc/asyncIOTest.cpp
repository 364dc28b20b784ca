// Timed descriptor I/O on pipes.

#include "asyncIO.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

// Runs the timed wait, read and write calls on a fresh pipe per test, with fds_[0] as the read end
// and fds_[1] as the write end. Teardown closes only non-negative slots, so a test that closes an
// end itself must store -1 there, or the number is closed twice. The tests cover readiness, a
// closed descriptor, and the partial totals left when a deadline passes.
class Pipe : public ::testing::Test {
 protected:
   void SetUp() override { ASSERT_EQ(pipe(fds_), 0); }
   void TearDown() override
   {
      for (int fd : fds_) {
         if (fd >= 0) {
            close(fd);
         }
      }
   }
   int fds_[2] = {-1, -1};
};

TEST_F(Pipe, WaitsSeeDataAndHangUp)
{
   EXPECT_FALSE(AsyncIO_WaitReadTimeout(fds_[0], 10));
   EXPECT_TRUE(AsyncIO_WaitWriteTimeout(fds_[1], 10));
   // Must return false at once: a wait without limit would hang here, as nothing has been written
   // yet.
   EXPECT_FALSE(AsyncIO_WaitReadTimeout(fds_[0], -5));
   ASSERT_EQ(write(fds_[1], "x", 1), 1);
   EXPECT_TRUE(AsyncIO_WaitReadTimeout(fds_[0], 0));
   close(fds_[1]);
   fds_[1] = -1;
   char c;
   ASSERT_EQ(read(fds_[0], &c, 1), 1);
   EXPECT_TRUE(AsyncIO_WaitReadTimeout(fds_[0], 10)); // POLLHUP
   ssize_t n = 99;
   // With the writer gone and its byte drained, the read meets end of file. The call returns false
   // but sets n to 0, while a bad descriptor leaves n untouched.
   EXPECT_FALSE(AsyncIO_ReadTimeout(fds_[0], &c, 1, &n, 10));
   EXPECT_EQ(n, 0);
}

TEST_F(Pipe, ClosedDescriptorFails)
{
   int fd = dup(fds_[0]);
   close(fd);
   EXPECT_FALSE(AsyncIO_WaitReadTimeout(fd, 10));
   ssize_t n = 99;
   EXPECT_FALSE(AsyncIO_ReadTimeout(fd, &n, 1, &n, 10));
   EXPECT_EQ(n, 99);
}

TEST_F(Pipe, ReadAllStopsAtTheDeadlineWithWhatCame)
{
   ASSERT_EQ(write(fds_[1], "abc", 3), 3);
   char buf[5];
   ssize_t total = -1;
   // The write end stays open, so the call waits out its 50 ms for the two bytes that never come.
   EXPECT_FALSE(AsyncIO_ReadAllTimeout(fds_[0], buf, 5, &total, 50));
   EXPECT_EQ(total, 3);
   EXPECT_EQ(std::string(buf, 3), "abc");

   std::thread writer([this] {
      usleep(20000);
      ASSERT_EQ(write(fds_[1], "de", 2), 2);
   });
   EXPECT_TRUE(AsyncIO_ReadAllTimeout(fds_[0], buf, 2, &total, 5000));
   writer.join();
   EXPECT_EQ(total, 2);
   EXPECT_EQ(std::string(buf, 2), "de");

   EXPECT_TRUE(AsyncIO_ReadAllTimeout(fds_[0], buf, 0, &total, 10));
   EXPECT_EQ(total, 0);
   EXPECT_FALSE(AsyncIO_ReadAllTimeout(fds_[0], buf, -1, &total, 10));
}

TEST_F(Pipe, WriteAllFillsAndReportsPartialTotals)
{
   // On a blocking descriptor, a write larger than the free pipe space could sleep in the kernel
   // past the deadline.
   ASSERT_TRUE(AsyncIO_MakeNonBlocking(fds_[1]));
   EXPECT_NE(fcntl(fds_[1], F_GETFL) & O_NONBLOCK, 0);
   std::string big(1 << 20, 'z');
   ssize_t total = -1;
   EXPECT_FALSE(
       AsyncIO_WriteAllTimeout(fds_[1], big.data(), static_cast<ssize_t>(big.size()), &total, 50));
   EXPECT_GT(total, 0);
   EXPECT_LT(total, static_cast<ssize_t>(big.size()));
   EXPECT_FALSE(AsyncIO_WriteAllTimeout(fds_[1], "a", 1, nullptr, 10));

   int other[2];
   ASSERT_EQ(pipe(other), 0);
   ssize_t n = 0;
   EXPECT_TRUE(AsyncIO_WriteTimeout(other[1], "hey", 3, &n, 100));
   EXPECT_EQ(n, 3);
   EXPECT_TRUE(AsyncIO_WriteAllTimeout(other[1], "you", 3, &total, 100));
   EXPECT_EQ(total, 3);
   close(other[0]);
   close(other[1]);
   EXPECT_FALSE(AsyncIO_MakeNonBlocking(other[1]));
}

} // namespace
