// The client decoder's handshake (RFB 3.8 with None or VNC authentication), the handling of the
// server's capability words and what the decoder sends about its own: the encoding list, the
// capability messages, update requests and acknowledgements.

#include "vncDecodeInt.h"

#include "d3des.h"
#include "log.h"
#include "vncDecodeScheduler.h"
#include "vncUtil.h"

#include <algorithm>
#include <cctype>

namespace {

constexpr char kVersion[] = "RFB 003.008\n";
constexpr uint8_t kSecurityNone = 1;
constexpr uint8_t kSecurityVncAuth = 2;

constexpr uint32_t kUnifiedClientCaps = 2;
constexpr uint32_t kUnifiedDecoderCaps = 3;
constexpr uint32_t kUnifiedClientInitialized = 4;
constexpr uint32_t kUnifiedSliceCaps = 7;
constexpr uint32_t kUnifiedWindowCaps = 8;

// The update-cache operations the decoder understands.
constexpr uint32_t kUpdateCacheOps = 0x1c6;

// ---- Handshake ----

void readSecurityResult(VNCDecoder *dec, uint8_t *item, uint32_t /*length*/)
{
   if (VNCDecodeGet32(item) != 0) {
      VNCDecodeWarn(dec, "VNC Client: Authentication denied by server.\n");
      VNCDecodeHandleError(dec, VNC_ERR_INTERNAL);
      return;
   }
   static const uint8_t shared = 1;
   VNCDecodeSendMessage(dec, &shared, 1);
   VNCDecodeReadNextInt(dec, 24, VNCDecodeReadServerHeader);
}

void readChallenge(VNCDecoder *dec, uint8_t *item, uint32_t /*length*/)
{
   if (dec->password == nullptr) {
      VNCDecodeWarn(dec, "VNC Client: Server requires a password, but none was provided.\n");
      VNCDecodeHandleError(dec, VNC_ERR_PASSWORD_REQUIRED);
      return;
   }
   if (strlen(dec->password) > kVNCDecodeMaxPassword) {
      VNCDecodeWarn(dec, "VNC Client: Password exceeds maximum size of %d characters.\n",
                    (int)kVNCDecodeMaxPassword);
      VNCDecodeHandleError(dec, VNC_ERR_PASSWORD_TOO_LONG);
      return;
   }
   uint8_t key[kVNCDecodeMaxPassword + 1] = {};
   memcpy(key, dec->password, strlen(dec->password));
   DesKeySchedule schedule;
   deskey(&schedule, key, DES_DIRECTION_ENCRYPT);
   uint8_t response[16];
   des(&schedule, item, response);
   des(&schedule, item + 8, response + 8);
   explicit_bzero(key, sizeof key);
   explicit_bzero(&schedule, sizeof schedule);
   VNCDecodeSendMessage(dec, response, sizeof response);
   VNCDecodeReadNextInt(dec, 4, readSecurityResult);
}

void readSecurityTypes(VNCDecoder *dec, uint8_t *item, uint32_t length)
{
   const uint8_t *begin = item;
   const uint8_t *end = item + length;
   uint8_t choice;
   if (std::find(begin, end, kSecurityNone) != end) {
      choice = kSecurityNone;
   } else if (std::find(begin, end, kSecurityVncAuth) != end) {
      choice = kSecurityVncAuth;
   } else {
      VNCDecodeWarn(dec, "VNC Client: Server does not support known VNC Authentication\n");
      VNCDecodeHandleError(dec, VNC_ERR_INTERNAL);
      return;
   }
   VNCDecodeSendMessage(dec, &choice, 1);
   if (choice == kSecurityNone) {
      VNCDecodeReadNextInt(dec, 4, readSecurityResult);
   } else {
      VNCDecodeReadNextInt(dec, 16, readChallenge);
   }
}

void readSecurityCount(VNCDecoder *dec, uint8_t *item, uint32_t /*length*/)
{
   if (item[0] == 0) {
      VNCDecodeWarn(dec, "VNC Client: Server responded with no security types available.\n");
      VNCDecodeHandleError(dec, VNC_ERR_INTERNAL);
      return;
   }
   VNCDecodeReadNextInt(dec, item[0], readSecurityTypes);
}

// ---- Capability exchange ----

void sendUnified(VNCDecoder *dec, uint32_t kind, uint64_t value)
{
   VNCDecodeMessage(VNC_VLK_CLIENT_UNIFIED_CAPS, 16).u32(kind).u64(value).send(dec);
}

uint64_t decoderCapsWord(const VNCDecoder *dec)
{
   const VNCDecoderOptions &o = dec->options;
   uint64_t v = 0x100050;
   if (o.hevcHDR444 && o.allowHEVC && (o.decoderCapOption21 || o.hevcAny)) {
      v |= 0x400;
   }
   if (o.decoderCap4000) {
      v |= 0x4000;
   }
   if (o.decoderCap1 && o.allowH264) {
      v |= 0x1;
   }
   if (VNCDecodeFlarnOffered(dec)) {
      if (o.flarnMaxProtocolVersion == 2) {
         v |= 0x20;
      } else if (o.flarnMaxProtocolVersion > 2) {
         v |= 0x8020;
      }
   }
   if (dec->caps.audioBufferCap) {
      v |= 0x4;
   }
   if (o.allowHDR && o.allowHEVC) {
      v |= 0x80;
   }
   if (o.lowLatencyCursorMs != 0) {
      v |= 0x100;
   }
   if (o.mouseCoalescingMs != 0) {
      v |= 0x200;
   }
   if (o.allowCursorWarp) {
      v |= 0x840;
   }
   if (o.decoderCap42000) {
      v |= 0x42000 | 0x10000;
   }
   if (o.allowAudioVolumeForward) {
      v |= 0x800000;
   }
   if (o.allowExplicitColorParams) {
      v |= 0x20000;
   }
   if (o.decoderCap80000) {
      v |= 0x80000;
   }
   if (o.decoderCap200000) {
      v |= 0x200000;
   }
   if (o.allowAV1 && o.av1DecoderCap) {
      v |= 0x400000;
   }
   return v;
}

uint64_t clientCapsWord(const VNCDecoder *dec)
{
   const VNCDecoderOptions &o = dec->options;
   const uint32_t server = dec->caps.serverWord;
   uint64_t v = 0x1 | 0x80000 | 0x4000000;
   if (o.clientCapOption24) {
      v |= 0x10 | 0x40000;
   }
   if (!o.noClientCap2000) {
      v |= 0x2000;
   }
   if ((server & 0x10000) != 0 && o.clientCap100) {
      v |= 0x100;
   }
   if (dec->caps.sessionClose) {
      v |= 0x8000;
   }
   if ((server & 0x800000) != 0 && !o.noClientCap400000) {
      v |= 0x400000;
   }
   if ((server & 0x40000) != 0 && o.clipboardElsewhere) {
      v |= 0x10000;
   }
   if (o.clientCap20000) {
      v |= 0x20000;
   }
   if (o.allowH264 && o.allowH264YUV444) {
      v |= 0x200000;
   }
   if (o.clientCap800000) {
      v |= 0x800000;
   }
   if (o.allowHEVC && (o.hevcOption19 || o.hevcAny)) {
      v |= 0x1000000;
   }
   if (o.allowHEVC && o.allowHEVC444 && (o.hevcOption20 || o.hevcAny)) {
      v |= 0x10000000;
   }
   if (o.allowClientStateAck) {
      v |= 0x8000000;
   }
   return v;
}

void sendClientCaps(VNCDecoder *dec)
{
   const uint64_t word = clientCapsWord(dec);
   if (dec->caps.clientCapsSent && word == dec->caps.lastClientCaps) {
      return;
   }
   dec->caps.clientCapsSent = true;
   dec->caps.lastClientCaps = word;
   if (dec->caps.unified) {
      sendUnified(dec, kUnifiedClientCaps, word);
   } else {
      VNCDecodeMessage(VNC_VLK_CLIENT_CLIENT_CAPS, 8).u32((uint32_t)word).send(dec);
   }
   VNCDecodeLog(dec, VLK_LOG_INFO, "VNC DECODER: Sent following client caps: %s%s%s",
                (word & 0x200000) != 0 ? "H.264-4:4:4 " : "",
                (word & 0x1000000) != 0 ? "HEVC " : "",
                (word & 0x10000000) != 0 ? "HEVC-4:4:4 " : "");
}

void sendWindowCaps(VNCDecoder *dec)
{
   const uint64_t value = dec->cb.screensChanged != nullptr && dec->cb.windowUpdated != nullptr;
   if (value != dec->caps.lastWindowCaps) {
      dec->caps.lastWindowCaps = value;
      sendUnified(dec, kUnifiedWindowCaps, value);
   }
}

void sendSliceCaps(VNCDecoder *dec)
{
   const uint64_t value = VNCDecodeFlarnSliceCaps(dec);
   if (!dec->caps.sliceCapsSent || value != dec->caps.lastSliceCaps) {
      dec->caps.sliceCapsSent = true;
      dec->caps.lastSliceCaps = value;
      sendUnified(dec, kUnifiedSliceCaps, value);
   }
}

void sendUpdateCacheInfo(VNCDecoder *dec)
{
   dec->caps.updateCacheInfoSent = true;
   VNCDecodeMessage(VNC_VLK_CLIENT_UPDATE_CACHE_INFO, 14)
       .u32(kUpdateCacheOps)
       .u16(dec->options.updateCacheMaxSlots)
       .u32(dec->options.updateCacheKiB)
       .send(dec);
}

// Steps 1 and 2 of the capability exchange: the capability messages and the cache information.
void sendCapabilityMessages(VNCDecoder *dec)
{
   if ((dec->caps.serverWord & 0x8) != 0) {
      if (dec->caps.unified) {
         VNCDecodeSendDecoderCaps(dec);
         if (VNCDecodeFlarnOffered(dec) && dec->options.flarnMaxProtocolVersion > 2) {
            sendSliceCaps(dec);
         }
         sendWindowCaps(dec);
      }
      if ((dec->caps.serverWord & 0x8) != 0) {
         sendClientCaps(dec);
      }
   }
   if ((dec->caps.serverWord & 0x2000) != 0 && !dec->caps.updateCacheInfoSent) {
      sendUpdateCacheInfo(dec);
   }
}

bool videoOffered(const VNCDecoder *dec)
{
   const VNCDecoderOptions &o = dec->options;
   return (o.allowH264 || o.allowHEVC || o.allowAV1) && !dec->h264Disabled;
}

bool offerH264(const VNCDecoder *dec)
{
   return videoOffered(dec);
}

bool offerYuv444(const VNCDecoder *dec)
{
   const VNCDecoderOptions &o = dec->options;
   return ((o.allowH264 && o.allowH264YUV444) || (o.allowHEVC && o.allowHEVC444) ||
           (o.allowAV1 && o.allowAV1YUV444)) &&
          !dec->h264Disabled;
}

bool offerServerPush(const VNCDecoder *dec)
{
   return !dec->options.disableServerPush;
}

bool offerMultimon(const VNCDecoder *dec)
{
   return videoOffered(dec) && !dec->options.noH264Multimon;
}

struct EncodingOffer {
   int32_t encoding;
   bool (*condition)(const VNCDecoder *dec); // null: always
};

constexpr EncodingOffer kEncodingList[] = {
    {VNC_ENCODING_ROP_FILL_RECT, nullptr},
    {VNC_ENCODING_DEFINE_CURSOR, nullptr},
    {VNC_ENCODING_CURSOR, nullptr},
    {VNC_ENCODING_PNG_CURSOR, nullptr},
    {VNC_ENCODING_CURSOR_STATE, nullptr},
    {VNC_ENCODING_CURSOR_POSITION, nullptr},
    {VNC_ENCODING_TYPEMATIC_INFO, nullptr},
    {VNC_ENCODING_LED_STATE, nullptr},
    {VNC_ENCODING_MODE_CHANGE, nullptr},
    {VNC_ENCODING_SERVER_PUSH2, offerServerPush},
    {VNC_ENCODING_TOPOLOGY_CHANGE, nullptr},
    {VNC_ENCODING_TOPOLOGY_CHANGE2, nullptr},
    {VNC_ENCODING_H264_RECT, offerH264},
    {VNC_ENCODING_H264_YUV444_RECT, offerYuv444},
    {VNC_ENCODING_TIGHT_PNG_RECT, nullptr},
    {VNC_ENCODING_TIGHT_QUALITY_6, nullptr},
    {VNC_ENCODING_FLARN_CODEC_RECT, nullptr},
    {VNC_ENCODING_DESKTOP_SIZE, nullptr},
    {VNC_ENCODING_JPEG_RECT, nullptr},
    {VNC_ENCODING_COPY_RECT, nullptr},
    {VNC_ENCODING_UPDATE_CACHE, nullptr},
    {VNC_ENCODING_RAW_RECT, nullptr},
    {VNC_ENCODING_VLK_SERVER_CAPS, nullptr},
    {VNC_ENCODING_VLK_UNIFIED_CAPS, nullptr},
    {VNC_ENCODING_CLIENT_INITIALIZED_CAP, nullptr},
    {VNC_ENCODING_VLK_FRAME_STAMP, nullptr},
    {VNC_ENCODING_TIGHT_DIFF_COMP_RECT, nullptr},
    {VNC_ENCODING_TIGHT_DEFLATE_RECT, nullptr},
    {VNC_ENCODING_ACTIVE_REGION, nullptr},
    {VNC_ENCODING_H264_MULTIMON, offerMultimon},
};

void sendEncodingList(VNCDecoder *dec)
{
   int32_t chosen[VLK_ARRAYSIZE(kEncodingList)];
   uint32_t count = 0;
   dec->caps.multimonH264Offered = false;
   for (const EncodingOffer &offer : kEncodingList) {
      if (dec->options.disabledEncodings[VNCUtil_EncodingToCapBit(offer.encoding)]) {
         continue;
      }
      if (offer.condition != nullptr && !offer.condition(dec)) {
         continue;
      }
      if (offer.encoding == VNC_ENCODING_H264_MULTIMON) {
         dec->caps.multimonH264Offered = true;
      }
      chosen[count++] = offer.encoding;
   }
   VNCDecodeMessage message(4 + 4 * count);
   message.u8(VNC_CLIENT_MSG_SET_ENCODINGS).u8(0).u16(count);
   for (uint32_t i = 0; i < count; i++) {
      message.u32((uint32_t)chosen[i]);
   }
   message.send(dec);
}

// Derived states of the server capability word: a state is set once the word has its bit (and
// the option, when one is named, is set); states are never cleared.
struct ServerCapRule {
   uint32_t bit;
   bool VNCDecoderOptions::*option;
   bool VNCDecodeCaps::*state;
   bool pointerKnown;
};

const ServerCapRule kServerCapRules[] = {
    {0x1, &VNCDecoderOptions::allowVLKPointer, &VNCDecodeCaps::vlkPointer, true},
    {0x2, &VNCDecoderOptions::allowVLKKeys, &VNCDecodeCaps::vlkKeys, false},
    {0x4, &VNCDecoderOptions::allowVLKPointer2, &VNCDecodeCaps::vlkPointer2, true},
    {0x8, nullptr, &VNCDecodeCaps::exchange, false},
    {0x10, nullptr, &VNCDecodeCaps::serverCursorMode, false},
    {0x20, &VNCDecoderOptions::allowVLKAck, &VNCDecodeCaps::vlkAck, false},
    {0x80, nullptr, &VNCDecodeCaps::resolution, false},
    {0x100, &VNCDecoderOptions::allowUnicodeKeys, &VNCDecodeCaps::unicodeKeys, false},
    {0x1000, nullptr, &VNCDecodeCaps::multimon, false},
    {0x2000, nullptr, &VNCDecodeCaps::updateCacheInfo, false},
    {0x20000, &VNCDecoderOptions::allowSessionCloseNotification, &VNCDecodeCaps::sessionClose,
     false},
    {0x40000, &VNCDecoderOptions::clipboardElsewhere, &VNCDecodeCaps::clipboardElsewhere, false},
    {0x80000, nullptr, &VNCDecodeCaps::touch, false},
    {0x100000, nullptr, &VNCDecodeCaps::scheduleAudio, false},
    {0x200000, nullptr, &VNCDecodeCaps::keyboardLocales, false},
    {0x400000, nullptr, &VNCDecodeCaps::streamStateAllowed, false},
    {0x1000000, &VNCDecoderOptions::allowKeyboardLED, &VNCDecodeCaps::keyboardLED, false},
    {0x2000000, nullptr, &VNCDecodeCaps::windowRequests, false},
    {0x8000000, &VNCDecoderOptions::allowClientStateAck, &VNCDecodeCaps::clientStateAck, false},
    {0x10000000, nullptr, &VNCDecodeCaps::waitForEncoderCaps, false},
};

uint16_t hundredMicros(double seconds)
{
   const double units = seconds * 10000.0;
   return units < 0 ? 0 : (units > 65535 ? 65535 : (uint16_t)units);
}

} // namespace

