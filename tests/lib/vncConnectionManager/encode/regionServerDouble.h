// A display-server test double for the region encoders, with the real client decoder on the
// other end: it connects the decoder (handshake, server initialisation, a topology for several
// screens), learns the client's encodings from its SetEncodings message, creates one region
// encoder per screen through the framework in screen order, and per update runs every screen's
// prepare and encode into one buffer, commits the shared block cache once when the update carries
// codec data, and feeds the buffer to the decoder as one FramebufferUpdate.
#pragma once

#include "frameTestSupport.h"
#include "vncDecodeHarness.h"
#include "vncDecodeInt.h"

#include "vncBitmask.h"
#include "vncEncodeBuf.h"
#include "vncFlarnCacheShared.h"
#include "vncProtocol.h"
#include "vncRegionEncoder.h"
#include "vncUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace regiontest {

inline uint32_t rd16(const uint8_t *p)
{
   return (uint32_t)p[0] << 8 | p[1];
}

inline uint32_t rd32(const uint8_t *p)
{
   return rd16(p) << 16 | rd16(p + 2);
}

// One rectangle of an update buffer.
struct WireRect {
   int32_t x, y, w, h;
   int32_t encoding;
   size_t offset; // of the header in the buffer
   size_t size;   // header included
};

// The size of the tight rectangle at p (header included).
inline size_t tightSize(const uint8_t *p)
{
   const uint8_t control = p[12];
   if (control == 0x80) {
      return 16;
   }
   size_t len = p[13] & 0x7f;
   size_t at = 14;
   if (p[13] & 0x80) {
      len |= (size_t)(p[14] & 0x7f) << 7;
      at = 15;
      if (p[14] & 0x80) {
         len |= (size_t)p[15] << 14;
         at = 16;
      }
   }
   return at + len;
}

// Walks the rectangles the encoders of this tree write.
inline std::vector<WireRect> wireRects(const VNCEncodeBuf &b)
{
   std::vector<WireRect> out;
   size_t at = 0;
   while (at < b.used) {
      const uint8_t *p = b.data + at;
      WireRect r{(int32_t)rd16(p),
                 (int32_t)rd16(p + 2),
                 (int32_t)rd16(p + 4),
                 (int32_t)rd16(p + 6),
                 (int32_t)rd32(p + 8),
                 at,
                 0};
      switch (r.encoding) {
      case VNC_ENCODING_COPY_RECT:
         r.size = 16;
         break;
      case VNC_ENCODING_ROP_FILL_RECT:
         r.size = 20;
         break;
      case VNC_ENCODING_ACTIVE_REGION:
         r.size = 14;
         break;
      case VNC_ENCODING_TIGHT_RECT:
      case VNC_ENCODING_TIGHT_PNG_RECT:
      case VNC_ENCODING_JPEG_RECT:
         r.size = tightSize(p);
         break;
      case VNC_ENCODING_FLARN_CODEC_RECT:
         r.size = 20 + (size_t)rd32(p + 16);
         break;
      case VNC_ENCODING_UPDATE_CACHE:
         r.size = 17 + (size_t)rd16(p + 15);
         break;
      default:
         ADD_FAILURE() << "unexpected encoding " << r.encoding << " at " << at;
         return out;
      }
      out.push_back(r);
      at += r.size;
   }
   EXPECT_EQ(at, b.used);
   EXPECT_EQ(out.size(), b.rectCount);
   return out;
}

inline size_t countEncoding(const std::vector<WireRect> &rects, int32_t encoding)
{
   size_t n = 0;
   for (const WireRect &r : rects) {
      n += r.encoding == encoding;
   }
   return n;
}

struct Buf {
   VNCEncodeBuf b = {};
   Buf() { b.limit = 1u << 30; }
   ~Buf() { free(b.data); }
   Buf(const Buf &) = delete;
   Buf &operator=(const Buf &) = delete;
   void reset()
   {
      b.used = 0;
      b.rectCount = 0;
   }
};

