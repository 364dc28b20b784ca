// The encoder object: creation and destruction, the host-side operations, the update pump with
// its pseudo-rects, the server init and the small server messages.

#include "vncEncodeInt.h"

#include "log.h"
#include "str.h"
#include "util.h"
#include "vlkAssert.h"
#include "vncConnectionManagerInt.h"
#include "vncEncodeManager.h"
#include "vncError.h"
#include "vncRegionEncoder.h"
#include "vncUtil.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Pseudo-encodings: a rectangle with one of these numbers carries state instead of pixels. -223 is
// the standard RFB DesktopSize, whose new size travels in the rectangle's own width and height
// with an empty body. The others are gated by a capability bit the client must have announced.
constexpr int32_t kEncodingDesktopSize = -223;
constexpr int32_t kEncodingModeChange = 0x4b4c5669;
constexpr int32_t kEncodingTopologyChange = 0x4b4c5680;
constexpr int32_t kEncodingTopologyChange2 = 0x4b4c5687;
constexpr int32_t kEncodingTypematicInfo = 0x4b4c5667;
constexpr int32_t kEncodingLedState = 0x4b4c5668;
// Used both as the interval at which HeartbeatPoll is registered and as the value the heartbeat
// message reports, so the client is told the period that is really in use.
constexpr uint32_t kHeartbeatPeriod = 20;

void Trace(const char *name, uint32_t level, uint32_t category, const char *arg, int64_t value)
{
   const VNCServerOS *os = VNCConnectionManagerGetServerOS();
   if (os != nullptr && os->TraceEvent != nullptr) {
      os->TraceEvent(name, level, category, arg, value);
   }
}

// Drops whatever an earlier pump left and starts the main buffer with 4 zeroed bytes already
// counted as used. They are the room for the update header that VNCEncodeWriteUpdate fills in once
// the rectangle count is known, so the first rectangle starts at offset 4.
void ResetBuffers(VNCEncoder *encoder)
{
   free(encoder->buf.data);
   free(encoder->side.data);
   encoder->buf = {static_cast<uint8_t *>(UtilSafeMalloc0(4)), 0, 4, 4, 0x7fffffff};
   encoder->side = {nullptr, 0, 0, 0, kVNCEncodeSideBufLimit};
}

// Leaves both buffers zeroed, so a later ResetBuffers or a second FreeBuffers only frees null
// pointers. No header room is reserved here: ResetBuffers must run before rectangles are written
// again.
void FreeBuffers(VNCEncoder *encoder)
{
   free(encoder->buf.data);
   free(encoder->side.data);
   encoder->buf = {};
   encoder->side = {};
}

// Writes the 16 bytes of the RFB pixel format. The callers leave exactly that much room: the
// screen count of the older topology body follows at offset 16, and the name length of the server
// init at 4 + 16 = 20.
void PutPixelFormat(uint8_t *p)
{
   VNCPixelFormat format;
   VNCUtil_FillPixelFormat(&format);
   memcpy(p, &format, sizeof format);
}

/* One 20- or 28-byte screen record. */
void PutScreen(uint8_t *p, const VNCServerOSScreen &s, bool withWindow)
{
   // Left and top may be negative for a window, and the cast keeps their two's complement bits.
   // Right and bottom are sent as a width and a height, which VNCEncodeSpan keeps from going
   // negative.
   VNCEncodePut32(p, static_cast<uint32_t>(s.left));
   VNCEncodePut32(p + 4, static_cast<uint32_t>(s.top));
   VNCEncodePut32(p + 8, VNCEncodeSpan(s.left, s.right));
   VNCEncodePut32(p + 12, VNCEncodeSpan(s.top, s.bottom));
   VNCEncodePut32(p + 16, s.hdr != 0 ? 1 : 0);
   if (withWindow) {
      VNCEncodePut64(p + 20, s.windowId);
   }
}

/* Writes the size pseudo-rect; false when the pump must end (DesktopSize sent or error). */
bool WriteModeRect(VNCEncoder *encoder)
{
   // The richest form the client knows is chosen, in the order topology 2, topology, mode change,
   // desktop size. The host's configuration can rule out both topology forms even when the client
   // offers them.
   bool topologyAllowed = encoder->config.topologyMessages != 0;
   uint32_t w = encoder->width;
   uint32_t h = encoder->height;
   if (topologyAllowed && VNCEncodeHasCap(encoder, VNC_CAP_TOPOLOGY_CHANGE2)) {
      bool withWindow = (encoder->topologyOptions & 1) != 0;
      uint32_t recordSize = withWindow ? 28 : 20;
      // The body is a 12-byte head and one record per screen. Two screens with window ids take 12
      // + 2 * 28 = 68 bytes, the second record starting at offset 12 + 28 = 40. The record size is
      // sent along, so the client can step over records of either length.
      uint8_t *p = VNCEncodePutRect(&encoder->buf, 0, 0, w, h, kEncodingTopologyChange2,
                                    12 + recordSize * encoder->screenCount);
      VNCEncodePut64(p, encoder->topologyOptions);
      VNCEncodePut16(p + 8, recordSize);
      VNCEncodePut16(p + 10, encoder->screenCount);
      for (uint32_t i = 0; i < encoder->screenCount; i++) {
         PutScreen(p + 12 + i * recordSize, encoder->screens[i], withWindow);
      }
      return true;
   }
   if (topologyAllowed && VNCEncodeHasCap(encoder, VNC_CAP_TOPOLOGY_CHANGE)) {
      // This form has no record size field, so its records are always 20 bytes and window ids are
      // left out. Two screens take 18 + 2 * 20 = 58 bytes: 16 of pixel format, 2 of count and the
      // records.
      uint8_t *p = VNCEncodePutRect(&encoder->buf, 0, 0, w, h, kEncodingTopologyChange,
                                    18 + 20 * encoder->screenCount);
      PutPixelFormat(p);
      VNCEncodePut16(p + 16, encoder->screenCount);
      for (uint32_t i = 0; i < encoder->screenCount; i++) {
         PutScreen(p + 18 + i * 20, encoder->screens[i], false);
      }
      return true;
   }
   if (VNCEncodeHasCap(encoder, VNC_CAP_MODE_CHANGE)) {
      PutPixelFormat(VNCEncodePutRect(&encoder->buf, 0, 0, w, h, kEncodingModeChange, 16));
      return true;
   }
   if (VNCEncodeHasCap(encoder, VNC_CAP_DESKTOP_SIZE)) {
      VNCEncodeLog(encoder, "encoding desktop size: (%ux%u)\n", w, h);
      VNCEncodePutRect(&encoder->buf, 0, 0, w, h, kEncodingDesktopSize, 0);
      // The size change goes out as an update of its own. The frame is unmapped here because
      // returning false makes the pump stop before it reaches its own write and unmap.
      VNCEncodeWriteUpdate(encoder, &encoder->buf, &encoder->side, false);
      VNCEncodeUnmapFrame(encoder);
      return false;
   }
   // The client knows no way to be told of a new size, so rectangles in the new geometry would
   // make no sense to it. The connection is given up and nothing of this update is sent.
   VNCEncodeHandleError(encoder, VNC_ERR_UNSUPPORTED_MODE_CHANGE);
   FreeBuffers(encoder);
   VNCEncodeUnmapFrame(encoder);
   return false;
}