// ---- Handshake ----

void VNCDecodeReadRFBVersion(VNCDecoder *dec, uint8_t *item, uint32_t /*length*/)
{
   if (memcmp(item, kVersion, 12) != 0) {
      char shown[13];
      for (int i = 0; i < 12; i++) {
         shown[i] = isprint(item[i]) ? (char)item[i] : '.';
      }
      shown[12] = '\0';
      VNCDecodeWarn(dec, "VNC Client: Unknown RFB Protocol version <%12s>\n", shown);
      VNCDecodeHandleError(dec, VNC_ERR_INTERNAL);
      return;
   }
   VNCDecodeSendMessage(dec, reinterpret_cast<const uint8_t *>(kVersion), 12);
   VNCDecodeReadNextInt(dec, 1, readSecurityCount);
}

// ---- Capabilities ----

void VNCDecodeSendKeyboardLocales(VNCDecoder *dec)
{
   const VNCKeyboardLocaleList &list = dec->caps.locales;
   VNCDecodeMessage message(VNC_VLK_CLIENT_KEYBOARD_LOCALES, 4 + 4 * list.count);
   for (uint32_t i = 0; i < list.count; i++) {
      message.u16(list.locales[i].a).u16(list.locales[i].b);
   }
   message.send(dec);
   dec->caps.localesPending = false;
}

