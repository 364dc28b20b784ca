// A client's bytes through the display server's two transports into a connection's encoder (on
// the recording fake server OS): the socket transport over a connected socket, or the Flarn
// transport over a channel-layer session whose "flarn-mks" and "flarn-audio" channels the client
// accepts before it sends. The transport and the encoder take whatever comes, in pieces of a
// fuzzed size; the connection ends and is destroyed cleanly; nothing leaks.
//
// Input: byte 0 bit 0 the Flarn transport (else the socket one), bit 1 the server handshake, the
// other bits the piece length (1 to 64 times 16 bytes); then the client's protocol bytes.

#include "fakeServerOS.h"
#include "klcFuzzSession.h"
#include "vncEncodeReadFeed.h"

#include "asyncsocket.h"
#include "userlock.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

void pump(int passes)
{
   for (int i = 0; i < passes; i++) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 0);
      VNCConnectionManagerDrainEncoderEvents();
   }
}

void overSocket(uint64_t cnx, bool handshake, size_t piece, const uint8_t *data, size_t size)
{
   int sv[2];
   if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      abort();
   }
   fcntl(sv[1], F_SETFL, O_NONBLOCK);
   MXUserRecLock *lock = MXUser_CreateRecLock("fuzzSocket", 0);
   AsyncSocketPollParams params{0, lock, POLL_CS_MAIN, nullptr};
   int err = 0;
   AsyncSocket *asock = AsyncSocket_AttachToFd(sv[0], &params, &err);
   if (asock == nullptr ||
       !VNCConnectionManager_RegisterSocketTransport(cnx, handshake, lock, asock)) {
      abort();
   }
   char sink[65536];
   for (size_t at = 0; at < size; at += piece) {
      send(sv[1], data + at, std::min(piece, size - at), MSG_NOSIGNAL);
      pump(1);
      while (read(sv[1], sink, sizeof sink) > 0) {
      }
   }
   pump(4);
   MXUserRecLock *backLock = nullptr;
   AsyncSocket *back = nullptr;
   VNCConnectionManager_UnregisterSocketTransport(cnx, &backLock, &back);
   if (back != nullptr) {
      AsyncSocket_Close(back);
   }
   pump(2);
   close(sv[1]);
   MXUser_DestroyRecLock(lock);
}

void overChannels(uint64_t cnx, size_t piece, const uint8_t *data, size_t size)
{
   using namespace klcfuzz;
   Harness h;
   h.keepSent = true;
   KlcSession *s = nullptr;
   KlcSessionHandle session = open(&h, false, &s);
   if (!VNCConnectionManager_RegisterFlarnTransport(cnx, "fuzz", nullptr, 1)) {
      abort();
   }
   peerInit();
   KlcDispatchEvents(s->instance);
   pump(2);
   // The client accepts what the server opens; the first is the display channel.
   std::vector<uint32_t> ids = takeOpenRequests(&h);
   for (uint32_t id : ids) {
      size_t ackSize = 0;
      uint8_t *ack = KlcBuildOpenChanAckOp(id, 0, nullptr, 0, &ackSize);
      frame(0, ack, ackSize);
      free(ack);
   }
   KlcDispatchEvents(s->instance);
   pump(2);
   if (!ids.empty()) {
      for (size_t at = 0; at < size && h.ctx != nullptr; at += piece) {
         frame(ids.front(), data + at, std::min(piece, size - at));
         KlcDispatchEvents(s->instance);
         pump(1);
         h.sent.clear();
      }
   }
   pump(4);
   VNCConnectionManager_UnregisterFlarnTransport(cnx);
   pump(2);
   close(session, s);
   pump(2);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool init = [] {
      FakeScreenState::get().reset(64, 48);
      encodefuzz::InitManager(FakeScreenState::init);
      return true;
   }();
   (void)init;
   if (size < 1 || size > 65536) {
      return 0;
   }
   const bool flarn = (data[0] & 1) != 0;
   const size_t piece = ((data[0] >> 2) + 1u) * 16u;
   const uint64_t cnx =
       VNCConnectionManager_CreateConnection("fuzz", nullptr, 0, nullptr, 0, nullptr, 0);
   if (cnx == 0) {
      abort();
   }
   if (flarn) {
      overChannels(cnx, piece, data + 1, size - 1);
   } else {
      overSocket(cnx, (data[0] & 2) != 0, piece, data + 1, size - 1);
   }
   VNCConnectionManager_DestroyConnection(cnx, nullptr);
   pump(2);
   FakeScreenState &fake = FakeScreenState::get();
   fake.mouseEvents.clear();
   fake.keyEvents.clear();
   fake.ledsSet.clear();
   fake.localeLists.clear();
   return 0;
}
