// The front proxy's live connection after the ticket, in plain HTTP over loopback: the real
// Connection, RequestDispatcher and connection pairing, with the ticket entered in the session
// table as the parent's pipe enters one. A client upgrades; a display server stand-in on
// loopback (driven by this harness) reads the proxy's upgrade request and answers it as the
// input says: a good 101, one without its cookie, 404, 429, another status, headers missing, a
// wrong accept value or subprotocol, an answer cut short, or a close. After a good answer both
// ends send frames of the input in pieces of the input's sizes: the client masked binary, text,
// fragmented messages and pings (and maybe a frame that breaks the protocol), the display server
// binary and fragmented messages and pings; then one end goes with a close frame, a half-close
// or a reset. Checked: the loopback request names the ticket and session; the client gets 101
// with the accept value, subprotocol and cookie for a good answer, else the refusal the proxy
// gives for that answer, and then its end; the payloads of data frames arrive on the other side
// whole and in order; pings are answered with their payload; a protocol error is answered with
// a close frame of 1002, the display server is closed with a normal close and has had a prefix
// of the client's data; either end's going closes the other with a normal close frame (a display
// server's own close is answered with its status); both ends are closed; and the connection
// objects go once both ends went.

#include "ConnectionCtrlMgr.h"
#include "RequestDispatcher.h"
#include "WorkerSessionMgr.h"
#include "fuzzInput.h"
#include "http2/Connection.h"
#include "loopbackV4.h"
#include "proxyConnectionsGone.h"

#include "asyncsocket.h"
#include "vlkPoll.h"
#include "vthread.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <functional>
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

constexpr int kWaitMs = 5000;
const char kTicket[] = "fuzzTicket";
const char kRoute[] = "rt";
const char kClientKey[] = "dGhlIHNhbXBsZSBub25jZQ==";
const char kClientAccept[] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
const char kCookie[] = "srvCookie42";

// The proxy: its I/O context and the runtime's poll loop on threads of their own, the pairing
// and the session table as the proxy's start sets them up, a display server listener.
struct Proxy {
   asio::io_context io;
   asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
   asio::ssl::context tls{asio::ssl::context::tls_server};
   tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
   RequestDispatcher dispatcher;
   int display = -1;
   std::thread ioThread;
   std::thread pollThread;

   Proxy()
   {
      VThread_Init("fuzz");
      Poll_InitDefault();
      FUZZ_CHECK(AsyncSocket_Init() == 0);
      WorkerSessionMgr *workers = WorkerSessionMgr::Create();
      FUZZ_CHECK(workers->Start(false));
      ConnectionCtrlMgr *pairing = ConnectionCtrlMgr::CreateInstance();
      FUZZ_CHECK(pairing->Initialize(workers));
      FUZZ_CHECK(dispatcher.Initialize(pairing));
      display = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      FUZZ_CHECK(display >= 0);
      sockaddr_in at;
      FUZZ_CHECK(BindLoopbackV4(display, &at));
      FUZZ_CHECK(listen(display, 8) == 0);
      FUZZ_CHECK(workers->StartSession(kTicket, 1, ntohs(at.sin_port), 0));
      ioThread = std::thread([this] { io.run(); });
      pollThread = std::thread([] {
         for (;;) {
            Poll_Loop(false, nullptr, POLL_CLASS_MAIN);
         }
      });
   }
};

// Lives for the process: the fuzzer ends it with exit.
Proxy &proxy()
{
   static Proxy *p = new Proxy;
   return *p;
}