void VNCDecodeSendDecoderCaps(VNCDecoder *dec)
{
   const uint64_t word = decoderCapsWord(dec);
   if (!dec->caps.decoderCapsSent || word != dec->caps.lastDecoderCaps) {
      dec->caps.decoderCapsSent = true;
      dec->caps.lastDecoderCaps = word;
      sendUnified(dec, kUnifiedDecoderCaps, word);
   }
   VNCDecodeLog(dec, VLK_LOG_INFO, "VNC DECODER: Sent following decoder caps: %s%s%s",
                (word & 0x80) != 0 ? "HEVC-HDR " : "", (word & 0x400) != 0 ? "HEVC-4:4:4-HDR " : "",
                (word & 0x400000) != 0 ? "AV1 " : "");
}

void VNCDecodeSendEncodingsAndCaps(VNCDecoder *dec)
{
   sendCapabilityMessages(dec);
   sendEncodingList(dec);
}

void VNCDecodeHandleVLKServerCaps(VNCDecoder *dec, uint32_t word)
{
   VNCDecodeCaps &caps = dec->caps;
   if (word == caps.serverWord) {
      return;
   }
   caps.serverWord = word;
   for (const ServerCapRule &rule : kServerCapRules) {
      if ((word & rule.bit) != 0 && (rule.option == nullptr || dec->options.*rule.option)) {
         caps.*rule.state = true;
         if (rule.pointerKnown) {
            caps.pointerKnown = true;
         }
      }
   }
   if (dec->cb.touchSupport != nullptr) {
      dec->cb.touchSupport(dec->userData, caps.touch);
   }
   if (dec->scheduler == nullptr) {
      if (dec->options.disableScheduling) {
         VNCDecodeLog(dec, VLK_LOG_WARNING, "%s: A/V scheduling disabled by config option",
                      "VNCDecodeHandleVLKServerCaps");
      } else {
         dec->scheduler = VNCDecodeScheduler_Create(dec, caps.scheduleAudio);
         if (dec->scheduler != nullptr) {
            VNCDecodeLog(dec, VLK_LOG_INFO, "%s: allocated decode scheduler",
                         "VNCDecodeHandleVLKServerCaps");
         } else {
            VNCDecodeLog(dec, VLK_LOG_WARNING, "%s: could not create decode scheduler",
                         "VNCDecodeHandleVLKServerCaps");
         }
      }
   }
   if (caps.keyboardLocales && caps.localesPending) {
      VNCDecodeSendKeyboardLocales(dec);
   }
   sendCapabilityMessages(dec);
   if (dec->cb.keyboardLEDSupport != nullptr) {
      dec->cb.keyboardLEDSupport(dec->userData, caps.keyboardLED);
   }
   VNCDecodeSendStoredResolutionRequest(dec);
   if (caps.unified && !caps.clientInitSent) {
      caps.clientInitSent = true;
      sendUnified(dec, kUnifiedClientInitialized, 0);
   }
   if (dec->cb.serverCapsDone != nullptr) {
      dec->cb.serverCapsDone(dec);
   }
}

