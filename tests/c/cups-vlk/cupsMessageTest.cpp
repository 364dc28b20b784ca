// The print service's frames: their bytes on the wire and whole writes through a socket that
// takes them a little at a time.

#include "cupsMessage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// A reader thread slowly drains one end of a Unix socket pair while the test thread sends frames
// into the other, and the bytes received are compared with a string put together by hand. Closing
// the sending end is what ends ReadAll's loop, so it has to come before the join. A second case
// sends to a peer that is already closed and expects false.
std::string ReadAll(int fd)
{
   std::string all;
   char buffer[1000];
   ssize_t n;
   while ((n = read(fd, buffer, sizeof buffer)) > 0) {
      all.append(buffer, size_t(n));
      usleep(200);
   }
   return all;
}

TEST(CupsMessageTest, FramesArriveWholeInHostOrder)
{
   int pair[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
   // A small send buffer makes the writes short.
   const int small = 4096;
   ASSERT_EQ(setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
   std::string received;
   // The thread writes received by reference, so the string may be read only after the join.
   std::thread reader([&] { received = ReadAll(pair[1]); });

   std::string data(kCupsMaxDataBytes, '\0');
   for (size_t i = 0; i < data.size(); i++) {
      data[i] = char(i * 7);
   }
   // The whole struct is compared as raw bytes, so the fields not set below need defined values
   // too.
   CupsPrintParams params = {};
   params.jobId = 77;
   params.copies = 2;
   strcpy(params.printer, "vlk");
   EXPECT_TRUE(cupsSendAll(pair[0], cupsMakeMessage(CUPS_MSG_PARAMS, &params, sizeof params),
                           sizeof params));
   EXPECT_TRUE(cupsSendAll(pair[0], cupsMakeMessage(CUPS_MSG_READY, nullptr, 0), 0));
   EXPECT_TRUE(cupsSendAll(pair[0], cupsMakeMessage(CUPS_MSG_DATA, data.data(), 8192), 8192));
   EXPECT_TRUE(cupsSendAll(pair[0], cupsMakeMessage(CUPS_MSG_FINISH, nullptr, 0), 0));
   close(pair[0]);
   reader.join();
   close(pair[1]);

   auto header = [](uint32_t type, uint32_t length) {
      const uint32_t words[2] = {type, length};
      return std::string(reinterpret_cast<const char *>(words), sizeof words);
   };
   // The type numbers and the length 5640 are written out, so renumbering a message or resizing
   // the struct fails here.
   const std::string expected =
       header(3, 5640) + std::string(reinterpret_cast<const char *>(&params), sizeof params) +
       header(1, 0) + header(0, 8192) + data + header(2, 0);
   EXPECT_EQ(received.size(), expected.size());
   EXPECT_TRUE(received == expected);
}

TEST(CupsMessageTest, AWriteToAClosedPeerFails)
{
   // By default a write to a closed peer raises SIGPIPE, which would end the test process;
   // ignored, the write returns an error.
   signal(SIGPIPE, SIG_IGN);
   int pair[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
   close(pair[1]);
   EXPECT_FALSE(cupsSendAll(pair[0], cupsMakeMessage(CUPS_MSG_READY, nullptr, 0), 0));
   close(pair[0]);
}

} // namespace