// Runs as a delayed callback, whose two time arguments it does not need. After an error it sends
// nothing more, since the connection is already being torn down.
void HeartbeatPoll(VNCEncoder *encoder, double, double)
{
   if (encoder->error) {
      return;
   }
   // Bytes 2 and 3 are the length of the whole message, 6, and the period fills bytes 4 and 5.
   uint8_t msg[6] = {127, VNC_VLK_SERVER_HEARTBEAT, 0, 6};
   VNCEncodePut16(msg + 4, kHeartbeatPeriod);
   VNCEncodeSendSmall(encoder, msg, sizeof msg);
}

void SendWindowMessage(VNCEncoder *encoder, uint64_t window, uint16_t status, const uint8_t *extra,
                       uint32_t extraLen)
{
   // Room for the 14-byte head and at most 8 bytes of extra, so extraLen must not exceed 8. The
   // longest caller, the window position, uses it all: 14 + 8 = 22. The length field counts the
   // head too. The caller holds the encoder lock.
   uint8_t msg[22] = {127, VNC_VLK_SERVER_WINDOW_STATUS};
   uint32_t len = 14 + extraLen;
   VNCEncodePut16(msg + 2, len);
   VNCEncodePut64(msg + 4, window);
   VNCEncodePut16(msg + 12, status);
   memcpy(msg + 14, extra, extraLen);
   VNCEncodeSendSmall(encoder, msg, len);
}

void Lock(VNCEncoder *encoder)
{
   VNCLock_Acquire(encoder->lock, __func__);
}

void Unlock(VNCEncoder *encoder)
{
   VNCLock_Release(encoder->lock);
}

} // namespace

uint8_t *VNCEncodePutRect(VNCEncodeBuf *buf, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                          int32_t encoding, uint32_t bodyLen)
{
   // Reserves the 12-byte RFB rectangle header and the body in one piece, and returns where the
   // body starts. The caller must fill exactly bodyLen bytes there, because the client finds the
   // next rectangle by the size of this one.
   uint8_t *p = VNCEncodeBufExpand(buf, 12 + bodyLen);
   VNCEncodePut16(p, x);
   VNCEncodePut16(p + 2, y);
   VNCEncodePut16(p + 4, w);
   VNCEncodePut16(p + 6, h);
   VNCEncodePut32(p + 8, static_cast<uint32_t>(encoding));
   return p + 12;
}

void VNCEncodeLog(const VNCEncoder *encoder, const char *fmt, ...)
{
   // A longer line is cut to 1023 characters by vsnprintf. The connection id prefixes each line,
   // so cnx has to be set before the first call, as VNCEncode_CreateEncoder does.
   char line[1024];
   va_list args;
   va_start(args, fmt);
   vsnprintf(line, sizeof line, fmt, args);
   va_end(args);
   Log("VNCENCODE %d %s", static_cast<int>(encoder->cnx), line);
}

uint32_t VNCEncodeSpan(int32_t low, int32_t high)
{
   // The subtraction is done in 64 bits because two int32 coordinates can lie further apart than
   // an int32 holds: from -2000000000 to 2000000000 is 4000000000, which is returned as
   // 0x7fffffff. An empty or inverted range gives 0.
   int64_t d = static_cast<int64_t>(high) - low;
   if (d <= 0) {
      return 0;
   }
   return d > 0x7fffffff ? 0x7fffffffu : static_cast<uint32_t>(d);
}

bool VNCEncodeHasCap(const VNCEncoder *encoder, uint32_t bit)
{
   // The range test comes first so that the shift never uses an out-of-range bit number. It also
   // makes VNC_CAP_COUNT, which firstRectEncoding uses for "none", read as a capability nobody
   // has.
   return bit < VNC_CAP_COUNT && (encoder->encodings >> bit & 1) != 0;
}

bool VNCEncodeServerPushSupported(const VNCEncoder *encoder)
{
   return VNCEncodeHasCap(encoder, VNC_CAP_SERVER_PUSH) ||
          VNCEncodeHasCap(encoder, VNC_CAP_SERVER_PUSH2);
}

void VNCTimestampHistoryAdd(VNCTimestampHistory *history, double time)
{
   // A ring: next is the slot to be written, which holds the oldest time once the ring is full. A
   // slot of 0 means never written, so 0 must not be used as a real time.
   history->times[history->next] = time;
   history->next = (history->next + 1) % kVNCHistorySize;
}

double VNCTimestampHistory_CalculateRate(const VNCTimestampHistory *history, double now,
                                         double window)
{
   uint32_t count = 0;
   double oldest = now;
   for (uint32_t i = 0; i < kVNCHistorySize; i++) {
      // Walks from the newest entry backwards; with next at 3 the first slot read is 2. Times are
      // expected in the order they were added, so the first one that is unused or older than the
      // window ends the walk.
      double t = history->times[(history->next + kVNCHistorySize - 1 - i) % kVNCHistorySize];
      if (t == 0 || now - t > window) {
         break;
      }
      oldest = t;
      count++;
   }
   if (count == 0) {
      return 0;
   }
   // A single event spans no measurable interval, so it counts as one per window: 0.5 for a window
   // of 2.
   if (count == 1) {
      return 1 / window;
   }
   // Divides by the time since the oldest event counted, not by the window. Events at 1.0, 1.5 and
   // 1.8 seen at 2.0 give 3 / 1.0 = 3. The floor of 0.001 avoids a division by zero when all of
   // them happened just now.
   return count / std::max(0.001, now - oldest);
}