void VNCDecodeHandleOrbServerEncoderCaps(VNCDecoder *dec, uint32_t word)
{
   const VNCDecoderOptions &o = dec->options;
   VNCDecodeCaps &caps = dec->caps;
   caps.hdr = (word & 0x1) != 0 && o.allowHDR && o.allowHEVC;
   if ((word & 0x2) != 0 && o.lowLatencyCursorMs != 0) {
      VNCDecodeLog(dec, VLK_LOG_INFO, "Low latency channel is used for cursor updates.");
   }
   caps.cursorCoalescing = (word & 0x4) != 0 && o.mouseCoalescingMs != 0;
   if (caps.cursorCoalescing) {
      VNCDecodeLog(dec, VLK_LOG_INFO, "Mouse coalescing is used with max latency: %ums.",
                   o.mouseCoalescingMs);
   }
   if ((word & 0x10) != 0 && o.allowCursorWarp) {
      VNCDecodeLog(dec, VLK_LOG_INFO, "Cursor warping is used.");
   }
   caps.pen = (word & 0x20) != 0 && o.allowPen;
   if ((word & 0x20) != 0 && dec->cb.penSupport != nullptr) {
      dec->cb.penSupport(dec->userData, true);
   }
   caps.dynamicAudio = (word & 0x40) != 0 && o.allowDynamicAudio;
   caps.dynamicAudioIds = caps.dynamicAudio && (word & 0x100) != 0;
   if (caps.dynamicAudio) {
      VNCDecodeLog(dec, VLK_LOG_INFO, "%s",
                   caps.dynamicAudioIds ? "Dynamic multi audio with unique id is enabled."
                                        : "Dynamic multi audio is enabled.");
      if (dec->cb.dynamicAudioSupport != nullptr) {
         dec->cb.dynamicAudioSupport(dec->userData, true);
      }
   }
   caps.colorParams = (word & 0x80) != 0;
   if (caps.colorParams) {
      VNCDecodeLog(dec, VLK_LOG_INFO, "Server/Client color conversion parameters synchronized.");
   }
   caps.activeRegion = (word & 0x200) != 0;
   if (caps.activeRegion) {
      VNCDecodeLog(dec, VLK_LOG_INFO, "Server has ACTIVE_REGION cap.");
   }
   caps.volumeForward = (word & 0x800) != 0 && o.allowAudioVolumeForward;
   if (caps.volumeForward) {
      VNCDecodeLog(dec, VLK_LOG_INFO, "Audio Volume Level Forward is enabled.");
   }
   caps.encoderCapsReceived = true;
   VNCDecodeSendStoredResolutionRequest(dec);
}