void NonBlocking(int fd)
{
   FUZZ_CHECK(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0);
   const int one = 1;
   setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Ends a socket with a reset.
void Reset(int fd)
{
   const linger l{1, 0};
   setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
   close(fd);
}

struct Frame {
   bool fin;
   int opcode;
   std::string payload;
};

// One frame off the front of wire; false while it is incomplete. masked: whether the sender
// must mask (checked).
bool TakeFrame(std::string &wire, bool masked, Frame &f)
{
   if (wire.size() < 2) {
      return false;
   }
   const auto b = [&](size_t i) { return uint8_t(wire[i]); };
   f.fin = (b(0) & 0x80) != 0;
   FUZZ_CHECK((b(0) & 0x70) == 0);
   f.opcode = b(0) & 0x0f;
   FUZZ_CHECK(((b(1) & 0x80) != 0) == masked);
   uint64_t length = b(1) & 0x7f;
   size_t at = 2;
   if (length == 126) {
      if (wire.size() < 4) {
         return false;
      }
      length = uint64_t(b(2)) << 8 | b(3);
      at = 4;
   } else if (length == 127) {
      if (wire.size() < 10) {
         return false;
      }
      length = 0;
      for (size_t i = 2; i < 10; i++) {
         length = length << 8 | b(i);
      }
      at = 10;
   }
   uint8_t mask[4] = {0, 0, 0, 0};
   if (masked) {
      if (wire.size() < at + 4) {
         return false;
      }
      for (size_t i = 0; i < 4; i++) {
         mask[i] = b(at + i);
      }
      at += 4;
   }
   if (wire.size() - at < length) {
      return false;
   }
   f.payload = wire.substr(at, size_t(length));
   for (size_t i = 0; i < f.payload.size(); i++) {
      f.payload[i] = char(f.payload[i] ^ mask[i % 4]);
   }
   wire.erase(0, at + size_t(length));
   return true;
}

std::string MakeFrame(int first, const std::string &payload, bool masked, const uint8_t *mask)
{
   std::string f(1, char(first));
   const uint8_t bit = masked ? 0x80 : 0;
   if (payload.size() < 126) {
      f += char(bit | payload.size());
   } else if (payload.size() < 65536) {
      f += char(bit | 126);
      f += char(payload.size() >> 8);
      f += char(payload.size() & 0xff);
   } else {
      f += char(bit | 127);
      for (int i = 7; i >= 0; i--) {
         f += char((uint64_t(payload.size()) >> (8 * i)) & 0xff);
      }
   }
   std::string body = payload;
   if (masked) {
      f.append(reinterpret_cast<const char *>(mask), 4);
      for (size_t i = 0; i < body.size(); i++) {
         body[i] = char(body[i] ^ mask[i % 4]);
      }
   }
   return f + body;
}

std::string CloseBody(int status)
{
   if (status == 0) {
      return "";
   }
   return std::string{char(status >> 8), char(status & 0xff)};
}

// One end as the harness drives it: what it still has to write (in pieces), what it read.
struct End {
   int fd = -1;
   bool masks = false; // the client masks, the display server does not
   std::string out;
   uint32_t seed = 1;
   std::string in;
   bool ended = false; // end of stream or reset read, or the harness closed it
   bool closeSent = false;
   bool closeSeen = false;
   int closeStatus = -1; // of the close frame read; 0 without a status
   std::string data;     // payloads of the data frames read
   std::vector<std::string> pongs;
   uint8_t mask[4] = {1, 2, 3, 4};

   void Queue(const std::string &bytes) { out += bytes; }
   void SendClose(int status)
   {
      Queue(MakeFrame(0x88, CloseBody(status), masks, mask));
      closeSent = true;
   }
   void Close()
   {
      if (fd >= 0) {
         close(fd);
         fd = -1;
      }
      ended = true;
   }
};

// Reads the frames a side got: data, pings answered, pongs kept, a close answered.
void ReadFrames(End &e)
{
   Frame f;
   while (!e.closeSeen && TakeFrame(e.in, !e.masks, f)) {
      switch (f.opcode) {
      case 0:
      case 1:
      case 2:
         e.data += f.payload;
         break;
      case 8:
         e.closeSeen = true;
         e.closeStatus =
             f.payload.size() >= 2 ? uint8_t(f.payload[0]) << 8 | uint8_t(f.payload[1]) : 0;
         if (!e.closeSent) {
            e.SendClose(e.closeStatus == 0 ? 1000 : e.closeStatus);
         }
         break;
      case 9:
         e.Queue(MakeFrame(0x8a, f.payload, e.masks, e.mask));
         break;
      case 10:
         e.pongs.push_back(f.payload);
         break;
      default:
         FUZZ_CHECK(false);
      }
   }
}

// Moves bytes both ways until done() holds or the time is up; false then.
bool Pump(End &a, End &b, const std::function<bool()> &done, bool frames)
{
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
   for (;;) {
      if (done()) {
         return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) {
         return false;
      }
      End *ends[2] = {&a, &b};
      pollfd p[2];
      for (int i = 0; i < 2; i++) {
         p[i] = pollfd{ends[i]->ended ? -1 : ends[i]->fd,
                       short(POLLIN | (ends[i]->out.empty() ? 0 : POLLOUT)), 0};
      }
      const int ready = poll(p, 2, int(std::min<long>(left, 50)));
      if (ready < 0) {
         FUZZ_CHECK(errno == EINTR);
         continue;
      }
      for (int i = 0; i < 2; i++) {
         End &e = *ends[i];
         if (e.ended) {
            continue;
         }
         if ((p[i].revents & POLLOUT) != 0 && !e.out.empty()) {
            e.seed = e.seed * 1103515245u + 12345u;
            const size_t n = std::min<size_t>(e.out.size(), (e.seed >> 8) % 1024 + 1);
            const ssize_t sent = send(e.fd, e.out.data(), n, MSG_NOSIGNAL);
            if (sent > 0) {
               e.out.erase(0, size_t(sent));
            } else if (sent < 0 && errno != EINTR && errno != EAGAIN) {
               e.out.clear(); // the proxy has gone: what it reads no more is lost
            }
         }
         if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char buffer[16384];
            const ssize_t n = recv(e.fd, buffer, sizeof buffer, 0);
            if (n > 0) {
               e.in.append(buffer, size_t(n));
               if (frames) {
                  ReadFrames(e);
               }
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
               // The proxy has ended this side: the harness closes it too.
               e.out.clear();
               e.Close();
            }
         }
      }
   }
}