class ServerDouble {
 public:
   vnctest::DecoderHarness client;
   VNCClientCapsRecord caps = {};
   VNCRegionEncoderConfig base = {}; // adjust before createEncoders()
   std::vector<Rect> screens;
   std::vector<VNCRegionEncoder *> encoders;
   VNCFlarnL2Cache *sharedCache = nullptr; // the connection's, when the test makes one
   uint32_t sharedCacheEntries = 0;
   // Update cache of the connection (0 KiB: none).
   uint32_t updateCacheFlags = 0;
   uint32_t updateCacheSlots = 0;
   uint32_t updateCacheKiB = 0;
   // What the last update wrote, whole and per screen.
   Buf last;
   std::vector<std::vector<WireRect>> screenRects;
   uint8_t updateId = 0;
   bool codecSetupSent = false;
   // Per screen, what the next update hands out as a capture with previous frames on: the
   // capture's number and its previous picture (or null). Empty: capture numbers off.
   std::vector<uint64_t> sequences;
   std::vector<const uint8_t *> previous;

   explicit ServerDouble(std::vector<Rect> layout) : screens(std::move(layout))
   {
      VNCEncoderQuality &q = base.dynamicConfig.quality;
      memset(&q, 255, sizeof q);
      q.qualityLevel = 3;
      q.blitSearchPolicy = 0;
      q.flarnVideoQpFloor = 0;
      base.dynamicConfig.flarnDeadZoneWidth = -1;
      client.options.updateCacheKiB = 1u << 20;
      client.options.updateCacheMaxSlots = 64;
   }
   ~ServerDouble()
   {
      destroyEncoders();
      VNCFlarnL2Cache_Destroy(sharedCache);
   }
   ServerDouble(const ServerDouble &) = delete;
   ServerDouble &operator=(const ServerDouble &) = delete;

   Rect desktop() const
   {
      Rect d = {0, 0, 0, 0};
      for (const Rect &r : screens) {
         d.right = std::max(d.right, r.right);
         d.bottom = std::max(d.bottom, r.bottom);
      }
      return d;
   }

   // Handshake, initialisation and the screen topology. The client's SetEncodings message gives
   // the capability mask.
   void connect()
   {
      const Rect d = desktop();
      client.start();
      vnctest::Bytes hello;
      hello.str("RFB 003.008\n")
          .u8(1)
          .u8(1)
          .u32(0)
          .serverInit((uint32_t)d.right, (uint32_t)d.bottom);
      ASSERT_EQ(client.feed(hello), hello.v.size());
      // Unified capabilities with the exchange bit: the codec's slice capabilities go out.
      client.feed(vnctest::Bytes().vlk(10, 16).u32(1).u64(0x8));
      ASSERT_EQ(client.status(), VNC_SUCCESS);
      for (const std::vector<uint8_t> &m : client.take()) {
         if (m.size() >= 4 && m[0] == 2) {
            const uint32_t n = rd16(&m[2]);
            for (uint32_t i = 0; i < n && 8 + 4 * i <= m.size(); i++) {
               const uint32_t bit = VNCUtil_EncodingToCapBit((int32_t)rd32(&m[4 + 4 * i]));
               if (bit < VNC_CAP_COUNT) {
                  caps.encodingCaps |= 1ull << bit;
               }
            }
         }
      }
      base.clientFlarnCaps = client.dec->caps.lastSliceCaps;
      base.clientFlarnVersions = client.options.flarnMaxProtocolVersion > 2    ? 0x8020
                                 : client.options.flarnMaxProtocolVersion == 2 ? 0x20
                                                                               : 0;
      ASSERT_NO_FATAL_FAILURE(sendTopology());
      ASSERT_EQ(client.fbWidth, (uint32_t)d.right);
   }

   // The screen topology (a TopologyChange update) as screens now gives it.
   void sendTopology()
   {
      const Rect d = desktop();
      vnctest::Bytes topo;
      topo.update(1, updateId++)
          .rect(0, 0, (uint32_t)d.right, (uint32_t)d.bottom, VNC_ENCODING_TOPOLOGY_CHANGE)
          .pixelFormat()
          .u16((uint32_t)screens.size());
      for (const Rect &r : screens) {
         topo.u32((uint32_t)r.left)
             .u32((uint32_t)r.top)
             .u32((uint32_t)(r.right - r.left))
             .u32((uint32_t)(r.bottom - r.top))
             .u32(0);
      }
      ASSERT_EQ(client.feed(topo), topo.v.size());
      ASSERT_EQ(client.status(), VNC_SUCCESS);
   }