void VNCEncode_PowerOn(void)
{
   VNCEncodeManager_PowerOn();
}

void VNCEncode_PowerOff(void)
{
   VNCEncodeManager_PowerOff();
}

VNCEncoder *VNCEncode_CreateEncoder(const VNCServerConfig *serverConfig,
                                    const VNCHostDynamicConfig *dynamicConfig, bool statsEnabled,
                                    bool handshake, uint64_t cnx, const char *reconnectToken,
                                    uint32_t kind)
{
   // The zeroed memory is part of the setup: empty timestamp rings, null buffers that ResetBuffers
   // may free, no topology seen and no previous frame all rest on it.
   auto *encoder = static_cast<VNCEncoder *>(UtilSafeCalloc0(1, sizeof(VNCEncoder)));
   encoder->cnx = cnx;
   encoder->kind = kind;
   encoder->lock = VNCLock_Create("vncEncoder", VNC_ENCODER_LOCK_RANK);
   VNCEncodeLog(encoder, "Creating VNC encoder.\n");
   const VNCServerOS *os = VNCConnectionManagerGetServerOS();
   const VNCConnectionManagerConfig *host = VNCConnectionManagerGetConfig();
   // Paired with EncoderDestroyed at the end of VNCEncode_DestroyEncoder, which also runs when the
   // creation fails below.
   os->EncoderCreated();
   Lock(encoder);
   VNCEncodeAsync_Init(encoder);

   // The encoder works on its own copy, because the password, touch, pen and audio fields are
   // overwritten below with what the host and the OS layer report.
   encoder->config = *serverConfig;
   encoder->config.vncAuth = host->vncPassword;
   if (host->vncPassword != 0) {
      memcpy(encoder->config.keySchedule, host->keySchedule, sizeof host->keySchedule);
   }
   VNCEncodeLog(encoder, "VNC heartbeats %s.\n",
                encoder->config.heartbeats != 0 ? "allowed" : "disallowed");
   VNCEncodeLog(encoder, "VNC close message %s.\n",
                encoder->config.closeMessage != 0 ? "allowed" : "disallowed");
   encoder->config.touch = os->IsTouchSupported() ? 1 : 0;
   encoder->config.pen = os->IsPenInjectionSupported() ? 1 : 0;
   encoder->config.audioOutputsSupported = kind == 0 && os->SupportsAudioOutputs() ? 1 : 0;
   encoder->dyn = *dynamicConfig;
   // Kept at 1 or more whatever the host asks for; VNCEncode_SetDynamicConfig applies the same
   // floor.
   encoder->updateCacheEntries = std::max(1u, encoder->dyn.updateCacheEntries);
   encoder->desktopName = UtilSafeStrdup0(host->desktopName != nullptr ? host->desktopName : "");
   encoder->firstRectEncoding = VNC_CAP_COUNT;

   double now = VNCEncodeNow();
   // A provisional size until VNCEncode_ServerSetTopology brings the real one. The first topology
   // counts as a change even if it happens to be 512 x 512 as well.
   encoder->width = 512;
   encoder->height = 512;
   encoder->mouseC = 1;
   encoder->allowInput = true;
   encoder->captureType = -1;
   VNCEncodeCursor_Init(encoder);
   encoder->created = now;
   encoder->keyboardMap = host->keyboardMap;
   VNCEncodeManager_AddVNCSession();
   VNCEncodeSchedulerInit(encoder, now);
   VNCEncodeCalculateBandwidthCap(encoder);
   ResetBuffers(encoder);

   encoder->readChannel =
       VNCReadChannel_Create(kVNCEncodeReadChannelSize, VNCEncodeRecvCb, encoder, encoder);
   // Each reason for working synchronously has its own bit, so the configuration and the legacy
   // transport can both apply without hiding one another.
   if (encoder->config.asyncUpdates == 0) {
      encoder->synchronous |= kVNCSyncConfig;
   }
   if (!statsEnabled) {
      VNCEncodeLog(encoder, "%s: legacy connection, disabling async updates\n", __func__);
      encoder->synchronous |= kVNCSyncLegacyTransport;
   }
   encoder->vncAuth = encoder->config.vncAuth != 0;
   // With a handshake the server speaks first and sends its version; without one the encoder goes
   // straight to the client's first message. Either is set up before the read channel starts.
   if (handshake) {
      encoder->handshakeInProgress = true;
      VNCEncodeSendServerVersion(encoder);
   } else {
      VNCEncodeReadFirstMessage(encoder);
   }
   if (VNCReadChannel_Start(encoder->readChannel) != VNC_SUCCESS) {
      // The lock must be released first: VNCEncode_DestroyEncoder acquires it itself and finally
      // destroys it.
      Unlock(encoder);
      VNCEncode_DestroyEncoder(encoder);
      return nullptr;
   }
   // The stored values start as zero, so this marks typematic info for sending only if the host
   // gives a nonzero value.
   VNCEncodeSetTypematicInfo(encoder, host->typematicA, host->typematicB);
   if (reconnectToken != nullptr) {
      // VNCEncodeSendReconnectToken puts 4 bytes before the token and writes the total into 16
      // bits, so the longest token kept is 65531 bytes, 65535 with its head. A longer one is cut.
      size_t len = std::min<size_t>(strlen(reconnectToken), 0xffff - 4);
      encoder->reconnectToken = static_cast<char *>(UtilSafeCalloc0(1, len + 1));
      memcpy(encoder->reconnectToken, reconnectToken, len);
      encoder->reconnectTokenLen = static_cast<uint16_t>(len);
   }
   VNCEncodeCheckEnableSchedulerStats(encoder);
   VNCEncodeAudioAttach(encoder);
   Unlock(encoder);
   return encoder;
}

