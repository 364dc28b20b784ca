// The client-message reader: dispatch by type, the handlers of the non-input messages, the
// capability exchange and the server's capability and mouse mode messages. Input messages go to
// vncEncodeInput.cpp, cursor cache messages to vncEncodeCursor.cpp.

#include "vncEncodeInt.h"

#include "log.h"
#include "vncConnectionManagerInt.h"
#include "vncError.h"
#include "vncRegionEncoder.h"
#include "vncUtil.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kMaxEncodings = 1024;
constexpr uint32_t kMaxCutText = 0x100000;
constexpr uint32_t kMaxVendorSubType = 25;

/* Minimum length of each vendor sub-type; 0 = not a client message. */
constexpr uint16_t kVendorMinimum[kMaxVendorSubType + 1] = {
    8,  /* 0 VLKKeyEventID */
    24, /* 1 VLKPointerEventID */
    19, /* 2 VLKPointerEvent2ID */
    8,  /* 3 VLKClientCapsID */
    8,  /* 4 VLKUpdateAckID */
    8,  /* 5 VLKRequestResolutionID */
    10, /* 6 VLKKeyEvent2ID */
    0,  /* 7 */
    0,  /* 8 */
    13, /* 9 VLKCursorCacheFromClientID */
    6,  /* 10 VLKRequestMultimonID */
    14, /* 11 VLKUpdateCacheInfoID */
    8,  /* 12 VLKSessionCloseRequestFromClientID */
    8,  /* 13 VLKTouchEventID */
    4,  /* 14 VLKKeyboardLocalesID */
    8,  /* 15 VLKRequestStreamStateID */
    7,  /* 16 VLKKeyboardLEDStateID */
    16, /* 17 VNCVLKUnifiedCapsFromClientID */
    10, /* 18 VLKClientStateAckID */
    0,  /* 19 */
    4,  /* 20 VNCVLKPointerEventListID */
    9,  /* 21 VLKPenEventID */
    8,  /* 22 */
    4,  /* 23 audio output names */
    4,  /* 24 audio output records */
    24, /* 25 window request */
};

using Handler = void (*)(VNCEncoder *encoder, const uint8_t *msg, uint32_t len);

VNCEncoder *Enc(void *object)
{
   return static_cast<VNCEncoder *>(object);
}

void ReadMore(VNCEncoder *encoder, uint32_t n, VNCReadChannelContinuation next)
{
   if (!encoder->error) {
      VNCReadChannel_ReadMore(encoder->readChannel, n, next);
   }
}

void Next(VNCEncoder *encoder)
{
   VNCEncodeReadNextMessage(encoder);
}

void AckOne(VNCEncoder *encoder, bool times, double decode, double render)
{
   if (encoder->updatesOutstanding > 0) {
      VNCEncodeNoteClientAck(encoder, times, decode, render);
   }
}

void RequestTopology(VNCEncoder *encoder, const VNCServerOSScreen *screens, uint32_t count)
{
   for (uint32_t i = 0; i < count; i++) {
      VNCEncodeLog(
          encoder, "TopologyRequest Screen %u (%d,%d %ux%u) HDR: %d DPI: %u\n", i, screens[i].left,
          screens[i].top, VNCEncodeSpan(screens[i].left, screens[i].right),
          VNCEncodeSpan(screens[i].top, screens[i].bottom), screens[i].hdr, screens[i].dpi);
   }
   if (encoder->kind != VNC_CONNECTION_PRIMARY) {
      VNCEncodeLog(encoder, "Skipping TopologyRequest non-primary session type %u\n",
                   encoder->kind);
      return;
   }
   const VNCServerOS *os = VNCConnectionManagerGetServerOS();
   if (!os->SetTopology(screens, count)) {
      VNCEncodeLog(encoder, "%s: failed to set topology\n", __func__);
   }
}