   // The rectangle of the display server's own codec rectangles. The client looks it up among
   // its screens, so the desktop rectangle serves only while it is one screen; with several the
   // first screen's rectangle stands for it.
   Rect codecControlRect() const { return screens.size() == 1 ? desktop() : screens[0]; }

   // A codec rectangle of the display server's own without payload (close or reset): region 0,
   // alone in an update.
   void sendCodecControl(uint16_t kind)
   {
      const Rect d = codecControlRect();
      vnctest::Bytes msg;
      msg.update(1, updateId++)
          .rect((uint32_t)d.left, (uint32_t)d.top, (uint32_t)(d.right - d.left),
                (uint32_t)(d.bottom - d.top), VNC_ENCODING_FLARN_CODEC_RECT)
          .u16(kind)
          .u16(0)
          .u32(0);
      ASSERT_EQ(client.feed(msg), msg.v.size());
      ASSERT_EQ(client.status(), VNC_SUCCESS);
   }

   // The encoders of every screen, created in screen order (the order their rectangles take),
   // each set up for the update cache and the shared block cache.
   void createEncoders()
   {
      for (size_t i = 0; i < screens.size(); i++) {
         VNCRegionEncoderConfig c = base;
         c.id = 7;
         c.screenIndex = (uint32_t)i;
         c.numScreens = (uint32_t)screens.size();
         c.rect = screens[i];
         c.clientCaps = &caps;
         VNCRegionEncoder *e = VNCRegionEncoder_Create(&c);
         ASSERT_NE(e, nullptr);
         const uint32_t area =
             (uint32_t)((c.rect.right - c.rect.left) * (c.rect.bottom - c.rect.top));
         const Rect d = desktop();
         const uint32_t share =
             (uint32_t)((uint64_t)updateCacheKiB * area / (uint64_t)(d.right * d.bottom));
         const uint32_t slotShare =
             std::max<uint32_t>(2, updateCacheSlots / (uint32_t)screens.size());
         VNCRegionEncoder_InitUpdateCache(e, updateCacheFlags, updateCacheSlots, slotShare, share,
                                          (uint32_t)i * slotShare, sharedCache);
         encoders.push_back(e);
      }
   }

   void destroyEncoders()
   {
      for (VNCRegionEncoder *e : encoders) {
         VNCRegionEncoder_Destroy(e);
      }
      encoders.clear();
   }

   // A shared block cache of entries for the connection, announced before the first codec data.
   void makeSharedCache(uint32_t entries, uint64_t flarnCaps)
   {
      sharedCache = VNCFlarnL2Cache_Create((uint64_t)entries * 768, flarnCaps, false);
      sharedCacheEntries = VNCFlarnL2Cache_GetEntryCount(sharedCache);
      sharedCacheCaps_ = flarnCaps;
   }