void VNCEncode_DestroyEncoder(VNCEncoder *encoder)
{
   if (encoder == nullptr) {
      return;
   }
   VNCEncodeLog(encoder, "Destroying VNC encoder.\n");
   // The wait for asynchronous work happens before the lock is taken, so this thread does not sit
   // on the lock while it waits.
   VNCEncodeAsync_WaitIdle(encoder);
   Lock(encoder);
   // The read channel goes first, while the state its receive callback gets as its argument still
   // exists; the queue, audio, async and cursor parts follow, and the memory goes last.
   VNCReadChannel_Destroy(encoder->readChannel);
   encoder->readChannel = nullptr;
   VNCEncodeShutdownDelayQueue(encoder);
   VNCEncodeAudioDetach(encoder);
   VNCEncodeAsync_Exit(encoder);
   VNCEncodeCursor_Exit(encoder);
   VNCEncodeManager_RemoveVNCSession();
   FreeBuffers(encoder);
   free(encoder->desktopName);
   if (encoder->reconnectToken != nullptr) {
      memset(encoder->reconnectToken, 0, encoder->reconnectTokenLen);
      free(encoder->reconnectToken);
   }
   memset(encoder->config.keySchedule, 0, sizeof encoder->config.keySchedule);
   Unlock(encoder);
   VNCLock_Destroy(encoder->lock);
   // Has to stay ahead of the free, since the id and the byte count are read from the encoder. A
   // KB is 1000 bytes here.
   Log("VNCENCODE %d Session Total Encoded: %lu KB\n", static_cast<int>(encoder->cnx),
       static_cast<unsigned long>(encoder->totalBytes / 1000));
   free(encoder);
   const VNCServerOS *os = VNCConnectionManagerGetServerOS();
   if (os != nullptr) {
      os->EncoderDestroyed();
   }
}

void VNCEncode_Stop(VNCEncoder *encoder)
{
   // Only asks for the transport channels of this connection to be closed. The encoder stays
   // allocated until VNCEncode_DestroyEncoder is called.
   VNCEncodeEventCloseTransportChannels(encoder->cnx);
}

void VNCEncode_SetDynamicConfig(VNCEncoder *encoder, const VNCHostDynamicConfig *dynamicConfig)
{
   Lock(encoder);
   // An unchanged configuration is ignored, which spares the region encoders a needless restart.
   // The compare is bytewise, so a difference in padding would count as a change and cost no more
   // than that restart.
   if (memcmp(&encoder->dyn, dynamicConfig, sizeof *dynamicConfig) != 0) {
      VNCEncodeAsync_InvalidateRegionEncoders(encoder);
      encoder->dyn = *dynamicConfig;
      // A codec fallback recorded under the old settings does not carry over to the new ones.
      encoder->codecFallback = false;
      encoder->updateCacheEntries = std::max(1u, encoder->dyn.updateCacheEntries);
      VNCEncodeCheckEnableSchedulerStats(encoder);
      VNCEncodeCalculateBandwidthCap(encoder);
   }
   Unlock(encoder);
}

void VNCEncode_ServerSetTopology(VNCEncoder *encoder, const VNCServerOSScreen *screens,
                                 uint32_t count, int32_t *captureType, uint32_t *perScreenValues)
{
   Lock(encoder);
   double now = VNCEncodeNow();
   // Bounds the writes into encoder->screens below, whatever count the caller passes.
   count = std::min<uint32_t>(count, VNC_SERVEROS_MAX_SCREENS);
   if (count > 0) {
      encoder->originX = screens[0].left;
      encoder->originY = screens[0].top;
   }
   // A collaboration connection is shown only the first entry, so the bounding box, the size and
   // the records below all come from that one.
   if (encoder->kind == VNC_CONNECTION_COLLABORATION) {
      count = std::min<uint32_t>(count, 1);
   }
   // Two kinds of difference are told apart: changed needs the region encoders rebuilt, geometry
   // only needs them resized. The first topology is always of the first kind.
   bool changed = !encoder->firstTopology;
   bool geometry = false;
   encoder->firstTopology = true;

   int32_t left = 0;
   int32_t top = 0;
   int32_t right = 0;
   int32_t bottom = 0;
   bool any = false;
   for (uint32_t i = 0; i < count; i++) {
      // Only real screens span the desktop; entries with a window id neither widen the box nor are
      // shifted later. Screens at x -1920..0 and 0..1920 give left = -1920 and a width of 3840.
      if (screens[i].windowId != 0) {
         continue;
      }
      if (!any) {
         left = screens[i].left;
         top = screens[i].top;
         right = screens[i].right;
         bottom = screens[i].bottom;
         any = true;
      } else {
         left = std::min(left, screens[i].left);
         top = std::min(top, screens[i].top);
         right = std::max(right, screens[i].right);
         bottom = std::max(bottom, screens[i].bottom);
      }
   }
   VNCEncodeSchedulerDebug(encoder, "S - ServerSetTopology called", now);
   VNCEncodeLog(encoder, "ServerSetTopology - original root: (%d, %d) size: (%u, %u)\n", left, top,
                VNCEncodeSpan(left, right), VNCEncodeSpan(top, bottom));
   uint32_t w = VNCEncodeSpan(left, right);
   uint32_t h = VNCEncodeSpan(top, bottom);
   // With no screen in the list all four edges stay 0, and the size becomes 0 x 0.
   if (w != encoder->width || h != encoder->height) {
      geometry = true;
      encoder->width = w;
      encoder->height = h;
   }
   if (count != encoder->screenCount) {
      VNCEncodeLog(encoder, "Number of screens changed from %hu to %hu\n", encoder->screenCount,
                   static_cast<uint16_t>(count));
      changed = true;
   }
   for (uint32_t i = 0; i < count; i++) {
      VNCServerOSScreen s = screens[i];
      bool isScreen = s.windowId == 0;
      if (isScreen) {
         // Screens are made relative to the box's corner, so -1920..0 and 0..1920 become 0..1920
         // and 1920..3840. The stored screens are relative too, so moving the whole desktop
         // without altering its layout compares as equal.
         s.left -= left;
         s.right -= left;
         s.top -= top;
         s.bottom -= top;
      }
      // A reference into the array, so the comparisons have to come before the slot is
      // overwritten. For an index at or past the old screenCount the slot holds no current screen,
      // hence the index tests.
      const VNCServerOSScreen &old = encoder->screens[i];
      if (i >= encoder->screenCount || old.left != s.left || old.top != s.top ||
          old.right != s.right || old.bottom != s.bottom) {
         geometry = true;
      }
      if (i < encoder->screenCount && old.hdr != s.hdr) {
         changed = true;
      }
      encoder->screens[i] = s;
      VNCEncodeLog(encoder,
                   "screen: %hu BoundingBox: (%ux%u) %s (%ux%u) @ (%d,%d) HDR: %d DPI: %u\n",
                   static_cast<uint16_t>(i), w, h, isScreen ? "Screen" : "Window",
                   VNCEncodeSpan(s.left, s.right), VNCEncodeSpan(s.top, s.bottom), s.left, s.top,
                   s.hdr, s.dpi);
   }
   encoder->screenCount = static_cast<uint16_t>(count);

   // Taken before forcedReset is cleared, since it decides further down whether the client is sent
   // a new mode and image.
   bool ran = encoder->forcedReset || changed || geometry || count == 0;
   if (encoder->forcedReset || changed || count == 0) {
      encoder->forcedReset = false;
      VNCEncodeAsync_InvalidateRegionEncoders(encoder);
   } else if (geometry) {
      VNCEncodeAsync_ResizeResubscribeRegionEncoders(encoder);
   }
   if (encoder->reqState == kVNCReqNetStatsRequested ||
       encoder->reqState == kVNCReqCaptureTypeRequested ||
       encoder->reqState == kVNCReqMapRequested) {
      // A request still under way was made for the old layout. It is abandoned, and the new
      // sequence number tells a late answer to it from an answer to a current request.
      encoder->reqSeq++;
      encoder->reqState = kVNCReqIdle;
   }
   if (ran) {
      VNCEncodeCalculateBandwidthCap(encoder);
      VNCEncodeNoteStateChange(encoder, kVNCUpdateFbMode | kVNCUpdateFbImage);
   }
   if (captureType != nullptr) {
      *captureType = VNCEncodeAsync_AnswerCaptureTypeNow(encoder, perScreenValues);
   }
   Unlock(encoder);
}