void SetClientCaps(VNCEncoder *encoder, uint32_t caps)
{
   if (caps == encoder->clientCaps) {
      return;
   }
   uint32_t old = encoder->clientCaps;
   encoder->clientCaps = caps;
   if ((caps & 1) != 0) {
      encoder->mouseModePending = true;
   }
   uint32_t formats = encoder->config.audioFormats;
   uint32_t kind = 0;
   if (VNCEncodeHasCap(encoder, VNC_CAP_VLK_FRAME_STAMP)) {
      uint32_t both = caps & formats;
      if ((both & 0x40000) != 0) {
         kind = (both & 0x100000) != 0 ? 5 : 7;
      } else if ((both & 0x100000) != 0) {
         kind = 5;
      } else if ((both & 0x10) != 0) {
         kind = 3;
      }
   }
   encoder->audioCodecKind = kind;
   VNCEncodeAudioRenegotiate(encoder);
   if (((old ^ caps) >> 8 & 1) != 0 && encoder->config.heartbeats != 0) {
      VNCEncodeSetHeartbeatPolling(encoder);
   }
}

void SetClientCaps64(VNCEncoder *encoder, uint64_t caps)
{
   const bool audioBits = ((encoder->clientCaps64 ^ caps) & kVNCAudioCaps64Bits) != 0;
   encoder->clientCaps64 = caps;
   if (audioBits) {
      VNCEncodeAudioRenegotiate(encoder);
   }
   static const struct {
      uint32_t bit;
      const char *text;
   } kLogged[] = {
       {17, "Server/Client color conversion parameters synchronized."},
       {19, "Client supports Extended Topology Messaging"},
       {21, "Client supports Primary Flarn Codec"},
       {22, "Client Supports AV1 Codec"},
       {23, "Client supports Audio Volume Level Forward."},
   };
   for (const auto &entry : kLogged) {
      if ((caps >> entry.bit & 1) != 0) {
         VNCEncodeLog(encoder, "%s\n", entry.text);
      }
   }
   VNCEncodeAsync_InvalidateRegionEncoders(encoder);
}

/* ---- Standard messages ---- */

void OnSetPixelFormat(void *object, uint8_t *msg, uint32_t, uint32_t)
{
   VNCEncoder *encoder = Enc(object);
   const uint8_t *f = msg + 4;
   bool valid = f[0] == 32 && (f[1] == 24 || f[1] == 32) && f[2] <= 1 && f[3] != 0;
   if (!valid) {
      VNCEncodeLog(encoder, "client wants invalid pixel format!\n");
      VNCEncodeHandleError(encoder, VNC_ERR_INVALID_PIXEL_FORMAT);
      return;
   }
   encoder->pixelFormatSet = true;
   Next(encoder);
}

void ApplyEncodings(VNCEncoder *encoder, const uint8_t *list, uint32_t n)
{
   int32_t kept[kMaxEncodings];
   uint32_t count = 0;
   for (uint32_t i = 0; i < n; i++) {
      auto e = static_cast<int32_t>(VNCEncodeGet32(list + 4 * i));
      uint32_t bit = VNCUtil_EncodingToCapBit(e);
      if (bit >= VNC_CAP_COUNT || encoder->config.encodingDisabled[bit] != 0) {
         continue;
      }
      kept[count++] = e;
   }
   VNCEncodeSetEncodings(encoder, kept, count);
   if (VNCEncodeHasCap(encoder, VNC_CAP_VLK_SERVER_CAPS) ||
       VNCEncodeHasCap(encoder, VNC_CAP_VLK_UNIFIED_CAPS)) {
      encoder->capsPending = true;
      VNCEncodeNoteStateChange(encoder, kVNCUpdateScheduled);
   }
   VNCEncodeSetSynchronous(encoder, kVNCSyncNoServerPush, !VNCEncodeServerPushSupported(encoder));
}

void OnSetEncodings(void *object, uint8_t *msg, uint32_t len, uint32_t)
{
   VNCEncoder *encoder = Enc(object);
   ApplyEncodings(encoder, msg + 4, (len - 4) / 4);
   Next(encoder);
}

void OnSetEncodingsHeader(void *object, uint8_t *msg, uint32_t, uint32_t)
{
   VNCEncoder *encoder = Enc(object);
   uint32_t n = VNCEncodeGet16(msg + 2);
   if (n == 0) {
      VNCEncodeLog(encoder, "numEncodings is 0!\n");
      ApplyEncodings(encoder, nullptr, 0);
      Next(encoder);
      return;
   }
   if (n > kMaxEncodings) {
      VNCEncodeLog(encoder, "numEncodings is %u, too many!\n", n);
      VNCEncodeHandleError(encoder, VNC_ERR_TOO_MANY_ENCODINGS);
      return;
   }
   ReadMore(encoder, 4 + 4 * n, OnSetEncodings);
}

