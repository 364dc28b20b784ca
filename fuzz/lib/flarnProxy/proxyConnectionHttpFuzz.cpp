// The front proxy's public connection before the ticket, in plain HTTP over loopback: the real
// Connection with the real RequestDispatcher and its handlers answers requests of the input that
// a client writes in pieces of the input's sizes and then half-closes. The requests are GET, POST,
// PUT or other methods on paths with and without a route, with filler headers, announced bodies
// (that may hold a request's text), bodies too large, transfer codings, heads too large, WebSocket
// upgrades that the dispatcher refuses (version, ticket, route, a ticket no display server owns),
// and a last request that may be cut short; or the input's bytes as they stand. Checked: the
// answers come in order, one per complete request, each whole and as the request calls for (the
// certificate page, 405 and 404 answers with their bodies, canned refusals); a body is never taken
// for a request; the connection stays open after a 200 and closes after any other answer, and
// after the client's end; no answer for a request that did not arrive whole; and the connection
// object ends once the client has gone. Raw input must give a sequence of whole answers, every one
// but the last a 200.

#include "IConnectionCtrlMgr.h"
#include "RequestDispatcher.h"
#include "RequestHandlers.h"
#include "fuzzInput.h"
#include "http2/Connection.h"
#include "loopbackV4.h"
#include "proxyConnectionsGone.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr int kAnswerWaitMs = 5000;
constexpr int kEndWaitMs = 3000;

class NoPairing : public IConnectionCtrlMgr {
 public:
   bool Initialize(IWorkerSessionMgr *) override { return true; }
   void Release() override {}
   bool Push(const boost::shared_ptr<http2::IWebSocket> &,
             const boost::shared_ptr<http2::IWebSocket> &) override
   {
      return false;
   }
   bool GetWorkerIpAndPort(const std::string &, std::string &, std::string &) override
   {
      return false;
   }
   bool GetRelayKey(const std::string &, std::string &) override { return false; }
};

// The proxy side: one I/O context on its own thread, a loopback acceptor, the dispatcher.
struct Proxy {
   asio::io_context io;
   asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
   asio::ssl::context tls{asio::ssl::context::tls_server};
   tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
   NoPairing pairing;
   RequestDispatcher dispatcher;
   std::thread thread;

   Proxy()
   {
      FUZZ_CHECK(dispatcher.Initialize(&pairing));
      thread = std::thread([this] { io.run(); });
   }
};

// Lives for the process: the fuzzer ends it with exit.
Proxy &proxy()
{
   static Proxy *p = new Proxy;
   return *p;
}

// One answer as the client reads it.
struct Answer {
   int status = 0;
   std::string head; // the lines after the status line, the blank line included
   std::string body;
};

bool operator==(const Answer &a, const Answer &b)
{
   return a.status == b.status && a.head == b.head && a.body == b.body;
}

