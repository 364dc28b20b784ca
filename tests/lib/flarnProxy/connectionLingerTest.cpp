// What follows an answer that ends a connection: the answer, then the end of the proxy's sending
// side, while the client's further bytes are read and dropped; the connection ends at the
// client's end, after a short time when the client stays, and for a client that sends on without
// end; an answer offered meanwhile (a late loopback failure) writes nothing and does not cut the
// drain short.

#include "http2/Connection.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ssl/context.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

const char kBadHead[] = "GET /x HTTP/1.1\r\nBad Header\r\n\r\n";
const char kRefusal[] = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";

class ConnectionLingerTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      thread = std::thread([this] { io.run(); });
      fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(acceptor.local_endpoint().port());
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
      auto connection =
          std::make_shared<http2::Connection>(io, tls, nullptr, false, false, "", "", 0);
      acceptor.accept(connection->GetSocket());
      connection->Start();
      weak = connection;
   }

   void TearDown() override
   {
      if (fd >= 0) {
         close(fd);
      }
      waitForEnd(5000);
      work.reset();
      io.stop();
      thread.join();
   }

   // Sends the refused head and reads its answer and the proxy's end of sending.
   void refuse()
   {
      ASSERT_EQ(send(fd, kBadHead, strlen(kBadHead), MSG_NOSIGNAL), ssize_t(strlen(kBadHead)));
      std::string wire;
      char buffer[4096];
      for (;;) {
         pollfd p{fd, POLLIN, 0};
         ASSERT_EQ(poll(&p, 1, 5000), 1) << wire;
         const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
         ASSERT_GE(n, 0) << strerror(errno);
         if (n == 0) {
            break;
         }
         wire.append(buffer, size_t(n));
      }
      EXPECT_EQ(wire, kRefusal);
   }

   bool ended() { return weak.expired() && http2::Connection::ConnectionCount() == 0; }

   // True once the connection has ended, false when it lives on for ms.
   bool waitForEnd(int ms)
   {
      const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
      while (!ended() && Clock::now() < deadline) {
         std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return ended();
   }

   bool sendSome(size_t bytes)
   {
      const std::string junk(bytes, 'z');
      return send(fd, junk.data(), junk.size(), MSG_NOSIGNAL) == ssize_t(junk.size());
   }

   asio::io_context io;
   asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
   asio::ssl::context tls{asio::ssl::context::tls_server};
   tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
   std::thread thread;
   int fd = -1;
   std::weak_ptr<http2::Connection> weak;
};

TEST_F(ConnectionLingerTest, TheClientsBytesAreDroppedUntilItsEnd)
{
   refuse();
   for (int round = 0; round < 5; round++) {
      ASSERT_TRUE(sendSome(10000));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
   }
   EXPECT_FALSE(ended());
   shutdown(fd, SHUT_WR);
   EXPECT_TRUE(waitForEnd(1000));
}

TEST_F(ConnectionLingerTest, AnAnswerOfferedAfterTheLastWritesNothingAndKeepsTheDrain)
{
   refuse();
   {
      std::shared_ptr<http2::Connection> connection = weak.lock();
      ASSERT_NE(connection, nullptr);
      connection->SendError(503);
   }
   std::this_thread::sleep_for(std::chrono::milliseconds(200));
   EXPECT_FALSE(ended());
   ASSERT_TRUE(sendSome(1000));
   pollfd p{fd, POLLIN, 0};
   ASSERT_EQ(poll(&p, 1, 1000), 1);
   char byte;
   EXPECT_EQ(recv(fd, &byte, 1, 0), 0);
   shutdown(fd, SHUT_WR);
   EXPECT_TRUE(waitForEnd(1000));
}

TEST_F(ConnectionLingerTest, AClientThatStaysIsClosedAfterAMoment)
{
   refuse();
   const auto start = Clock::now();
   EXPECT_FALSE(waitForEnd(1000 * http2::Connection::kLingerSeconds - 500));
   EXPECT_TRUE(waitForEnd(5000));
   EXPECT_LT(Clock::now() - start, std::chrono::seconds(http2::Connection::kLingerSeconds + 5));
}

TEST_F(ConnectionLingerTest, AClientThatSendsOnIsCut)
{
   refuse();
   // Bounded: 4 MiB at most, 10 s at most.
   const auto deadline = Clock::now() + std::chrono::seconds(10);
   size_t sent = 0;
   while (!ended() && sent < (4u << 20) && Clock::now() < deadline) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 100) == 1 && (p.revents & POLLOUT) != 0) {
         if (!sendSome(16384)) {
            break;
         }
         sent += 16384;
      }
   }
   EXPECT_TRUE(waitForEnd(5000));
}

} // namespace