int Connect(uint16_t port)
{
   const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   FUZZ_CHECK(fd >= 0);
   const sockaddr_in to = LoopbackV4(port);
   NonBlocking(fd);
   const int r = connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to);
   FUZZ_CHECK(r == 0 || errno == EINPROGRESS || errno == EINTR);
   return fd;
}

// Accepts the proxy's loopback connection within the wait.
int AcceptDisplay(int listener)
{
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
   while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 50) == 1) {
         const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
         if (fd >= 0) {
            NonBlocking(fd);
            return fd;
         }
      }
   }
   return -1;
}

std::string HeaderValue(const std::string &head, const std::string &name)
{
   const size_t at = head.find("\r\n" + name + ": ");
   if (at == std::string::npos) {
      return "";
   }
   const size_t start = at + 4 + name.size();
   return head.substr(start, head.find("\r\n", start) - start);
}

std::string Payload(FuzzInput &in)
{
   const unsigned char size = in.Byte();
   size_t length = size % 64;
   if (size >= 0xf0) {
      length = in.U16() % 40000;
   } else if (size >= 0xc0) {
      length = 126 + in.Byte();
   }
   std::string p = in.Text(length);
   p.resize(length, 'p');
   return p;
}

// The display server's answers to the upgrade, and the status the client then gets.
enum Answer {
   kGood,
   kNoCookie,
   kNotFound,
   kTooMany,
   kOtherStatus,
   kNoUpgradeHeader,
   kWrongAccept,
   kWrongProtocol,
   kCut,
   kCloseAtOnce,
   kAnswerCount
};