void OnUpdateRequest(void *object, uint8_t *msg, uint32_t, uint32_t)
{
   VNCEncoder *encoder = Enc(object);
   bool incremental = msg[1] != 0;
   encoder->clientRequestedUpdate = true;
   if (incremental || encoder->pixelFormatSet || encoder->synchronous != 0) {
      AckOne(encoder, false, 0, 0);
   }
   encoder->pixelFormatSet = false;
   if (!incremental) {
      VNCEncodeAsync_InvalidateRegionEncoders(encoder);
   }
   VNCEncodeNoteStateChange(encoder, incremental ? 0 : kVNCUpdateFbImage);
   Next(encoder);
}

void OnKeyEvent(void *object, uint8_t *msg, uint32_t len, uint32_t)
{
   VNCEncoder *encoder = Enc(object);
   VNCEncodeRecvKeyEvent(encoder, msg, len);
   Next(encoder);
}

void OnPointerEvent(void *object, uint8_t *msg, uint32_t len, uint32_t)
{
   VNCEncoder *encoder = Enc(object);
   VNCEncodeRecvPointerEvent(encoder, msg, len);
   Next(encoder);
}

void OnCutText(void *object, uint8_t *, uint32_t, uint32_t)
{
   Next(Enc(object));
}

void OnCutTextHeader(void *object, uint8_t *msg, uint32_t, uint32_t)
{
   VNCEncoder *encoder = Enc(object);
   uint32_t n = VNCEncodeGet32(msg + 4);
   if (n == 0) {
      VNCEncodeLog(encoder, "received cut text header with length 0!\n");
      Next(encoder);
      return;
   }
   if (n > kMaxCutText) {
      VNCEncodeLog(encoder, "cut text is too large, disconnecting client\n");
      VNCEncodeHandleError(encoder, VNC_ERR_TOO_MUCH_CUT_TEXT);
      return;
   }
   ReadMore(encoder, 8 + n, OnCutText);
}

/* ---- Vendor messages ---- */

void VendorIgnore(VNCEncoder *, const uint8_t *, uint32_t) {}

void VendorClientCaps(VNCEncoder *encoder, const uint8_t *msg, uint32_t)
{
   SetClientCaps(encoder, VNCEncodeGet32(msg + 4));
   VNCEncodeNoteStateChange(encoder, 0);
}

void VendorUpdateAck(VNCEncoder *encoder, const uint8_t *, uint32_t)
{
   AckOne(encoder, false, 0, 0);
}

void VendorResolution(VNCEncoder *encoder, const uint8_t *msg, uint32_t)
{
   if (encoder->config.resolutionRefused != 0) {
      VNCEncodeHandleError(encoder, VNC_ERR_INVALID_OPERATION);
      return;
   }
   uint16_t w = VNCEncodeGet16(msg + 4);
   uint16_t h = VNCEncodeGet16(msg + 6);
   if (w == 0 || h == 0) {
      VNCEncodeHandleError(encoder, VNC_ERR_INVALID_DISPLAY_MODE);
      return;
   }
   VNCServerOSScreen screen = {0, 0, w, h, 0, 0, 0, 0};
   RequestTopology(encoder, &screen, 1);
}

