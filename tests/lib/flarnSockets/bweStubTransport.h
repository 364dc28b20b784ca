// A scripted stream transport for the bandwidth-estimating socket: an AsyncSocket kind whose
// receive is fed by the test (in segments of its choosing) and whose sends are recorded on a
// wire, completed at once or on demand. Also a decoder of the recorded units.
#pragma once

#include "asyncBweSocketInt.h"
#include "asyncSocketBase.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

struct BweStubTransport {
   AsyncSocket base{};
   std::vector<uint8_t> wire;       /* every byte sent, in order */
   std::vector<uint32_t> sendSizes; /* one entry per Send */
   bool completeAtOnce = true;
   bool full = false;
   bool failSends = false;
   struct Pending {
      void *buf;
      int len;
      AsyncSocketSendCb fn;
      void *clientData;
   };
   std::vector<Pending> pending;
   int recvArms = 0;
   int recvCancels = 0;

   static BweStubTransport *of(AsyncSocket *a) { return reinterpret_cast<BweStubTransport *>(a); }

   static const AsyncSocketOps &ops()
   {
      static const AsyncSocketOps table = [] {
         AsyncSocketOps o{};
         o.getState = [](AsyncSocket *a) { return static_cast<int>(a->state); };
         o.setOption = [](AsyncSocket *, int, int, const void *, int) { return 0; };
         o.getOption = [](AsyncSocket *, int, int, void *, int *) { return 0; };
         o.getFd = [](AsyncSocket *) { return -1; };
         o.getPort = [](AsyncSocket *) { return 4242; };
         o.setCloseOptions = [](AsyncSocket *, int, AsyncSocketCloseCb) { return 0; };
         o.flush = [](AsyncSocket *a, int) {
            of(a)->completeSends();
            return 0;
         };
         o.recv = [](AsyncSocket *a, void *buf, int len, bool partial, AsyncSocketRecvCb fn,
                     void *cd) {
            of(a)->recvArms++;
            return AsyncSocketSetRecvBuf(a, buf, len, partial, fn, cd);
         };
         o.send = [](AsyncSocket *a, void *buf, int len, AsyncSocketSendCb fn, void *cd) {
            BweStubTransport *t = of(a);
            if (t->failSends) {
               return static_cast<int>(ASOCKERR_GENERIC);
            }
            const auto *p = static_cast<const uint8_t *>(buf);
            t->wire.insert(t->wire.end(), p, p + len);
            t->sendSizes.push_back(static_cast<uint32_t>(len));
            t->pending.push_back({buf, len, fn, cd});
            if (t->completeAtOnce) {
               t->completeSends();
            }
            return 0;
         };
         o.isSendBufferFull = [](AsyncSocket *a) { return of(a)->full ? 1 : 0; };
         o.close = [](AsyncSocket *a) {
            a->state = ASOCKSTATE_CLOSED;
            of(a)->handBack(0);
            AsyncSocketTeardownSocket(a);
            return 0;
         };
         o.cancelRecv = [](AsyncSocket *a, int *p, void **b, void **f, bool) {
            of(a)->recvCancels++;
            AsyncSocketCancelRecv(a, p, b, f);
            return 0;
         };
         o.cancelCbForClose = [](AsyncSocket *) { return 0; };
         o.destroy = [](AsyncSocket *a) { delete of(a); };
         return o;
      }();
      return table;
   }

   static BweStubTransport *create()
   {
      auto *t = new BweStubTransport;
      AsyncSocketInitSocket(&t->base, nullptr, &ops());
      t->base.state = ASOCKSTATE_CONNECTED;
      return t;
   }

   void completeSends() { handBack(-1); }

   // Completes the pending sends: with their full length (written < 0) or with written bytes.
   void handBack(int written)
   {
      std::vector<Pending> now;
      now.swap(pending);
      AsyncSocketAddRef(&base);
      for (const Pending &p : now) {
         if (p.fn != nullptr) {
            p.fn(p.buf, written < 0 ? p.len : written, &base, p.clientData);
         }
      }
      AsyncSocketRelease(&base);
   }

   bool recvArmed() const { return base.recvFn != nullptr; }

   // Feeds bytes as one read into the armed receive; false when none is armed or they don't fit.
   bool feed(const uint8_t *bytes, size_t n)
   {
      if (base.recvFn == nullptr || n > static_cast<size_t>(base.recvLen - base.recvPos)) {
         return false;
      }
      memcpy(static_cast<uint8_t *>(base.recvBuf) + base.recvPos, bytes, n);
      base.recvPos += static_cast<int32_t>(n);
      int err = 0;
      // As a real transport, held across its callback: the owner may close it there.
      AsyncSocketAddRef(&base);
      AsyncSocketCheckAndDispatchRecv(&base, &err);
      AsyncSocketRelease(&base);
      return true;
   }
   bool feed(const std::vector<uint8_t> &bytes) { return feed(bytes.data(), bytes.size()); }
};

// A unit as it went over the wire.
struct BweWireUnit {
   uint16_t header;
   std::vector<uint8_t> payload;
   bool ack() const { return (header & kBweUnitAck) != 0; }
   uint32_t count() const { return header & kBweUnitCountMask; }
   uint32_t length() const { return header & kBweUnitLengthMask; }
   bool ackRequest() const { return (header & kBweUnitAckRequest) != 0; }
   bool probing() const { return (header & kBweUnitProbing) != 0; }
   bool atDepth() const { return (header & kBweUnitAtDepth) != 0; }
};

// Decodes a whole stream of units; *rest gets the bytes of an incomplete last unit.
inline std::vector<BweWireUnit> bweDecodeUnits(const std::vector<uint8_t> &wire,
                                               size_t *rest = nullptr)
{
   std::vector<BweWireUnit> units;
   size_t pos = 0;
   while (wire.size() - pos >= 2) {
      BweWireUnit u;
      u.header = static_cast<uint16_t>(wire[pos] << 8 | wire[pos + 1]);
      const size_t len = u.ack() ? 0 : u.length();
      if (wire.size() - pos - 2 < len) {
         break;
      }
      u.payload.assign(wire.begin() + static_cast<long>(pos) + 2,
                       wire.begin() + static_cast<long>(pos + 2 + len));
      pos += 2 + len;
      units.push_back(std::move(u));
   }
   if (rest != nullptr) {
      *rest = wire.size() - pos;
   }
   return units;
}

// Encodes units for feeding.
inline void bwePutUnit(std::vector<uint8_t> *out, uint16_t header,
                       const std::vector<uint8_t> &payload = {})
{
   out->push_back(static_cast<uint8_t>(header >> 8));
   out->push_back(static_cast<uint8_t>(header));
   out->insert(out->end(), payload.begin(), payload.end());
}
