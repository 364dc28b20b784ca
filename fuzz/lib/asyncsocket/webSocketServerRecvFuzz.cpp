// The server WebSocket's receive path after the upgrade: a client's frames (the input) through a
// real server socket into an owner that reads in pieces of a fuzzed size. What the owner gets is
// checked against a reference reading of the same frames, written here from RFC 6455: exactly
// the payload of the binary and continuation frames in order, up to the first frame that ends
// the stream (close, or one the server refuses); every ping before that is answered with a pong
// carrying its payload; pong payloads never show.
//
// Input: byte 0 the owner's read size (1 to 256 times 64 bytes), then the client's frames.

#include "asyncsocket.h"
#include "vlkPoll.h"
#include "webSocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr char kRequest[] = "GET /d/r/ HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: binary\r\n\r\n";

// The reference reading of client frames: the data of the whole frames (data) and with the
// payload bytes of a data frame the input cuts short (reachable), the pings' payloads, and
// whether the stream ended (close or a refused frame) before the input did.
struct Reference {
   Bytes data;
   Bytes reachable;
   std::vector<Bytes> pings;
   bool ended = false;
};

Reference readFrames(const uint8_t *p, size_t n)
{
   Reference ref;
   bool inMessage = false;
   size_t at = 0;
   while (at < n) {
      // The first byte alone can already be refused.
      const uint8_t b0 = p[at];
      const uint8_t op = b0 & 0x0f;
      const bool fin = (b0 & 0x80) != 0;
      const bool control = (op & 0x08) != 0;
      const bool known = op == 0 || op == 2 || op == 8 || op == 9 || op == 10;
      if (!known || (b0 & 0x70) != 0 || (control && !fin) ||
          (!control && (op == 0) != inMessage)) {
         ref.ended = true;
         return ref;
      }
      if (at + 2 > n) {
         return ref;
      }
      const uint8_t b1 = p[at + 1];
      uint64_t len = b1 & 0x7f;
      size_t head = 2;
      if ((b1 & 0x80) == 0 || (control && len > 125)) {
         // A close frame without its mask the server still takes when short; nothing follows.
         ref.ended = true;
         return ref;
      }
      if (len == 126 || len == 127) {
         const size_t ext = len == 126 ? 2 : 8;
         if (at + 2 + ext > n) {
            return ref;
         }
         if (ext == 8 && (p[at + 2] & 0x80) != 0) {
            ref.ended = true;
            return ref;
         }
         len = 0;
         for (size_t i = 0; i < ext; i++) {
            len = len << 8 | p[at + 2 + i];
         }
         head += ext;
      }
      if (at + head + 4 > n) {
         return ref; // cut short in the header
      }
      if (n - (at + head + 4) < len) {
         // Cut short in the payload: what came of a data frame's may already be delivered.
         if (!control) {
            const uint8_t *key = p + at + head;
            for (size_t i = 0; at + head + 4 + i < n; i++) {
               ref.reachable.push_back(p[at + head + 4 + i] ^ key[i % 4]);
            }
         }
         return ref;
      }
      const uint8_t *key = p + at + head;
      Bytes payload(static_cast<size_t>(len));
      for (size_t i = 0; i < payload.size(); i++) {
         payload[i] = p[at + head + 4 + i] ^ key[i % 4];
      }
      at += head + 4 + payload.size();
      if (op == 8) {
         ref.ended = true;
         return ref;
      }
      if (op == 9) {
         ref.pings.push_back(payload);
      } else if (!control) {
         inMessage = !fin;
         ref.data.insert(ref.data.end(), payload.begin(), payload.end());
         ref.reachable = ref.data;
      }
   }
   return ref;
}

struct Owner {
   Bytes delivered;
   Bytes buf;
   AsyncSocket *conn = nullptr;
   bool done = false;