std::string DisplayAnswer(Answer kind, const std::string &accept, FuzzInput &in)
{
   std::string cookie = "Set-Cookie: session=" + std::string(kCookie) + "; Path=/; HttpOnly\r\n";
   std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
   std::string acceptLine = "Sec-WebSocket-Accept: " + accept + "\r\n";
   std::string protocol = "Sec-WebSocket-Protocol: binary\r\n";
   std::string status = "HTTP/1.1 101 Switching Protocols\r\n";
   switch (kind) {
   case kNoCookie:
      cookie.clear();
      break;
   case kNotFound:
      return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
   case kTooMany:
      return "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 0\r\n\r\n";
   case kOtherStatus: {
      static const char *const kStatuses[] = {"HTTP/1.1 403 Forbidden\r\n", "HTTP/1.1 200 OK\r\n",
                                              "HTTP/1.1 500 Oops\r\n", "HTTP/1.0 101 X\r\n"};
      status = kStatuses[in.Byte() % 4];
      break;
   }
   case kNoUpgradeHeader:
      upgrade = in.Byte() % 2 ? "Connection: Upgrade\r\n" : "Upgrade: websocket\r\n";
      break;
   case kWrongAccept:
      acceptLine = in.Byte() % 2 ? "" : "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n";
      break;
   case kWrongProtocol:
      protocol = "Sec-WebSocket-Protocol: other\r\n";
      break;
   default:
      break;
   }
   return status + upgrade + acceptLine + protocol + cookie + "\r\n";
}

int RefusalStatus(Answer kind)
{
   switch (kind) {
   case kNoCookie:
      return 400;
   case kTooMany:
      return 503;
   default:
      return 403;
   }
}

const char *StatusLine(int status)
{
   switch (status) {
   case 400:
      return "HTTP/1.1 400 Bad Request\r\n";
   case 503:
      return "HTTP/1.1 503 Service Unavailable\r\n";
   default:
      return "HTTP/1.1 403 Forbidden\r\n";
   }
}