   // One update: every screen's frame (pixels of that screen) with its changed blocks (null:
   // none). The client must accept it.
   void update(const std::vector<const TestFrame *> &frames, const std::vector<VNCBitmask *> &dirty,
               double time, double bandwidth = 1e7, uint32_t budget = 0, bool classifyAll = false)
   {
      last.reset();
      screenRects.assign(encoders.size(), {});
      bool codec = false;
      if (updateCacheKiB > 0 && !updateCacheInitSent_) {
         VNCUpdateCacheInitRecord init = {};
         init.flags = updateCacheFlags;
         init.slotCount = (uint16_t)updateCacheSlots;
         init.sizeKiB = updateCacheKiB;
         const Rect d = desktop();
         VNCEncodeUpdateCacheInitRect(&last.b, &d, &init);
         updateCacheInitSent_ = true;
      }
      if (sharedCache != nullptr && !codecSetupSent) {
         // The shared-cache setup (kind 7): entry count and capabilities, region 0.
         const Rect d = codecControlRect();
         vnctest::Bytes setup;
         setup
             .rect((uint32_t)d.left, (uint32_t)d.top, (uint32_t)(d.right - d.left),
                   (uint32_t)(d.bottom - d.top), VNC_ENCODING_FLARN_CODEC_RECT)
             .u16(7)
             .u16(0)
             .u32(12)
             .u32(sharedCacheEntries)
             .u64(sharedCacheCaps_);
         memcpy(VNCEncodeBufExpand(&last.b, (uint32_t)setup.v.size()), setup.v.data(),
                setup.v.size());
         codecSetupSent = true;
      }
      for (size_t i = 0; i < encoders.size(); i++) {
         const size_t start = last.b.used;
         const uint32_t startCount = last.b.rectCount;
         VNCRegionEncoder_PrepareEncode(encoders[i], &last.b);
         VNCRegionEncoderFrame f = {};
         f.pixels = const_cast<uint8_t *>(frames[i]->data());
         f.stride = frames[i]->stride();
         f.frameId = (int32_t)updateId;
         f.dirtyMask = dirty[i];
         f.classifyAll = classifyAll;
         f.bandwidth = bandwidth;
         f.captureTime = time;
         f.byteBudget = budget;
         if (i < sequences.size()) {
            f.sequence = sequences[i];
            f.previous = previous[i];
         }
         ASSERT_EQ(VNCRegionEncoder_Encode(encoders[i], &f, &last.b), VNC_SUCCESS);
         VNCEncodeBuf part = {last.b.data + start, last.b.rectCount - startCount,
                              last.b.used - (uint32_t)start, 0, 0};
         std::vector<WireRect> rects;
         for (WireRect r : wireRects(part)) {
            r.offset += start;
            codec = codec || r.encoding == VNC_ENCODING_FLARN_CODEC_RECT;
            rects.push_back(r);
         }
         screenRects[i] = rects;
      }
      if (codec && sharedCache != nullptr) {
         VNCFlarnL2Cache_Commit(sharedCache);
      }
      if (last.b.rectCount == 0) {
         return;
      }
      vnctest::Bytes msg;
      msg.update(last.b.rectCount, updateId++);
      msg.v.insert(msg.v.end(), last.b.data, last.b.data + last.b.used);
      ASSERT_EQ(client.feed(msg), msg.v.size());
      ASSERT_EQ(client.status(), VNC_SUCCESS) << "the client refused the update";
   }

   // The client's pixel at desktop (x, y), low 24 bits.
   uint32_t shown(uint32_t x, uint32_t y) const { return client.pixel(x, y) & 0xffffff; }

   // Whether the client shows every screen's frame exactly.
   ::testing::AssertionResult showsExactly(const std::vector<const TestFrame *> &frames) const
   {
      for (size_t i = 0; i < screens.size(); i++) {
         const Rect &r = screens[i];
         for (int32_t y = r.top; y < r.bottom; y++) {
            for (int32_t x = r.left; x < r.right; x++) {
               const uint32_t want =
                   frames[i]->at((uint32_t)(x - r.left), (uint32_t)(y - r.top)) & 0xffffff;
               if (shown((uint32_t)x, (uint32_t)y) != want) {
                  return ::testing::AssertionFailure()
                         << "screen " << i << " pixel (" << x << ", " << y << ") shows " << std::hex
                         << shown((uint32_t)x, (uint32_t)y) << " for " << want;
               }
            }
         }
      }
      return ::testing::AssertionSuccess();
   }

   // Mean squared error of the client's picture against the frames, per colour sample.
   double meanSquaredError(const std::vector<const TestFrame *> &frames) const
   {
      double err = 0;
      double n = 0;
      for (size_t i = 0; i < screens.size(); i++) {
         const Rect &r = screens[i];
         for (int32_t y = r.top; y < r.bottom; y++) {
            for (int32_t x = r.left; x < r.right; x++) {
               const uint32_t a = shown((uint32_t)x, (uint32_t)y);
               const uint32_t b = frames[i]->at((uint32_t)(x - r.left), (uint32_t)(y - r.top));
               for (int s = 0; s < 24; s += 8) {
                  const double d = (double)((a >> s) & 0xff) - (double)((b >> s) & 0xff);
                  err += d * d;
                  n++;
               }
            }
         }
      }
      return n > 0 ? err / n : 0;
   }

 private:
   uint64_t sharedCacheCaps_ = 0;
   bool updateCacheInitSent_ = false;
};

} // namespace regiontest