void VendorMultimon(VNCEncoder *encoder, const uint8_t *msg, uint32_t len)
{
   if (encoder->config.topologyMessages == 0) {
      VNCEncodeHandleError(encoder, VNC_ERR_INVALID_OPERATION);
      return;
   }
   uint32_t count = VNCEncodeGet16(msg + 4);
   if (count != (len - 6) / 20 || count < 1 || count > VNC_SERVEROS_MAX_SCREENS) {
      VNCEncodeHandleError(encoder, VNC_ERR_INVALID_DISPLAY_MODE);
      return;
   }
   VNCServerOSScreen screens[VNC_SERVEROS_MAX_SCREENS] = {};
   bool extended = (encoder->clientCaps64 >> 19 & 1) != 0;
   uint16_t maxRefresh = 0;
   for (uint32_t i = 0; i < count; i++) {
      const uint8_t *r = msg + 6 + 20 * i;
      auto x = static_cast<int32_t>(VNCEncodeGet32(r));
      auto y = static_cast<int32_t>(VNCEncodeGet32(r + 4));
      auto w = static_cast<int32_t>(VNCEncodeGet32(r + 8));
      auto h = static_cast<int32_t>(VNCEncodeGet32(r + 12));
      uint32_t flags = VNCEncodeGet32(r + 16);
      int64_t right = static_cast<int64_t>(x) + w;
      int64_t bottom = static_cast<int64_t>(y) + h;
      if (w <= 0 || h <= 0 || right > INT32_MAX || bottom > INT32_MAX) {
         VNCEncodeHandleError(encoder, VNC_ERR_INVALID_DISPLAY_MODE);
         return;
      }
      screens[i] = {x,
                    y,
                    static_cast<int32_t>(right),
                    static_cast<int32_t>(bottom),
                    static_cast<uint8_t>(flags & 1),
                    0,
                    0,
                    0};
      if (extended) {
         screens[i].refreshRate = flags >> 8 & 0x1ff;
         screens[i].dpi = flags >> 17 & 0xfff;
         VNCEncodeLog(encoder, "For screen %u refresh rate is %u, dpi is %u\n", i,
                      screens[i].refreshRate, screens[i].dpi);
         maxRefresh = std::max<uint16_t>(maxRefresh, static_cast<uint16_t>(screens[i].refreshRate));
      }
   }
   if (extended && maxRefresh != encoder->maxClientRefreshRate) {
      encoder->maxClientRefreshRate = maxRefresh;
      VNCEncodeLog(encoder, "New client maxRefreshRate %u\n", maxRefresh);
   }
   RequestTopology(encoder, screens, count);
}

void VendorCacheInfo(VNCEncoder *encoder, const uint8_t *msg, uint32_t)
{
   VNCEncodeAsync_InvalidateRegionEncoders(encoder);
   encoder->cacheCaps = VNCEncodeGet32(msg + 4);
   encoder->cacheEntries = VNCEncodeGet16(msg + 8);
   encoder->cacheSizeKB = VNCEncodeGet32(msg + 10);
   VNCEncodeLog(encoder, "received clientCacheInfo %ukb %u entries\n", encoder->cacheSizeKB,
                encoder->cacheEntries);
}

void VendorSessionClose(VNCEncoder *encoder, const uint8_t *msg, uint32_t)
{
   if (encoder->config.closeMessage == 0) {
      VNCEncodeLog(encoder, "Session Close Request from Client but encoder does not support "
                            "session close message\n");
      VNCEncodeHandleError(encoder, VNC_ERR_UNSUPPORTED_MESSAGE);
      return;
   }
   if ((encoder->clientCaps >> 15 & 1) != 0) {
      VNCEncodeEventSessionCloseRequestFromClient(encoder->cnx, VNCEncodeGet32(msg + 4));
   }
}

void VendorStreamState(VNCEncoder *encoder, const uint8_t *msg, uint32_t)
{
   if (encoder->config.streamState == 0) {
      VNCEncodeLog(encoder, "Request Stream State from Client but encoder does not support "
                            "request stream state message\n");
      VNCEncodeHandleError(encoder, VNC_ERR_UNSUPPORTED_MESSAGE);
      return;
   }
   uint32_t state = VNCEncodeGet32(msg + 4);
   const bool audioPaused = (state >> 24 & 1) != 0;
   if (audioPaused != encoder->audioPaused) {
      encoder->audioPaused = audioPaused;
      VNCEncodeAudioRenegotiate(encoder);
   }
   bool videoPaused = (state >> 25 & 1) != 0;
   if (videoPaused != encoder->videoPaused) {
      encoder->videoPaused = videoPaused;
      VNCEncodeNoteStateChange(encoder, 0);
   }
}

void VendorUnifiedCaps(VNCEncoder *encoder, const uint8_t *msg, uint32_t)
{
   uint32_t set = VNCEncodeGet32(msg + 4);
   uint64_t value = VNCEncodeGet64(msg + 8);
   switch (set) {
   case 2:
      SetClientCaps(encoder, static_cast<uint32_t>(value));
      VNCEncodeNoteStateChange(encoder, 0);
      break;
   case 3:
      SetClientCaps64(encoder, value);
      break;
   case 4:
      if (!encoder->clientInitialized) {
         VNCEncodeLog(encoder, "initialized by ClientInitialized cap\n");
         encoder->clientInitialized = true;
         VNCEncodeAsync_InvalidateRegionEncoders(encoder);
         VNCEncode_UpdateMultiAudio(encoder);
         VNCEncodeNoteStateChange(encoder, kVNCUpdateFbImage);
      }
      break;
   case 7:
      encoder->unifiedSet7 = value;
      break;
   case 8:
      encoder->topologyOptions = value & 1;
      break;
   default:
      break;
   }
}

