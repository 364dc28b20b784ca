// SSLSock over plain descriptors: pass-through I/O, descriptor passing and shutdown.
#include "sslSock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Both ends of a Unix stream pair serve as the transport. fds_ holds -1 for an end the fixture no
// longer owns, so TearDown closes only what is left. A test that lets SSL_Shutdown close an end
// must set that entry to -1, or the same number would be closed twice.
class SocketPair : public ::testing::Test {
 protected:
   void SetUp() override { ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds_)); }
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

bool IsOpen(int fd)
{
   // F_GETFD moves no data and fails on a closed descriptor, so the probe leaves the stream as it
   // was.
   return fcntl(fd, F_GETFD) != -1;
}

TEST_F(SocketPair, PlainReadAndWritePassStraightThrough)
{
   SSLSock a = SSL_New(fds_[0], false);
   SSLSock b = SSL_New(fds_[1], false);
   EXPECT_FALSE(SSL_IsEncrypted(a));
   EXPECT_EQ(fds_[0], SSL_GetFd(a));
   EXPECT_EQ(0, SSL_Pending(a));
   EXPECT_EQ(SSL_WANT_STATE_NOTHING, SSL_Want(a));
   EXPECT_FALSE(SSL_WantRead(a));
   EXPECT_FALSE(SSL_WantWrite(a));
   EXPECT_EQ(0, SSL_SetMode(a, 4));

   EXPECT_EQ(5, SSL_Write(a, "hello", 5));
   char buf[16] = {};
   EXPECT_EQ(5, SSL_Read(b, buf, sizeof buf));
   EXPECT_STREQ("hello", buf);

   // The pair starts out blocking. Without this flag the next read, on an empty stream, would wait
   // instead of failing with EAGAIN.
   fcntl(fds_[1], F_SETFL, O_NONBLOCK);
   EXPECT_EQ(-1, SSL_Read(b, buf, sizeof buf));
   EXPECT_EQ(EAGAIN, errno);

   EXPECT_EQ(0, SSL_Shutdown(a));
   EXPECT_EQ(0, SSL_Shutdown(b));
   EXPECT_TRUE(IsOpen(fds_[0]));
   EXPECT_TRUE(IsOpen(fds_[1]));
   EXPECT_EQ(0, SSL_Shutdown(nullptr));
}

TEST_F(SocketPair, ShutdownClosesOnlyWhenAsked)
{
   SSLSock a = SSL_New(fds_[0], true);
   EXPECT_EQ(0, SSL_Shutdown(a));
   EXPECT_FALSE(IsOpen(fds_[0]));
   fds_[0] = -1;

   SSLSock b = SSL_New(fds_[1], false);
   // Turns on after creation what the other socket got from the second argument of SSL_New.
   SSL_SetCloseOnShutdownFlag(b);
   EXPECT_EQ(0, SSL_Shutdown(b));
   EXPECT_FALSE(IsOpen(fds_[1]));
   fds_[1] = -1;
}

TEST_F(SocketPair, RecvDataAndFdTakesAPassedDescriptor)
{
   int passed = open("/dev/null", O_RDONLY);
   ASSERT_GE(passed, 0);
   char data = 'x';
   struct iovec iov = {&data, 1};
   // The kernel reads a cmsghdr from this buffer, so it needs that type's alignment. CMSG_SPACE
   // counts the trailing padding, while cmsg_len below uses CMSG_LEN, which leaves it out.
   alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
   struct msghdr msg = {};
   msg.msg_iov = &iov;
   msg.msg_iovlen = 1;
   msg.msg_control = control;
   msg.msg_controllen = sizeof control;
   struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
   c->cmsg_level = SOL_SOCKET;
   c->cmsg_type = SCM_RIGHTS;
   c->cmsg_len = CMSG_LEN(sizeof(int));
   memcpy(CMSG_DATA(c), &passed, sizeof(int));
   ASSERT_EQ(1, sendmsg(fds_[0], &msg, 0));
   // The message in flight holds its own reference to the open file, so the sender's number can go
   // before the receiver has read.
   close(passed);

   SSLSock b = SSL_New(fds_[1], false);
   char buf[8];
   int got = 12345;
   EXPECT_EQ(1, SSL_RecvDataAndFd(b, buf, sizeof buf, &got));
   EXPECT_EQ('x', buf[0]);
   ASSERT_GE(got, 0);
   struct stat st, devNull;
   ASSERT_EQ(0, fstat(got, &st));
   ASSERT_EQ(0, stat("/dev/null", &devNull));
   // The received number differs from the sent one in general, so the device number is what shows
   // that it refers to the null device.
   EXPECT_EQ(devNull.st_rdev, st.st_rdev);
   EXPECT_TRUE(fcntl(got, F_GETFD) & FD_CLOEXEC);
   close(got);

   // Plain data carries no descriptor.
   ASSERT_EQ(2, write(fds_[0], "yz", 2));
   // got still holds the earlier descriptor number here, so the -1 below proves that the call
   // overwrites it.
   EXPECT_EQ(2, SSL_RecvDataAndFd(b, buf, sizeof buf, &got));
   EXPECT_EQ(-1, got);
   SSL_Shutdown(b);
}

// Only names that parse as an address are refused. "127.0.0.1.nip" has a fifth label and "[::1]"
// has brackets, so both count as names.
TEST(SSLSniHostname, LiteralsAreNotSent)
{
   struct Case {
      const char *name;
      bool valid;
   } const cases[] = {
       {nullptr, false},           {"127.0.0.1", false},    {"::1", false},
       {"fe80::1", false},         {"10.1.2.3", false},     {"localhost", true},
       {"host.example.org", true}, {"127.0.0.1.nip", true}, {"[::1]", true},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.valid, SSL_IsValidSNIHostname(c.name)) << (c.name ? c.name : "(null)");
   }
}

} // namespace