// Frames that break the protocol, sent by the client after its data.
std::string Garbage(FuzzInput &in, const uint8_t *mask)
{
   switch (in.Byte() % 6) {
   case 0:
      return MakeFrame(0x82, "unmasked", false, mask);
   case 1:
      return MakeFrame(0x83, "reserved", true, mask);
   case 2:
      return MakeFrame(0xc2, "rsv", true, mask);
   case 3:
      return MakeFrame(0x09, "fragmented ping", true, mask);
   case 4:
      return MakeFrame(0x89, std::string(126, 'c'), true, mask);
   default:
      return MakeFrame(0x80, "continuation", true, mask);
   }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   Proxy &server = proxy();
   FuzzInput in(data, size);
   const Answer answer = Answer(in.Byte() % kAnswerCount);
   const bool session = in.Byte() % 2 == 0;
   End client;
   End display;
   client.masks = true;
   client.seed = in.U16() + 1;
   display.seed = in.U16() + 1;
   in.Fill(client.mask, 4);

   const uint16_t port = server.acceptor.local_endpoint().port();
   client.fd = Connect(port);
   auto connection = std::make_shared<http2::Connection>(server.io, server.tls, &server.dispatcher,
                                                         false, false, "", "", 0);
   boost::system::error_code error;
   server.acceptor.accept(connection->GetSocket(), error);
   FUZZ_CHECK(!error);
   connection->Start();
   std::weak_ptr<http2::Connection> gone = connection;
   connection.reset();

   const std::string target =
       std::string("/d/") + kRoute + "/?vauth=" + kTicket + (session ? "&session=s1" : "");
   client.Queue("GET " + target +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                "Connection: Upgrade\r\nSec-WebSocket-Key: " +
                kClientKey +
                "\r\nSec-WebSocket-Protocol: binary\r\nSec-WebSocket-Version: 13\r\n\r\n");

   // The proxy's loopback request.
   FUZZ_CHECK(Pump(
       client, display, [&] { return client.out.empty(); }, false));
   display.fd = AcceptDisplay(server.display);
   FUZZ_CHECK(display.fd >= 0);
   FUZZ_CHECK(Pump(
       client, display,
       [&] { return display.in.find("\r\n\r\n") != std::string::npos || display.ended; }, false));
   const size_t headEnd = display.in.find("\r\n\r\n");
   FUZZ_CHECK(headEnd != std::string::npos);
   const std::string request = display.in.substr(0, headEnd + 2);
   display.in.erase(0, headEnd + 4);
   FUZZ_CHECK(request.compare(0, target.size() + 15, "GET " + target + " HTTP/1.1\r\n") == 0);
   const std::string displayKey = HeaderValue(request, "Sec-WebSocket-Key");
   FUZZ_CHECK(!displayKey.empty());
   unsigned char digest[64];
   unsigned int digestLength = 0;
   FUZZ_CHECK(server.dispatcher.EvpSha1(displayKey + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
                                        sizeof digest, digest, &digestLength));
   const std::string accept = Base64EncodeToString(digest, digestLength);

   if (answer != kGood) {
      std::string wire = answer == kCloseAtOnce ? "" : DisplayAnswer(answer, accept, in);
      if (answer == kCut) {
         wire = DisplayAnswer(kGood, accept, in);
         wire.resize(in.U16() % (wire.size() - 1));
      }
      display.Queue(wire);
      FUZZ_CHECK(Pump(
          client, display, [&] { return display.out.empty(); }, false));
      shutdown(display.fd, SHUT_WR);
      FUZZ_CHECK(Pump(
          client, display, [&] { return client.ended && display.ended; }, false));
      const std::string expected =
          std::string(StatusLine(RefusalStatus(answer))) + "Connection: close\r\n\r\n";
      FUZZ_CHECK(client.in == expected);
   } else {
      display.Queue(DisplayAnswer(kGood, accept, in));
      // The data of both ends.
      std::string clientSent;
      std::vector<std::string> pings;
      const size_t clientCount = in.Byte() % 6;
      for (size_t i = 0; i < clientCount; i++) {
         const unsigned char kind = in.Byte();
         std::string payload = Payload(in);
         switch (kind % 5) {
         case 0:
         case 1:
            client.Queue(MakeFrame(kind % 2 ? 0x81 : 0x82, payload, true, client.mask));
            clientSent += payload;
            break;
         case 2: {
            const size_t parts = 2 + kind / 5 % 3;
            const size_t step = payload.size() / parts;
            for (size_t j = 0; j < parts; j++) {
               const std::string piece =
                   payload.substr(j * step, j + 1 == parts ? std::string::npos : step);
               const int opcode = j == 0 ? (kind & 0x80 ? 1 : 2) : 0;
               client.Queue(
                   MakeFrame((j + 1 == parts ? 0x80 : 0) | opcode, piece, true, client.mask));
               if (j == 0 && (kind & 0x40) != 0) {
                  client.Queue(MakeFrame(0x89, "mid", true, client.mask));
                  pings.push_back("mid");
               }
            }
            clientSent += payload;
            break;
         }
         case 3:
            payload.resize(std::min<size_t>(payload.size(), 125));
            client.Queue(MakeFrame(0x89, payload, true, client.mask));
            pings.push_back(payload);
            break;
         default:
            client.Queue(MakeFrame(0x8a, payload.substr(0, 125), true, client.mask));
            break;
         }
      }
      std::string displaySent;
      const size_t displayCount = in.Byte() % 6;
      for (size_t i = 0; i < displayCount; i++) {
         const unsigned char kind = in.Byte();
         const std::string payload = Payload(in);
         if (kind % 3 == 2 && payload.size() >= 2) {
            const size_t half = payload.size() / 2;
            display.Queue(MakeFrame(0x02, payload.substr(0, half), false, nullptr));
            display.Queue(MakeFrame(0x80, payload.substr(half), false, nullptr));
         } else if (kind % 3 == 1) {
            display.Queue(MakeFrame(0x89, payload.substr(0, 125), false, nullptr));
         } else {
            display.Queue(MakeFrame(0x82, payload, false, nullptr));
         }
         if (kind % 3 != 1) {
            displaySent += payload;
         }
      }
      const bool garbage = in.Byte() % 8 == 0;
      if (garbage) {
         client.Queue(Garbage(in, client.mask));
      }
      const unsigned char endKind = in.Byte() % 6;

      // The 101 the client must get.
      FUZZ_CHECK(Pump(
          client, display,
          [&] { return client.in.find("\r\n\r\n") != std::string::npos || client.ended; }, false));
      const size_t answerEnd = client.in.find("\r\n\r\n");
      FUZZ_CHECK(answerEnd != std::string::npos);
      const std::string head = client.in.substr(0, answerEnd + 2);
      client.in.erase(0, answerEnd + 4);
      FUZZ_CHECK(head.compare(0, 34, "HTTP/1.1 101 Switching Protocols\r\n") == 0);
      FUZZ_CHECK(HeaderValue(head, "Upgrade") == "websocket");
      FUZZ_CHECK(HeaderValue(head, "Connection") == "upgrade");
      FUZZ_CHECK(HeaderValue(head, "Sec-WebSocket-Accept") == kClientAccept);
      FUZZ_CHECK(HeaderValue(head, "Sec-WebSocket-Protocol") == "binary");
      FUZZ_CHECK(HeaderValue(head, "Set-Cookie") ==
                 std::string("session=") + kCookie + "; Path=/d/" + kRoute + "/; HttpOnly");
      ReadFrames(client);
      ReadFrames(display);

      if (garbage) {
         // The client's data may or may not pass before the close of 1002; both ends go.
         FUZZ_CHECK(Pump(
             client, display, [&] { return client.ended && display.ended; }, true));
         FUZZ_CHECK(client.closeSeen && client.closeStatus == 1002);
         FUZZ_CHECK(display.closeSeen && display.closeStatus == 1000);
         FUZZ_CHECK(clientSent.compare(0, display.data.size(), display.data) == 0);
         FUZZ_CHECK(displaySent.compare(0, client.data.size(), client.data) == 0);
      } else {
         FUZZ_CHECK(Pump(
             client, display,
             [&] {
                // The last ping is always answered.
                const bool ponged =
                    pings.empty() || (!client.pongs.empty() && client.pongs.back() == pings.back());
                return ponged && client.data.size() >= displaySent.size() &&
                       display.data.size() >= clientSent.size() && client.out.empty() &&
                       display.out.empty();
             },
             true));
         FUZZ_CHECK(client.data == displaySent);
         FUZZ_CHECK(display.data == clientSent);
         // The pongs answer the pings, in order (a ping waiting behind a write may be
         // superseded by a later one).
         size_t at = 0;
         for (const std::string &pong : client.pongs) {
            while (at < pings.size() && pings[at] != pong) {
               at++;
            }
            FUZZ_CHECK(at < pings.size());
            at++;
         }
         FUZZ_CHECK(pings.empty() ||
                    (!client.pongs.empty() && client.pongs.back() == pings.back()));
         FUZZ_CHECK(!client.ended && !display.ended);

         static const int kStatuses[] = {0, 1000, 1001, 4000};
         const int status = kStatuses[in.Byte() % 4];
         switch (endKind) {
         case 0:
            client.SendClose(status);
            break;
         case 1:
            shutdown(client.fd, SHUT_WR);
            break;
         case 2:
            Reset(client.fd);
            client.fd = -1;
            client.ended = true;
            break;
         case 3:
            display.SendClose(status);
            break;
         case 4:
            shutdown(display.fd, SHUT_WR);
            break;
         default:
            Reset(display.fd);
            display.fd = -1;
            display.ended = true;
            break;
         }
         FUZZ_CHECK(Pump(
             client, display, [&] { return client.ended && display.ended; }, true));
         // The display server is closed with a normal close, or with the echo of its own
         // status, unless it reset; the client with a normal close, unless it went first
         // without one.
         if (endKind != 5) {
            FUZZ_CHECK(display.closeSeen);
            FUZZ_CHECK(display.closeStatus == (endKind == 3 && status != 0 ? status : 1000));
         }
         if (endKind != 1 && endKind != 2) {
            FUZZ_CHECK(client.closeSeen && client.closeStatus == 1000);
         }
      }
   }
   client.Close();
   display.Close();

   // The connection ends once both ends have gone.
   WaitConnectionsGone(gone, kWaitMs);
   FUZZ_CHECK(gone.expired());
   FUZZ_CHECK(http2::Connection::ConnectionCount() == 0);
   return 0;
}