void VNCEncodeNoteFramebufferChangedInt(VNCEncoder *encoder, uint32_t screenMask)
{
   double now = VNCEncodeNow();
   // An all-ones mask names no particular screen, so no per-screen count moves. Otherwise each set
   // bit counts for its screen: 5 counts for screens 0 and 2. The caller holds the lock.
   if (screenMask != 0xffffffffu) {
      for (uint32_t i = 0; i < VNC_SERVEROS_MAX_SCREENS; i++) {
         if ((screenMask >> i & 1) != 0) {
            encoder->screenChangeCounts[i]++;
         }
      }
   }
   // firstDamageTime keeps the start of the damage not yet sent, so only the first change after
   // the image flag was cleared sets it. This test must precede the VNCEncodeNoteStateChange call
   // that raises the flag.
   if ((encoder->updateFlags & kVNCUpdateFbImage) == 0) {
      encoder->firstDamageTime = now;
      VNCEncodeSchedulerDebug(encoder, ":", now);
   } else {
      VNCEncodeSchedulerDebug(encoder, "!", now);
   }
   encoder->fbChanges++;
   VNCTimestampHistoryAdd(&encoder->fbChangeHistory, now);
   VNCEncodeNoteStateChange(encoder, kVNCUpdateFbImage);
}

void VNCEncode_NoteFramebufferChanged(VNCEncoder *encoder, uint32_t screenMask,
                                      bool *notInteractive)
{
   Lock(encoder);
   VNCEncodeNoteFramebufferChangedInt(encoder, screenMask);
   if (notInteractive != nullptr) {
      *notInteractive = !VNCEncodeInteractiveMode(encoder, VNCEncodeNow(), 1.0) && screenMask != 0;
   }
   Unlock(encoder);
}

void VNCEncode_SetMouseCaps(VNCEncoder *encoder, uint8_t a, uint8_t b, uint16_t c)
{
   Lock(encoder);
   // mouseKnown lets the first report through even if it equals the initial values, of which
   // mouseC is already 1.
   if (!encoder->mouseKnown || a != encoder->mouseA || b != encoder->mouseB ||
       c != encoder->mouseC) {
      encoder->mouseA = a;
      encoder->mouseB = b;
      encoder->mouseC = c;
      encoder->mouseKnown = true;
      encoder->mouseModePending = true;
      VNCEncodeNoteStateChange(encoder, kVNCUpdateCursorState);
   }
   Unlock(encoder);
}

void VNCEncode_SetLEDs(VNCEncoder *encoder, uint32_t leds)
{
   Lock(encoder);
   if (!encoder->ledsKnown || leds != encoder->leds) {
      encoder->leds = leds;
      encoder->ledsKnown = true;
      if (encoder->dyn.encoderLogLevel > 0) {
         VNCEncodeLog(encoder, "LED state changed (scroll:%s num:%s caps:%s)\n",
                      (leds & 1) != 0 ? "on" : "off", (leds & 2) != 0 ? "on" : "off",
                      (leds & 4) != 0 ? "on" : "off");
      }
      // While input is not allowed the new state is only stored. VNCEncode_SetAllowInput raises
      // the flag when input is allowed again, and the client then gets the latest value.
      if (encoder->allowInput) {
         VNCEncodeNoteStateChange(encoder, kVNCUpdateLedState);
      }
   }
   Unlock(encoder);
}

void VNCEncode_SetAllowInput(VNCEncoder *encoder, bool allow)
{
   Lock(encoder);
   if (allow && !encoder->allowInput) {
      // Set before the state change is noted, so whatever that call triggers already sees input as
      // allowed.
      encoder->allowInput = true;
      VNCEncodeNoteStateChange(encoder, kVNCUpdateLedState);
   }
   encoder->allowInput = allow;
   Unlock(encoder);
}