std::string ResponseHead(const std::string &connection, size_t length)
{
   return "Content-Type: text/html\r\nExpires: -1\r\nVary: *\r\n"
          "Cache-Control: no-cache, no-store, public, max-age=-1\r\nPragma: no-cache\r\n"
          "Connection: " +
          connection + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

Answer Page()
{
   return Answer{200, ResponseHead("keep-alive", kCertAcceptPageLength),
                 std::string(kCertAcceptPage, kCertAcceptPageLength)};
}

Answer Text(int status, const std::string &text)
{
   return Answer{status, ResponseHead("keep-alive", text.size()), text};
}

Answer Canned(int status)
{
   return Answer{status, "Connection: close\r\n\r\n", ""};
}

// Splits what the client read into answers; false when it is not a run of whole answers.
bool ReadAnswers(const std::string &wire, std::vector<Answer> &answers)
{
   size_t at = 0;
   while (at < wire.size()) {
      const size_t end = wire.find("\r\n\r\n", at);
      if (end == std::string::npos) {
         return false;
      }
      const std::string head = wire.substr(at, end + 4 - at);
      if (head.compare(0, 9, "HTTP/1.1 ") != 0 || head.size() < 14) {
         return false;
      }
      Answer a;
      a.status = std::stoi(head.substr(9, 3));
      const size_t lineEnd = head.find("\r\n");
      a.head = head.substr(lineEnd + 2);
      size_t length = 0;
      const size_t field = a.head.find("Content-Length: ");
      if (field != std::string::npos) {
         length = std::stoul(a.head.substr(field + 16));
      }
      at = end + 4;
      if (wire.size() - at < length) {
         return false;
      }
      a.body = wire.substr(at, length);
      at += length;
      answers.push_back(a);
   }
   return true;
}

// One request of the input: its bytes, where its head ends, and its answer (status 0: none).
struct Planned {
   std::string wire;
   size_t headBytes = 0;
   Answer answer;
};

struct PathCase {
   const char *target;
   int getStatus; // 200 the page, 404 the handler's, 405 the catch-all's
};

const PathCase kPaths[] = {
    {"/certAccept.html", 200},
    {"/certAccept.html?numPages=3", 200},
    {"/r/rt1/certAccept.html", 200},
    {"/d/x-y/certAccept.html?a=b&c", 200},
    {"/certAccept.html/", 404},
    {"/", 405},
    {"/other.html", 405},
    {"/a/certAccept.html", 405},
    {"/r//certAccept.html", 405},
    {"/r/rt1/", 405},
};

struct UpgradeCase {
   const char *target;
   const char *version;
   int status;
};

// Refused before any loopback connection is tried.
const UpgradeCase kUpgrades[] = {
    {"/r/rt/?vauth=abc", "7", 501},
    {"/r/rt/?vauth=abc", "x", 501},
    {"/r/rt/", "13", 400},
    {"/?vauth=abc", "13", 400},
    {"/r/rt/?vauth=a%20b", "13", 400},
    {"/r/rt/?vauth=abc&session=s%2F", "13", 400},
    {"/r/rt/?vauth=nobody-owns-it&session=s", "13", 403},
    {"/d/rt/x?vauth=abc", "8", 403},
};

const char *const kOtherMethods[] = {"DELETE", "HEAD", "OPTIONS", "PATCH", "get"};

std::string Filler(FuzzInput &in)
{
   std::string headers;
   const size_t count = in.Byte() % 4;
   for (size_t i = 0; i < count; i++) {
      std::string value;
      const size_t length = in.Byte() % 40;
      for (size_t j = 0; j < length; j++) {
         value += char(0x21 + in.Byte() % 0x5e);
      }
      headers += "X-Fill-" + std::to_string(i) + ": " + value + "\r\n";
   }
   return headers;
}

Planned PlanRequest(FuzzInput &in)
{
   static const char *const kMethods[] = {"GET", "POST", "PUT"};
   Planned p;
   const unsigned char kind = in.Byte();
   const PathCase &path = kPaths[in.Byte() % (sizeof kPaths / sizeof kPaths[0])];
   std::string method = kMethods[kind % 3];
   std::string target = path.target;
   std::string headers = "Host: 127.0.0.1\r\n" + Filler(in);
   std::string body;
   int status = method == "GET" ? path.getStatus : 405;
   switch ((kind >> 2) % 12) {
   case 0: { // an announced body, maybe with a request's text in it
      const size_t length = in.Byte() % 200;
      for (size_t i = 0; i < length; i++) {
         body += char(in.Byte());
      }
      if (in.Byte() % 2 == 0) {
         body += "GET /certAccept.html HTTP/1.1\r\n\r\n";
      }
      headers += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      break;
   }
   case 1: { // lengths read as the proxy reads them
      static const struct {
         const char *text;
         size_t length;
      } kLengths[] = {{"0", 0}, {"abc", 0}, {"13", 13}, {"65535", 65535}};
      const auto &l = kLengths[in.Byte() % 4];
      headers += std::string("Content-Length: ") + l.text + "\r\n";
      body.assign(l.length, 'b');
      break;
   }
   case 2: {
      static const char *const kTooLarge[] = {"65536", "-1", "4294967297"};
      headers += std::string("Content-Length: ") + kTooLarge[in.Byte() % 3] + "\r\n";
      status = 413;
      break;
   }
   case 3:
      headers += "Transfer-Encoding: chunked\r\n";
      body = "0\r\n\r\n";
      status = 501;
      break;
   case 4:
      method = kOtherMethods[in.Byte() % (sizeof kOtherMethods / sizeof kOtherMethods[0])];
      status = 501;
      break;
   case 5:
      headers += "X-Big: " + std::string(17000, 'h') + "\r\n";
      status = 400;
      break;
   case 6: {
      const UpgradeCase &u = kUpgrades[in.Byte() % (sizeof kUpgrades / sizeof kUpgrades[0])];
      method = "GET";
      target = u.target;
      headers += std::string("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                             "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: binary\r\n"
                             "Sec-WebSocket-Version: ") +
                 u.version + "\r\n";
      status = u.status;
      break;
   }
   case 7: // not an upgrade without its protocol: an ordinary request
      headers += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: k\r\n"
                 "Sec-WebSocket-Version: 13\r\n";
      break;
   default:
      break;
   }
   p.wire = method + " " + target + " HTTP/1.1\r\n" + headers + "\r\n";
   p.headBytes = p.wire.size();
   p.wire += body;
   switch (status) {
   case 200:
      p.answer = Page();
      break;
   case 404:
      p.answer = Text(404, "File not found");
      break;
   case 405:
      p.answer = Text(405, "ERR:p:bad method");
      break;
   default:
      p.answer = Canned(status);
      break;
   }
   return p;
}

int Connect(uint16_t port)
{
   const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   FUZZ_CHECK(fd >= 0);
   const int one = 1;
   setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
   const sockaddr_in to = LoopbackV4(port);
   if (connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
      // The fuzzer's timer signal interrupts a connect that then goes on: its result is read
      // once the socket is writable.
      FUZZ_CHECK(errno == EINTR);
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerWaitMs);
      pollfd p{fd, POLLOUT, 0};
      int ready = 0;
      while (ready <= 0 && std::chrono::steady_clock::now() < deadline) {
         ready = poll(&p, 1, 100);
         FUZZ_CHECK(ready >= 0 || errno == EINTR);
      }
      FUZZ_CHECK(ready == 1);
      int error = 0;
      socklen_t length = sizeof error;
      FUZZ_CHECK(getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0);
   }
   return fd;
}