void VNCDecodeHandleOrbServerWindowRequestCaps(VNCDecoder *dec, uint64_t word)
{
   if (dec->cb.windowRequestCaps != nullptr) {
      dec->cb.windowRequestCaps(dec, word);
   }
}

// ---- Updates ----

void VNCDecodeSendUpdateRequest(VNCDecoder *dec, bool incremental)
{
   VNCDecodeMessage(10)
       .u8(VNC_CLIENT_MSG_UPDATE_REQUEST)
       .u8(incremental ? 1 : 0)
       .u16(0)
       .u16(0)
       .u16(dec->fbWidth)
       .u16(dec->fbHeight)
       .send(dec);
}

void VNCDecodeSendFirstUpdateRequest(VNCDecoder *dec)
{
   dec->firstUpdateRequested = true;
   VNCDecodeSendEncodingsAndCaps(dec);
   VNCDecodeSendUpdateRequest(dec, false);
}

void VNCDecodeSendAck(VNCDecoder *dec, uint8_t updateId, double decodeSeconds, double renderSeconds)
{
   if (dec->caps.clientStateAck) {
      // The server reads the decoding time at 6 and the owner's rendering time at 8.
      VNCDecodeMessage(VNC_VLK_CLIENT_CLIENT_STATE_ACK, 10)
          .u8(updateId)
          .u8(0)
          .u16(hundredMicros(decodeSeconds))
          .u16(hundredMicros(renderSeconds))
          .send(dec);
   } else if (dec->caps.vlkAck) {
      VNCDecodeMessage(VNC_VLK_CLIENT_UPDATE_ACK, 8)
          .u16(0)
          .u16(hundredMicros(decodeSeconds + renderSeconds))
          .send(dec);
   } else {
      VNCDecodeSendUpdateRequest(dec, true);
   }
}