void VNCEncode_SendSessionCloseMessage(VNCEncoder *encoder, uint32_t reason)
{
   Lock(encoder);
   // The notification goes only to clients that set this capability bit; for others the call does
   // nothing.
   if ((encoder->clientCaps >> 15 & 1) != 0) {
      uint8_t msg[8] = {127, VNC_VLK_SERVER_SESSION_CLOSE_NOTIFICATION, 0, 8};
      VNCEncodePut32(msg + 4, reason);
      VNCEncodeSendSmall(encoder, msg, sizeof msg);
   }
   Unlock(encoder);
}

void VNCEncode_ReportWindowStatus(VNCEncoder *encoder, uint64_t window, uint16_t status)
{
   Lock(encoder);
   SendWindowMessage(encoder, window, status, nullptr, 0);
   Unlock(encoder);
}

void VNCEncode_ReportWindowExtendedInfo(VNCEncoder *encoder, uint64_t window, uint32_t value)
{
   uint8_t extra[4];
   VNCEncodePut32(extra, value);
   Lock(encoder);
   SendWindowMessage(encoder, window, 7, extra, sizeof extra);
   Unlock(encoder);
}

void VNCEncode_NoteWindowPosition(VNCEncoder *encoder, uint64_t window, int32_t x, int32_t y)
{
   uint8_t extra[8];
   VNCEncodePut32(extra, static_cast<uint32_t>(x));
   VNCEncodePut32(extra + 4, static_cast<uint32_t>(y));
   Lock(encoder);
   SendWindowMessage(encoder, window, 5, extra, sizeof extra);
   Unlock(encoder);
}

void VNCEncode_QueryStatus(VNCEncoder *encoder, uint8_t status[VNC_ENCODE_STATUS_SIZE])
{
   Lock(encoder);
   double now = VNCEncodeNow();
   // The offsets are a fixed layout shared with the caller, in the machine's own byte order.
   // Fields not filled in below, such as those at 88, 104, 152 and 176, read as zero because of
   // this.
   memset(status, 0, VNC_ENCODE_STATUS_SIZE);
   uint32_t type = VNCEncodeAsync_GetRegionEncoderType(encoder);
   Str_Strcpy(reinterpret_cast<char *>(status), VNCRegionEncoder_GetTypeName(type), 64);
   auto putD = [&](size_t off, double v) { memcpy(status + off, &v, sizeof v); };
   memcpy(status + 64, &type, 4);
   memcpy(status + 72, &encoder->framesSent, 8);
   memcpy(status + 80, &encoder->dirtyFramesSent, 8);
   memcpy(status + 96, &encoder->fbChanges, 8);
   putD(112, encoder->rttEstimate);
   putD(120, encoder->effectiveBw);
   putD(128, encoder->sentBwAvg);
   putD(136, encoder->avgFrameInterval);
   putD(144, encoder->avgFrameInterval);
   putD(160, VNCTimestampHistory_CalculateRate(&encoder->frameHistory, now, 2.0));
   putD(168, VNCTimestampHistory_CalculateRate(&encoder->dirtyHistory, now, 2.0));
   putD(184, VNCTimestampHistory_CalculateRate(&encoder->fbChangeHistory, now, 2.0));
   Unlock(encoder);
}

void VNCEncode_CompleteSend(VNCEncoder *encoder)
{
   Lock(encoder);
   double now = VNCEncodeNow();
   // Undoes the increment made by VNCEncodeSend. The test keeps an unmatched completion from
   // taking the counter below zero.
   if (encoder->sendsOutstanding > 0) {
      encoder->sendsOutstanding--;
   }
   if (now - encoder->lastLargeNetChange < 5.0) {
      encoder->lastNetStatsTime = now - 0.2;
   }
   // No flag is passed, because there is nothing new to send; only the end of a send is reported.
   VNCEncodeNoteStateChange(encoder, 0);
   Unlock(encoder);
}

uint32_t VNCEncode_GetRequestState(VNCEncoder *encoder)
{
   Lock(encoder);
   uint32_t state = encoder->reqState;
   Unlock(encoder);
   return state;
}

int32_t VNCEncode_GetError(VNCEncoder *encoder)
{
   Lock(encoder);
   int32_t code = encoder->error ? encoder->errorCode : VNC_SUCCESS;
   Unlock(encoder);
   return code;
}

void VNCEncodeSend(VNCEncoder *encoder, void *buf, uint32_t len)
{
   // The buffer must come from the heap and is given away here: callers neither free nor touch it
   // afterwards. The dump therefore has to read it before it is handed on.
   VNCEncodeDumpPacket(encoder, buf, len);
   encoder->sendsOutstanding++;
   VNCEncodeEventWriteEncoderOutput(encoder->cnx, buf, len);
}

void VNCEncodeSendSmall(VNCEncoder *encoder, const void *bytes, uint32_t len)
{
   // The callers build their messages on the stack, while VNCEncodeSend takes over its buffer, so
   // a heap copy is sent.
   void *copy = UtilSafeMalloc0(len);
   memcpy(copy, bytes, len);
   VNCEncodeSend(encoder, copy, len);
}