void VendorClientStateAck(VNCEncoder *encoder, const uint8_t *msg, uint32_t)
{
   uint16_t decode = VNCEncodeGet16(msg + 6);
   uint16_t render = VNCEncodeGet16(msg + 8);
   AckOne(encoder, decode != 0, decode * 0.0001, render * 0.0001);
}

void VendorAudioOutputs(VNCEncoder *encoder, const uint8_t *msg, uint32_t len)
{
   const VNCServerOS *os = VNCConnectionManagerGetServerOS();
   if (encoder->kind != VNC_CONNECTION_PRIMARY || !os->SupportsAudioOutputs()) {
      return;
   }
   uint32_t entrySize = msg[1] == 23 ? 128 : sizeof(VNCCMgrAudioOutput);
   uint32_t count = (len - 4) / entrySize;
   if (count > VNC_CMGR_MAX_AUDIO_OUTPUTS) {
      VNCEncodeLog(encoder, "%u audio output records given, keeping %u\n", count,
                   VNC_CMGR_MAX_AUDIO_OUTPUTS);
      count = VNC_CMGR_MAX_AUDIO_OUTPUTS;
   }
   VNCCMgrAudioOutput records[VNC_CMGR_MAX_AUDIO_OUTPUTS] = {};
   for (uint32_t i = 0; i < count; i++) {
      const uint8_t *entry = msg + 4 + i * entrySize;
      if (entrySize == 128) {
         memcpy(records[i].name, entry, 127);
      } else {
         memcpy(&records[i], entry, sizeof records[i]);
         records[i].name[sizeof records[i].name - 1] = '\0';
         records[i].deviceId[sizeof records[i].deviceId - 1] = '\0';
      }
   }
   os->SetAudioOutputs(records, count);
   encoder->audioApplied = true;
}

void VendorWindowRequest(VNCEncoder *encoder, const uint8_t *msg, uint32_t)
{
   const VNCServerOS *os = VNCConnectionManagerGetServerOS();
   bool allowed = encoder->config.windowTracking != 0;
   bool slot = os->trackWindowForCapture != nullptr;
   bool topology2 = VNCEncodeHasCap(encoder, VNC_CAP_TOPOLOGY_CHANGE2);
   bool option = (encoder->topologyOptions & 1) != 0;
   if (!(allowed && slot && topology2 && option)) {
      Warning("VNCENCODE %d %s: client requested unsuppored window tracking (%d %d %d %d)\n",
              static_cast<int>(encoder->cnx), __func__, allowed, slot, topology2, option);
      VNCEncodeHandleError(encoder, VNC_ERR_UNSUPPORTED_MESSAGE);
      return;
   }
   uint64_t window = VNCEncodeGet64(msg + 4);
   os->trackWindowForCapture(reinterpret_cast<void *>(static_cast<uintptr_t>(window)));
}

/* Handlers by sub-type; null = not a client message (error 191). */
const Handler kVendorHandlers[kMaxVendorSubType + 1] = {
    VNCEncodeRecvVLKKeyEvent,         /* 0 */
    VNCEncodeRecvVLKPointerEvent,     /* 1 */
    VNCEncodeRecvVLKPointerEvent2,    /* 2 */
    VendorClientCaps,                 /* 3 */
    VendorUpdateAck,                  /* 4 */
    VendorResolution,                 /* 5 */
    VNCEncodeRecvVLKKeyEvent2,        /* 6 */
    nullptr,                          /* 7 */
    nullptr,                          /* 8 */
    VNCEncodeCursor_ProcessMsg,       /* 9 */
    VendorMultimon,                   /* 10 */
    VendorCacheInfo,                  /* 11 */
    VendorSessionClose,               /* 12 */
    VNCEncodeRecvVLKTouchEvent,       /* 13 */
    VNCEncodeRecvVLKKeyboardLocales,  /* 14 */
    VendorStreamState,                /* 15 */
    VNCEncodeRecvVLKKeyboardLEDState, /* 16 */
    VendorUnifiedCaps,                /* 17 */
    VendorClientStateAck,             /* 18 */
    nullptr,                          /* 19 */
    VNCEncodeRecvVLKPointerEventList, /* 20 */
    VNCEncodeRecvVLKPenEvent,         /* 21 */
    VendorIgnore,                     /* 22 */
    VendorAudioOutputs,               /* 23 */
    VendorAudioOutputs,               /* 24 */
    VendorWindowRequest,              /* 25 */
};

