// An encoder of its own beside the test display host, on a fake clock: client messages go in
// through the read buffer the transport would fill, and what the encoder queues for the
// connection (output, audio-channel output, control requests) is taken from the manager's event
// queue before the poll loop could run it.
#pragma once

#include "displayHost.h"
#include "vncConnectionManagerInt.h"
#include "vncEncodeInt.h"
#include "vncKeyMap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace enctest {

inline double &Now()
{
   static double now = 100.0;
   return now;
}

inline double FakeClock()
{
   return Now();
}

struct QueuedEvent {
   uint32_t type;
   std::vector<uint8_t> bytes;
};

class EncoderFixture : public ::testing::Test {
 protected:
   void SetUp() override
   {
      Now() = 100.0;
      VNCEncodeSetClock(FakeClock);
      keyMap_ = VNCKeyMap_LoadDefault();
      config.cmgr.keyboardMap = keyMap_;
      host_ = std::make_unique<DisplayHost>(config);
      FakeScreenState::get().touchSupported = touch;
      FakeScreenState::get().penSupported = pen;
      encoder =
          VNCEncode_CreateEncoder(&config.server, &config.dynamic, true, false, 999, nullptr, kind);
      ASSERT_NE(encoder, nullptr);
      encoder->width = 1000;
      encoder->height = 800;
      take();
   }
   void TearDown() override
   {
      VNCEncode_DestroyEncoder(encoder);
      take();
      host_.reset();
      VNCKeyMap_Free(keyMap_);
      VNCEncodeSetClock(nullptr);
   }

   FakeScreenState &os() { return FakeScreenState::get(); }

   // Delivers a client stream the way the socket transport does.
   void feed(const std::vector<uint8_t> &bytes)
   {
      uint8_t *buf = nullptr;
      uint32_t room = 0, wanted = 0;
      VNCEncode_GetReadBuffer(encoder, &buf, &room, &wanted);
      size_t at = 0;
      while (buf != nullptr && at < bytes.size()) {
         const size_t n = std::min<size_t>(room, bytes.size() - at);
         memcpy(buf, bytes.data() + at, n);
         at += n;
         VNCEncode_CompleteRead(encoder, static_cast<uint32_t>(n), &buf, &room, &wanted);
      }
   }

   // The events queued since the last call (freed here).
   std::vector<QueuedEvent> take()
   {
      VNCConnectionManager *m = VNCConnectionManagerGet();
      VNCLock_Acquire(m->eventLock, "test");
      VNCEncodeEvent *lists[2] = {m->audioHead, m->generalHead};
      m->audioHead = m->audioTail = m->generalHead = m->generalTail = nullptr;
      VNCLock_Release(m->eventLock);
      std::vector<QueuedEvent> out;
      for (VNCEncodeEvent *e : lists) {
         while (e != nullptr) {
            VNCEncodeEvent *next = e->next;
            QueuedEvent q{e->type, {}};
            if (e->buf != nullptr) {
               const auto *p = static_cast<const uint8_t *>(e->buf);
               q.bytes.assign(p, p + e->len);
            }
            out.push_back(q);
            free(e->buf);
            free(e);
            e = next;
         }
      }
      return out;
   }
   size_t count(const std::vector<QueuedEvent> &events, uint32_t type)
   {
      size_t n = 0;
      for (const auto &e : events) {
         n += e.type == type ? 1 : 0;
      }
      return n;
   }

   // Set before SetUp runs (in a derived fixture's constructor) to change the encoder made.
   HostConfig config;
   uint32_t kind = VNC_CONNECTION_PRIMARY;
   bool touch = false;
   bool pen = false;

   VNCEncoder *encoder = nullptr;

 private:
   std::unique_ptr<DisplayHost> host_;
   VNCKeyMap *keyMap_ = nullptr;
};

// Big-endian client message bytes.
struct Msg {
   std::vector<uint8_t> v;
   Msg &u8(uint32_t x)
   {
      v.push_back(static_cast<uint8_t>(x));
      return *this;
   }
   Msg &u16(uint32_t x) { return u8(x >> 8).u8(x); }
   Msg &u32(uint32_t x) { return u16(x >> 16).u16(x); }
   Msg &zeros(size_t n)
   {
      v.insert(v.end(), n, 0);
      return *this;
   }
   Msg &add(const Msg &m)
   {
      v.insert(v.end(), m.v.begin(), m.v.end());
      return *this;
   }
   // A vendor message header of the given total length.
   static Msg vlk(uint8_t sub, uint32_t len) { return Msg().u8(127).u8(sub).u16(len); }
};

} // namespace enctest
