// The addresses of an accepted connection, on IPv4 and IPv6 loopback: what each accessor answers,
// the debug line each logs, and the peer accessors' error on a socket that has no peer.

#include "http2/Connection.h"

#include "log.h"
#include "logOutputs.h"

#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>

#include <mutex>
#include <string>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Guards gLines, since a log output can be called from whichever thread writes the line.
std::mutex gLinesMutex;
std::string gLines;

void collect(int32_t, const char *line)
{
   std::lock_guard<std::mutex> hold(gLinesMutex);
   gLines += line;
}

// Reads and clears in one step under the lock, so each check starts from an empty text and no line
// is lost in between.
std::string takeLines()
{
   std::lock_guard<std::mutex> hold(gLinesMutex);
   std::string lines;
   lines.swap(gLines);
   return lines;
}

class ConnectionAddressTest : public ::testing::Test {
 protected:
   // Registered once for the suite; doing it for each test would collect every line several times.
   // The level is debug because that is where the accessors log.
   static void SetUpTestSuite()
   {
      Log_AddOutput(Log_NewCustomOutput("connectionAddress", collect, VLK_LOG_DEBUG));
   }
   // The connection is built on the fixture's io and tls, which outlive it because the tests hold
   // it in a local variable. Its socket is not open yet.
   std::shared_ptr<http2::Connection> connection()
   {
      return std::make_shared<http2::Connection>(io, tls, nullptr, false, false, "", "", 0);
   }

   asio::io_context io;
   asio::ssl::context tls{asio::ssl::context::tls_server};
};

TEST_F(ConnectionAddressTest, AccessorsAnswerAndLogTheAcceptedSocketsAddresses)
{
   const struct {
      const char *loopback;
      uint32_t value; // of GetLocalAddr and GetRemoteAddr
   } cases[] = {{"127.0.0.1", 0x7f000001}, {"::1", 0}};
   for (const auto &c : cases) {
      SCOPED_TRACE(c.loopback);
      const auto address = asio::ip::make_address(c.loopback);
      boost::system::error_code error;
      tcp::acceptor acceptor(io);
      acceptor.open(address.is_v4() ? tcp::v4() : tcp::v6(), error);
      if (!error) {
         // Port 0 lets the system choose a free one, which is read back from the acceptor below.
         acceptor.bind(tcp::endpoint(address, 0), error);
      }
      // A machine without IPv6 skips the rest of the test. The IPv4 row comes first, so it has
      // been checked by then.
      if (error && address.is_v6()) {
         GTEST_SKIP() << "no IPv6 loopback: " << error.message();
      }
      ASSERT_FALSE(error) << error.message();
      acceptor.listen();
      tcp::socket client(io);
      // Connecting before accepting does not block in a single thread, because the system
      // completes the connection in the listen queue.
      client.connect(acceptor.local_endpoint());
      auto conn = connection();
      acceptor.accept(conn->GetSocket());
      const uint16_t clientPort = client.local_endpoint().port();
      const uint16_t serverPort = acceptor.local_endpoint().port();
      // Drops whatever was logged so far, because the comparison below is exact. It depends on the
      // order of the six calls, and GetRemoteAddr adds no line, so five are expected.
      takeLines();

      EXPECT_EQ(conn->GetRemotePort(), clientPort);
      EXPECT_EQ(conn->GetRemoteAddrString(), c.loopback);
      EXPECT_EQ(conn->GetRemoteAddr(), c.value);
      EXPECT_EQ(conn->GetLocalAddr(), c.value);
      EXPECT_EQ(conn->GetLocalPort(), serverPort);
      EXPECT_EQ(conn->GetLocalAddrString(), c.loopback);
      const std::string loopback = c.loopback;
      EXPECT_EQ(takeLines(), "Connection->GetRemotePort: Get the remote port " +
                                 std::to_string(clientPort) +
                                 "\n"
                                 "Connection->GetRemoteAddrString: Get the remote address " +
                                 loopback +
                                 ".\n"
                                 "Connection->GetLocalAddr: Get local address " +
                                 std::to_string(c.value) +
                                 "\n"
                                 "Connection->GetLocalPort: Get local port " +
                                 std::to_string(serverPort) +
                                 "\n"
                                 "Connection->GetLocalAddrString: Get local address " +
                                 loopback + "\n");
      conn->Close();
   }
}

TEST_F(ConnectionAddressTest, WithoutAPeerThePeerAccessorsRaiseASystemError)
{
   auto conn = connection();
   // An open socket that was never connected has a local end but no peer, which is the state the
   // accessors are tested in.
   conn->GetSocket().open(tcp::v4());
   // The plus sign turns each lambda into a plain function pointer, giving the list one element
   // type to loop over.
   for (const auto &call : {+[](http2::Connection &c) { c.GetRemotePort(); },
                            +[](http2::Connection &c) { c.GetRemoteAddrString(); },
                            +[](http2::Connection &c) { c.GetRemoteAddr(); }}) {
      try {
         call(*conn);
         ADD_FAILURE() << "no error";
      } catch (const boost::system::system_error &e) {
         // A result of 0 means that the text starts with "remote_endpoint", the call that failed.
         EXPECT_EQ(std::string(e.what()).rfind("remote_endpoint", 0), 0u) << e.what();
         EXPECT_EQ(e.code(), boost::asio::error::not_connected);
      }
   }
   // The local end of an open socket is there.
   EXPECT_EQ(conn->GetLocalPort(), 0);
   conn->Close();
}

} // namespace