void OnVendor(void *object, uint8_t *msg, uint32_t len, uint32_t)
{
   VNCEncoder *encoder = Enc(object);
   kVendorHandlers[msg[1]](encoder, msg, len);
   if (!encoder->error) {
      Next(encoder);
   }
}

void OnVendorHeader(void *object, uint8_t *msg, uint32_t, uint32_t)
{
   VNCEncoder *encoder = Enc(object);
   uint32_t sub = msg[1];
   uint32_t len = VNCEncodeGet16(msg + 2);
   if (sub > kMaxVendorSubType || kVendorHandlers[sub] == nullptr) {
      VNCEncodeHandleError(encoder, VNC_ERR_UNSUPPORTED_MESSAGE);
      return;
   }
   if (len < kVendorMinimum[sub]) {
      VNCEncodeHandleError(encoder, VNC_ERR_BAD_MESSAGE_SIZE);
      return;
   }
   ReadMore(encoder, len, OnVendor);
}

void OnMessageType(void *object, uint8_t *bytes, uint32_t, uint32_t)
{
   VNCEncoder *encoder = Enc(object);
   switch (bytes[0]) {
   case VNC_CLIENT_MSG_SET_PIXEL_FORMAT:
      ReadMore(encoder, 20, OnSetPixelFormat);
      break;
   case VNC_CLIENT_MSG_SET_ENCODINGS:
      ReadMore(encoder, 4, OnSetEncodingsHeader);
      break;
   case VNC_CLIENT_MSG_UPDATE_REQUEST:
      ReadMore(encoder, 10, OnUpdateRequest);
      break;
   case VNC_CLIENT_MSG_KEY_EVENT:
      ReadMore(encoder, 8, OnKeyEvent);
      break;
   case VNC_CLIENT_MSG_POINTER_EVENT:
      ReadMore(encoder, 6, OnPointerEvent);
      break;
   case VNC_CLIENT_MSG_CLIENT_CUT_TEXT:
      ReadMore(encoder, 8, OnCutTextHeader);
      break;
   case VNC_CLIENT_MSG_VLK:
      ReadMore(encoder, 4, OnVendorHeader);
      break;
   default:
      VNCEncodeHandleError(encoder, VNC_ERR_UNSUPPORTED_MESSAGE);
      break;
   }
}

/* One vendor server message {127, sub-type, u16 length, body}. */
void SendVendor(VNCEncoder *encoder, uint8_t sub, const uint8_t *body, uint32_t bodyLen)
{
   uint8_t msg[20] = {127, sub};
   VNCEncodePut16(msg + 2, 4 + bodyLen);
   memcpy(msg + 4, body, bodyLen);
   VNCEncodeSendSmall(encoder, msg, 4 + bodyLen);
}

void SendUnified(VNCEncoder *encoder, uint32_t set, uint64_t value)
{
   uint8_t body[12];
   VNCEncodePut32(body, set);
   VNCEncodePut64(body + 4, value);
   SendVendor(encoder, VNC_VLK_SERVER_UNIFIED_CAPS, body, sizeof body);
}