void VNCEncodePump(VNCEncoder *encoder)
{
   // Builds one update in a fixed order: the size first, because later rectangles refer to the new
   // geometry, then cursor, keyboard state and image. Everything collects in buf and side until
   // VNCEncodeWriteUpdate joins them.
   encoder->updateFlags &= ~kVNCUpdateScheduled;
   ResetBuffers(encoder);
   if ((encoder->updateFlags & kVNCUpdateFbMode) != 0) {
      encoder->updateFlags &= ~kVNCUpdateFbMode;
      if (!WriteModeRect(encoder)) {
         return;
      }
   }
   VNCEncodeAsync_PrepareRegionEncoders(encoder);
   VNCEncodeCursor_Update(encoder, &encoder->buf, &encoder->side);
   // The flag is cleared only once the rectangle is written. For a client that has not announced
   // the capability it stays set, and the state goes out if a later encoding list includes it.
   if ((encoder->updateFlags & kVNCUpdateTypematicState) != 0 &&
       VNCEncodeHasCap(encoder, VNC_CAP_TYPEMATIC_INFO)) {
      uint8_t *p = VNCEncodePutRect(&encoder->buf, 0, 0, 0, 0, kEncodingTypematicInfo, 10);
      VNCEncodePut16(p, 1);
      VNCEncodePut32(p + 2, encoder->typematicB);
      VNCEncodePut32(p + 6, encoder->typematicA);
      encoder->updateFlags &= ~kVNCUpdateTypematicState;
   }
   if ((encoder->updateFlags & kVNCUpdateLedState) != 0 &&
       VNCEncodeHasCap(encoder, VNC_CAP_LED_STATE)) {
      VNCEncodePut32(VNCEncodePutRect(&encoder->buf, 0, 0, 0, 0, kEncodingLedState, 4),
                     encoder->leds);
      encoder->updateFlags &= ~kVNCUpdateLedState;
   }
   if ((encoder->updateFlags & kVNCUpdateFbImage) != 0) {
      double captured = encoder->frameTime;
      if (captured > 0 && encoder->mapRequestTime > 0) {
         // Time from requesting the frame to its capture, never below zero. The average moves a
         // fifth of the way to each sample: from 10, a sample of 20 gives 12.
         double map = std::max(0.0, captured - encoder->mapRequestTime);
         encoder->mapAvg = 0.8 * encoder->mapAvg + 0.2 * map;
         encoder->mapMax = std::max(encoder->mapMax, map);
      }
   }
   // On a nonzero result the pump must not write the update or unmap the frame itself, so it
   // leaves both as they are.
   if (VNCEncodeAsync_Encode(encoder) != 0) {
      return;
   }
   // Only for clients with the first capability bit and without the second. The rectangle count is
   // tested so that a timestamp never turns an otherwise empty update into a sent one.
   if ((encoder->clientCaps >> 27 & 1) != 0 && (encoder->clientCaps64 >> 4 & 1) == 0 &&
       VNCEncodeHasCap(encoder, VNC_CAP_VLK_FRAME_STAMP) && encoder->buf.rectCount > 0) {
      VNCEncodeFrameTimestampRect(&encoder->buf, encoder->frameTime);
   }
   VNCEncodeWriteUpdate(encoder, &encoder->buf, &encoder->side, false);
   VNCEncodeUnmapFrame(encoder);
}

void VNCEncodeWriteUpdate(VNCEncoder *encoder, VNCEncodeBuf *main, VNCEncodeBuf *extra, bool dirty)
{
   double now = VNCEncodeNow();
   uint32_t rects = main->rectCount;
   // Without rectangles the 4 reserved header bytes are dropped. If extra has no rectangles
   // either, its bytes then start at offset 0 and go out without an update header.
   if (rects == 0) {
      main->used = 0;
   }
   if (extra != nullptr && extra->used > 0) {
      memcpy(VNCEncodeBufExpand(main, extra->used), extra->data, extra->used);
      // Computed from the count saved before the buffer was expanded, so the sum does not depend
      // on what the expansion does to rectCount.
      main->rectCount = rects + extra->rectCount;
      rects = main->rectCount;
   }
   if (main->used == 0) {
      free(main->data);
      main->data = nullptr;
      main->capacity = 0;
      if (extra != nullptr) {
         free(extra->data);
         *extra = {nullptr, 0, 0, 0, kVNCEncodeSideBufLimit};
      }
      VNCEncodeSchedulerDebug(
          encoder, dirty ? "0 - no bytes for dirty frame" : "- - no bytes for boost frame", now);
      // No frame went out, so frameCredit gets 0.9 added; bytes sent without any rectangle are
      // treated the same way below.
      encoder->frameCredit += 0.9;
      encoder->lastMapRequest = now;
      return;
   }
   uint32_t bytes = main->used;
   encoder->totalBytes += bytes;
   if (rects > 0) {
      // Fills the header room made by ResetBuffers: message type, a sequence byte and the
      // rectangle count. The sequence byte is the low 8 bits of updatesSent, so 300 is sent as 44;
      // clients without the capability bit get 0.
      main->data[0] = VNC_SERVER_MSG_FRAMEBUFFER_UPDATE;
      main->data[1] = (encoder->clientCaps >> 27 & 1) != 0
                          ? static_cast<uint8_t>(encoder->updatesSent & 0xff)
                          : 0;
      VNCEncodePut16(main->data + 2, rects);
      VNCEncodeNoteUpdate(encoder, bytes, rects, now);
   }
   // The data is detached before it is sent. VNCEncodeSend takes ownership, and a pointer left in
   // main would be freed a second time by the next ResetBuffers.
   uint8_t *data = main->data;
   main->data = nullptr;
   main->capacity = 0;
   main->used = 0;
   main->rectCount = 0;
   if (extra != nullptr) {
      free(extra->data);
      *extra = {nullptr, 0, 0, 0, kVNCEncodeSideBufLimit};
   }
   VNCEncodeSend(encoder, data, bytes);
   if (rects == 0) {
      if (!dirty) {
         VNCEncodeSchedulerDebug(encoder, "o - other frame", now);
      }
      encoder->frameCredit += 0.9;
      encoder->lastMapRequest = now;
      return;
   }
   if (dirty) {
      Trace("VNCEncode.DirtyFrame", 5, 0x10000, "Frame Count",
            static_cast<int64_t>(encoder->framesSent));
      VNCEncodeSchedulerDebug(encoder, "* - dirty frame", now);
   } else {
      Trace("VNCEncode.BoostFrame", 5, 0x10000, "Frame Count",
            static_cast<int64_t>(encoder->framesSent));
      VNCEncodeSchedulerDebug(encoder, "+ - boost frame", now);
   }
   // An update without a frame time counts as made now, which also makes its encoding delay below
   // 0.
   double t = encoder->frameTime > 0 ? encoder->frameTime : now;
   double prev = encoder->prevFrameTime;
   encoder->avgFrameInterval = 0.9 * encoder->avgFrameInterval + 0.1 * (t - prev);
   if (dirty) {
      encoder->dirtyFramesSent++;
      encoder->lastDirtyFrame = t;
      VNCTimestampHistoryAdd(&encoder->dirtyHistory, t);
   }
   encoder->encAvg = 0.9 * encoder->encAvg + 0.1 * (now - t);
   encoder->encMax = std::max(encoder->encMax, now - t);
   // Skips the first frame, which has no predecessor, and equal times, which would divide by zero.
   // 50000 bytes after 0.05 are a rate of 1000000, of which a tenth enters the average.
   if (prev != 0 && t > prev) {
      encoder->sentBwAvg = 0.9 * encoder->sentBwAvg + 0.1 * (bytes / (t - prev));
   }
   encoder->framesSent++;
   // Moved on only after the interval and the bandwidth have been worked out from the previous
   // value.
   encoder->prevFrameTime = t;
   VNCTimestampHistoryAdd(&encoder->frameHistory, t);
}