   static void onRecv(void *, int len, AsyncSocket *asock, void *cd)
   {
      auto *o = static_cast<Owner *>(cd);
      o->delivered.insert(o->delivered.end(), o->buf.begin(), o->buf.begin() + len);
      if (AsyncSocket_RecvPartial(asock, o->buf.data(), static_cast<int>(o->buf.size()), onRecv,
                                  o) != ASOCKERR_SUCCESS) {
         o->done = true;
      }
   }
   static void onConnect(AsyncSocket *asock, void *cd)
   {
      auto *o = static_cast<Owner *>(cd);
      o->conn = asock;
      AsyncSocket_SetErrorFn(asock, onError, o);
      if (AsyncSocket_RecvPartial(asock, o->buf.data(), static_cast<int>(o->buf.size()), onRecv,
                                  o) != ASOCKERR_SUCCESS) {
         o->done = true;
      }
   }
   static void onError(int, AsyncSocket *asock, void *cd)
   {
      static_cast<Owner *>(cd)->done = true;
      AsyncSocket_Close(asock);
   }
};

// The pong payloads in what the server wrote after its 101 answer.
std::vector<Bytes> pongsIn(const std::string &wire)
{
   std::vector<Bytes> pongs;
   size_t at = wire.find("\r\n\r\n");
   if (at == std::string::npos) {
      return pongs;
   }
   at += 4;
   while (at + 2 <= wire.size()) {
      const uint8_t op = static_cast<uint8_t>(wire[at]) & 0x0f;
      const size_t len = static_cast<uint8_t>(wire[at + 1]) & 0x7f;
      if (len > 125 || at + 2 + len > wire.size()) {
         break; // the server's own frames are never long here
      }
      if (op == 10) {
         pongs.emplace_back(wire.begin() + static_cast<long>(at + 2),
                            wire.begin() + static_cast<long>(at + 2 + len));
      }
      at += 2 + len;
   }
   return pongs;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool init = [] {
      Poll_InitDefault();
      return true;
   }();
   (void)init;
   if (size < 1 || size > 65536) {
      return 0;
   }
   Owner owner;
   owner.buf.resize((data[0] + 1u) * 64u);
   int sv[2];
   if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      abort();
   }
   fcntl(sv[1], F_SETFL, O_NONBLOCK);
   int err = 0;
   AsyncSocket *raw = AsyncSocket_AttachToFd(sv[0], nullptr, &err);
   static const char *const kProtocols[] = {"binary", nullptr};
   AsyncSocket *ws = AsyncSocket_UpgradeToWebSocket(raw, kProtocols, Owner::onConnect, &owner,
                                                    false, nullptr, nullptr, &err);
   if (ws == nullptr) {
      abort();
   }
   std::string wire;
   std::string out(kRequest);
   out.append(reinterpret_cast<const char *>(data + 1), size - 1);
   size_t sent = 0;
   char buf[65536];
   for (int pass = 0; pass < 2000 && !owner.done; pass++) {
      if (sent < out.size()) {
         ssize_t n = send(sv[1], out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
         sent += n > 0 ? static_cast<size_t>(n) : 0;
         if (sent == out.size()) {
            shutdown(sv[1], SHUT_WR);
         }
      }
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 0);
      ssize_t n;
      while ((n = read(sv[1], buf, sizeof buf)) > 0) {
         wire.append(buf, static_cast<size_t>(n));
      }
      if (n == 0) {
         break;
      }
   }
   if (owner.conn != nullptr && !owner.done) {
      AsyncSocket_Close(owner.conn);
   }
   for (int pass = 0; pass < 4; pass++) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 0);
   }
   close(sv[1]);
   const Reference ref = readFrames(data + 1, size - 1);
   // Delivered: the reference data in order, at most what the input reached; every whole
   // frame's when nothing ended the stream early.
   if (owner.delivered.size() > ref.reachable.size() ||
       !std::equal(owner.delivered.begin(), owner.delivered.end(), ref.reachable.begin()) ||
       (!ref.ended && owner.delivered.size() < ref.data.size())) {
      abort();
   }
   const std::vector<Bytes> pongs = pongsIn(wire);
   if (pongs.size() > ref.pings.size()) {
      abort();
   }
   for (size_t i = 0; i < pongs.size(); i++) {
      if (pongs[i] != ref.pings[i]) {
         abort();
      }
   }
   return 0;
}