uint64_t DisplayCaps(const VNCEncoder *encoder)
{
   const VNCServerOS *os = VNCConnectionManagerGetServerOS();
   const VNCServerConfig &c = encoder->config;
   uint64_t d = 0x200;
   if (c.cursorReflection != 0) {
      d |= 0x2;
   }
   uint32_t displayFlags = 0;
   os->GetDisplayCaps(&displayFlags);
   if ((displayFlags & 1) != 0) {
      VNCDynamicConfig regionConfig;
      VNCEncodeAsyncRegionDynamicConfig(&encoder->dyn, &regionConfig);
      if (VNCRegionEncoder_IsHDRSupported(0, &regionConfig)) {
         d |= 0x1;
      }
   }
   if (encoder->dyn.cursorCoalescing != 0) {
      d |= 0x4;
   }
   if (encoder->dyn.pointerEventByte != 0) {
      d |= 0x10;
   }
   if (c.audioMixerScale != 0 && os->SupportsAudioMixerScale()) {
      d |= 0x800;
   }
   if (c.pen != 0) {
      d |= 0x20;
   }
   if (c.audioOutputsSupported != 0) {
      d |= 0x140;
   }
   if (encoder->dyn.displayCap80 != 0) {
      d |= 0x80;
   }
   if (encoder->dyn.allowAV1 != 0) {
      d |= 0x400;
   }
   return d;
}

uint32_t ServerCaps(const VNCEncoder *encoder)
{
   const VNCServerConfig &c = encoder->config;
   const VNCServerOS *os = VNCConnectionManagerGetServerOS();
   uint32_t s = 0x1c00003e | 0x2000;
   struct Bit {
      uint8_t set;
      uint32_t bit;
   };
   const Bit bits[] = {
       {static_cast<uint8_t>(c.resolutionRefused == 0), 0x80},
       {static_cast<uint8_t>(c.audioOption != 0 && c.audioFormats != 0), 0x100000},
       {c.capOption3, 0x1},
       {c.keyType1, 0x100},
       {static_cast<uint8_t>(c.keyType1 != 0 && c.capOption12 == 0), 0x800000},
       {c.keyType2, 0x200},
       {c.heartbeats, 0x10000},
       {c.topologyMessages, 0x1000},
       {static_cast<uint8_t>(c.windowTracking != 0 && os->trackWindowForCapture != nullptr),
        0x2000000},
       {c.streamState, 0x400000},
       {c.closeMessage, 0x20000},
       {c.touch, 0x80000},
       {c.capOption14, 0x200000},
       {c.capOption15, 0x1000000},
       {c.capOption62, 0x4000},
       {c.capOption63, 0x8000},
       {c.capOption64, 0x40000},
   };
   for (const Bit &b : bits) {
      if (b.set != 0) {
         s |= b.bit;
      }
   }
   return s;
}

} // namespace

void VNCEncodeReadNextMessage(VNCEncoder *encoder)
{
   if (!encoder->error) {
      VNCReadChannel_ReadNext(encoder->readChannel, 1, OnMessageType);
   }
}

void VNCEncodeReadFirstMessage(VNCEncoder *encoder)
{
   VNCEncodeSchedulerDebug(encoder, "f - first protocol message", VNCEncodeNow());
   VNCEncodeNoteStateChange(encoder, kVNCUpdateFbImage);
   VNCEncodeReadNextMessage(encoder);
}

void VNCEncodeSendCapabilities(VNCEncoder *encoder)
{
   bool unified = VNCEncodeHasCap(encoder, VNC_CAP_VLK_UNIFIED_CAPS);
   if (unified) {
      uint64_t d = DisplayCaps(encoder);
      if (!encoder->displayCapsSent || d != encoder->displayCaps) {
         encoder->displayCaps = d;
         encoder->displayCapsSent = true;
         SendUnified(encoder, 5, d);
      }
      if (encoder->config.windowTracking != 0) {
         SendUnified(encoder, 9, 3);
      }
   }
   uint32_t s = ServerCaps(encoder);
   encoder->serverCaps = s;
   if (unified) {
      SendUnified(encoder, 1, s);
   } else {
      uint8_t body[4];
      VNCEncodePut32(body, s);
      SendVendor(encoder, VNC_VLK_SERVER_SERVER_CAPS, body, sizeof body);
   }
}

void VNCEncodeSendMouseMode(VNCEncoder *encoder)
{
   uint8_t body[4] = {encoder->mouseA, encoder->mouseB};
   VNCEncodePut16(body + 2, encoder->mouseC);
   SendVendor(encoder, VNC_VLK_SERVER_MOUSE_MODE, body, sizeof body);
}

void VNCEncode_UpdateMultiAudio(VNCEncoder *encoder)
{
   if ((encoder->clientCaps64 >> 13 & 1) != 0 && encoder->audioApplied) {
      return;
   }
   encoder->audioApplied = true;
   VNCEncodeEventApplyXMLAudioRequest(encoder->cnx);
}