void VNCEncodeInitStream(VNCEncoder *encoder)
{
   uint32_t nameLen = static_cast<uint32_t>(strlen(encoder->desktopName));
   // The RFB server init: 2 + 2 bytes of size, 16 of pixel format, 4 of name length, then the name
   // without its terminator. A name of 7 characters makes 31 bytes.
   uint32_t len = 24 + nameLen;
   auto *msg = static_cast<uint8_t *>(UtilSafeMalloc0(len));
   VNCEncodePut16(msg, encoder->width);
   VNCEncodePut16(msg + 2, encoder->height);
   PutPixelFormat(msg + 4);
   VNCEncodePut32(msg + 20, nameLen);
   memcpy(msg + 24, encoder->desktopName, nameLen);
   VNCEncodeSend(encoder, msg, len);
   // For a single screen the size in this message says enough, so the pending mode rectangle is
   // dropped. With several screens it stays due, as their layout is not in the init.
   if ((encoder->updateFlags & kVNCUpdateFbMode) != 0 && encoder->screenCount == 1) {
      encoder->updateFlags &= ~kVNCUpdateFbMode;
   }
}

void VNCEncodeSetEncodings(VNCEncoder *encoder, const int32_t *encodings, uint32_t n)
{
   // Each list replaces the one before it; capabilities missing from the new list are gone.
   encoder->encodings = 0;
   encoder->firstRectEncoding = VNC_CAP_COUNT;
   for (uint32_t i = 0; i < n; i++) {
      // The ten JPEG quality levels of the Tight encoding. They are a hint rather than a
      // capability, so they set no bit.
      if (encodings[i] >= -32 && encodings[i] <= -23) {
         encoder->qualityGiven = true;
         continue;
      }
      uint32_t bit = VNCUtil_EncodingToCapBit(encodings[i]);
      if (bit >= VNC_CAP_COUNT) {
         continue;
      }
      encoder->encodings |= uint64_t{1} << bit;
      // Clients list encodings in order of preference, so the first one that carries pixels is
      // remembered and later ones do not displace it.
      if (encoder->firstRectEncoding == VNC_CAP_COUNT && VNCUtil_IsRectEncoding(encodings[i])) {
         encoder->firstRectEncoding = bit;
      }
   }
   // The region encoders were chosen for the old capabilities, so they are discarded, and the
   // image is marked for sending again below.
   VNCEncodeAsync_InvalidateRegionEncoders(encoder);
   VNCEncodeEventNoteCapsReceived(encoder->cnx);
   VNCEncodeSchedulerDebug(encoder, "e -- new encodings", VNCEncodeNow());
   VNCEncodeNoteStateChange(encoder, kVNCUpdateFbImage);
}

void VNCEncodeSetTypematicInfo(VNCEncoder *encoder, uint32_t a, uint32_t b)
{
   if (a != encoder->typematicA || b != encoder->typematicB) {
      encoder->typematicA = a;
      encoder->typematicB = b;
      VNCEncodeNoteStateChange(encoder, kVNCUpdateTypematicState);
   }
}

void VNCEncodeHandleError(VNCEncoder *encoder, int32_t code)
{
   // The first error wins: later ones neither replace its code nor ask for the connection to be
   // destroyed again. The encoder itself is not freed here, so callers may go on using it while
   // they unwind.
   if (code == VNC_SUCCESS || encoder->error) {
      return;
   }
   VNCEncodeLog(encoder, "VNC Error %d: %s\n", code, VNCErrorToString(code));
   encoder->error = true;
   encoder->errorCode = code;
   VNCEncodeEventRequestDestroyConnection(encoder->cnx);
}

bool VNCEncodeInteractiveMode(VNCEncoder *encoder, double now, double window)
{
   if ((encoder->clientCaps64 >> 2 & 1) != 0) {
      return true; /* no audio encoders: the newest audio activity is 0, always old enough */
   }
   return VNCEncodeManager_InteractiveMode(now, window);
}

void VNCEncodeSendReconnectToken(VNCEncoder *encoder)
{
   // Fits the 16-bit length field because VNCEncode_CreateEncoder cut the token to 65531 bytes.
   uint32_t len = 4u + encoder->reconnectTokenLen;
   auto *msg = static_cast<uint8_t *>(UtilSafeMalloc0(len));
   msg[0] = 127;
   msg[1] = 6;
   VNCEncodePut16(msg + 2, len);
   memcpy(msg + 4, encoder->reconnectToken, encoder->reconnectTokenLen);
   VNCEncodeSend(encoder, msg, len);
   // The token is sent once: the encoder's copy is cleared and released, and the pointer and
   // length are reset so that the destructor finds nothing to free.
   memset(encoder->reconnectToken, 0, encoder->reconnectTokenLen);
   free(encoder->reconnectToken);
   encoder->reconnectToken = nullptr;
   encoder->reconnectTokenLen = 0;
}

void VNCEncodeSetHeartbeatPolling(VNCEncoder *encoder)
{
   // Removing the old callback first means repeated calls never leave two polls running, and a
   // client that no longer has the capability stops getting heartbeats.
   VNCEncodeRemoveDelayedCallback(encoder, HeartbeatPoll);
   if ((encoder->clientCaps >> 8 & 1) != 0 && encoder->config.heartbeats != 0) {
      VNCEncodeAddDelayedCallbackInt(encoder, HeartbeatPoll, "VNCEncodeNotifyHeartbeatPoll",
                                     VNCEncodeNow(), kHeartbeatPeriod);
   }
}