// Reads until the proxy's end; false when it does not come in time.
bool ReadAll(int fd, std::string &wire)
{
   const auto deadline =
       std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerWaitMs);
   char buffer[16384];
   for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) {
         return false;
      }
      pollfd p{fd, POLLIN, 0};
      const int ready = poll(&p, 1, int(left));
      if (ready < 0 && errno == EINTR) {
         continue;
      }
      if (ready <= 0) {
         return false;
      }
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         // A reset after the proxy closed with bytes of the client unread ends the stream too.
         return n == 0 || errno == ECONNRESET;
      }
      wire.append(buffer, size_t(n));
   }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   Proxy &server = proxy();
   FuzzInput in(data, size);
   const unsigned char mode = in.Byte();
   const uint32_t pieceSeed = in.U16() + 1;

   // What the client writes, and the answers it must read.
   std::string wire;
   std::vector<Answer> expected;
   const bool raw = mode % 8 == 0;
   if (raw) {
      wire = in.Rest();
   } else {
      const size_t count = 1 + mode % 5;
      const bool cut = (mode >> 3) % 4 == 0;
      bool open = true;
      for (size_t i = 0; i < count && in.More(); i++) {
         Planned p = PlanRequest(in);
         const bool last = i + 1 == count || !in.More();
         if (last && cut && !p.wire.empty()) {
            // Cut within the head, or within the body the proxy waits for. A head too large
            // is refused once more than the limit has come (a large body does not count); a
            // length or coding refused, or a method, once the head is whole.
            const size_t at = (in.U16() << 8 | in.Byte()) % p.wire.size();
            const bool big = p.headBytes > http2::Connection::kMaxHeadBytes;
            const bool decidedByHead = p.answer.status == 413 || p.answer.status == 501;
            p.wire.resize(at);
            if (big ? at <= http2::Connection::kMaxHeadBytes : at < p.headBytes || !decidedByHead) {
               p.answer.status = 0;
            }
         }
         wire += p.wire;
         if (open && p.answer.status != 0) {
            expected.push_back(p.answer);
            open = p.answer.status == 200;
         }
         if (last) {
            break;
         }
      }
   }

   const uint16_t port = server.acceptor.local_endpoint().port();
   const int fd = Connect(port);
   auto connection = std::make_shared<http2::Connection>(server.io, server.tls, &server.dispatcher,
                                                         false, false, "", "", 0);
   boost::system::error_code error;
   server.acceptor.accept(connection->GetSocket(), error);
   FUZZ_CHECK(!error);
   connection->Start();

   // Pieces of 1 to 1024 bytes; a write fails once the proxy has closed.
   uint32_t seed = pieceSeed;
   for (size_t at = 0; at < wire.size();) {
      seed = seed * 1103515245u + 12345u;
      const size_t n = std::min<size_t>(wire.size() - at, (seed >> 8) % 1024 + 1);
      const ssize_t sent = send(fd, wire.data() + at, n, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) {
         continue;
      }
      if (sent <= 0) {
         break;
      }
      at += size_t(sent);
   }
   shutdown(fd, SHUT_WR);
   std::string read;
   FUZZ_CHECK(ReadAll(fd, read));
   close(fd);

   std::vector<Answer> answers;
   FUZZ_CHECK(ReadAnswers(read, answers));
   if (raw) {
      for (size_t i = 0; i + 1 < answers.size(); i++) {
         FUZZ_CHECK(answers[i].status == 200);
      }
   } else {
      FUZZ_CHECK(answers.size() == expected.size());
      for (size_t i = 0; i < answers.size(); i++) {
         FUZZ_CHECK(answers[i] == expected[i]);
      }
   }

   // The connection ends once the client has gone.
   std::weak_ptr<http2::Connection> gone = connection;
   connection.reset();
   WaitConnectionsGone(gone, kEndWaitMs);
   FUZZ_CHECK(gone.expired());
   FUZZ_CHECK(http2::Connection::ConnectionCount() == 0);
   return 0;
}
