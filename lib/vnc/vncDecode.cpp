// The client decoder's core: life cycle, the read loop over the main channel, the dispatch of
// server messages and vendor messages, and error reporting.

#include "vncDecodeInt.h"

#include "hostinfo.h"
#include "log.h"
#include "panic.h"
#include "util.h"
#include "vlkAssert.h"
#include "vncDecodeScheduler.h"
#include "vncUtil.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Drives the decoder as a chain of steps: a step asks the read channel for bytes and names its
// successor, and mainContinue runs that one when the bytes are there. A message starts with its
// type byte, goes to a parser and ends by asking for the next message. The first error is latched
// in status and stops the chain. Vendor messages that belong to queued frames are appended to the
// scheduler's last frame so that they keep their place in the order. Outgoing messages are built
// in a VNCDecodeMessage and handed to the write callback.
std::atomic<uint32_t> nextDecoderId{0};

constexpr uint32_t kMaxCutText = 0xffff9;
constexpr uint32_t kServerHeader = 24;
constexpr uint32_t kMaxCacheSlots = 512;

void wipePassword(VNCDecoder *dec)
{
   if (dec->password != nullptr) {
      const int savedErrno = errno;
      // A plain memset before free could be dropped as a dead store; explicit_bzero is not.
      explicit_bzero(dec->password, strlen(dec->password));
      errno = savedErrno;
      free(dec->password);
      dec->password = nullptr;
   }
}

// The channel's continuation: runs the decoder's pending step.
void mainContinue(void *object, uint8_t *bytes, uint32_t n, uint32_t /*nAgain*/)
{
   auto *dec = static_cast<VNCDecoder *>(object);
   VNCDecodeStep step = dec->continuation;
   // Cleared before the step runs, because the step stores its own successor here. A step that
   // stores none leaves the decoder paused, and VNCDecode_CompleteFrame recognises the pause by
   // this null.
   dec->continuation = nullptr;
   if (step != nullptr && dec->status == VNC_SUCCESS) {
      step(dec, bytes, n);
   }
}

// The channel's read function: forwards only while a step waits for bytes, so that a failed or
// paused decoder asks the owner for nothing.
void mainRead(void *clientData, uint8_t *destination, uint32_t minimum, uint32_t room)
{
   auto *dec = static_cast<VNCDecoder *>(clientData);
   if (dec->status == VNC_SUCCESS && dec->continuation != nullptr) {
      dec->cb.read(dec->userData, destination, minimum, room);
   }
}

void readFirstBytes(VNCDecoder *dec, uint8_t *item, uint32_t length)
{
   // Compares 11 of the 12 bytes that VNCDecode_Start asked for, leaving out the one after the
   // version number.
   if (memcmp(item, "RFB 003.008", 11) == 0) {
      VNCDecodeReadRFBVersion(dec, item, length);
      return;
   }
   // A server that skips the handshake starts with its initialisation message.
   VNCDecodeReadMoreInt(dec, VNCDecodeReadServerHeader, kServerHeader);
}

// ---- Server messages ----

void readColorMap(VNCDecoder *dec, uint8_t *item, uint32_t length)
{
   // Runs first with the 6-byte header and again with the whole message. An entry takes 6 bytes,
   // so 256 entries make 1542, and the largest 16-bit count still fits in 32 bits.
   const uint32_t total = 6 + 6 * (uint32_t)VNCDecodeGet16(item + 4);
   if (length < total) {
      VNCDecodeReadMoreInt(dec, readColorMap, total);
      return;
   }
   // Colour maps are not supported: the message is read in full and then ends the session with an
   // error.
   VNCDecodeHandleError(dec, VNC_ERR_INVALID_COLORMAP);
}

void readCutText(VNCDecoder *dec, uint8_t *item, uint32_t length)
{
   const uint32_t textLength = VNCDecodeGet32(item + 4);
   // Tested before 8 is added below, so that sum can't wrap. A length equal to the limit is
   // refused as well.
   if (textLength >= kMaxCutText) {
      VNCDecodeHandleError(dec, VNC_ERR_TOO_MUCH_CUT_TEXT);
      return;
   }
   if (length < textLength + 8) {
      VNCDecodeReadMoreInt(dec, readCutText, textLength + 8);
      return;
   }
   if (dec->cb.serverCutText != nullptr) {
      // The text is a pointer into the item with an explicit length, passed on without the 8-byte
      // header.
      dec->cb.serverCutText(dec->userData, item + 8, textLength);
   }
   VNCDecodeReadNextMessage(dec);
}

void readVLKMessage(VNCDecoder *dec, uint8_t *item, uint32_t length);

// Messages other than updates, bells, cut text and vendor messages play the queued frames first.
void flushBefore(VNCDecoder *dec, uint8_t type)
{
   if (dec->scheduler != nullptr) {
      VNCDecodeLog(dec, VLK_LOG_INFO, "%s: flushing scheduler on msg %d", "VNCDecodeReadMessage",
                   type);
      VNCDecodeScheduler_Flush(dec->scheduler);
   }
}

// The type byte stays at the head of the item, so the lengths requested here include it. They
// cover only the fixed header, and the next step works out the rest.
void readMessage(VNCDecoder *dec, uint8_t *item, uint32_t /*length*/)
{
   const uint8_t type = item[0];
   switch (type) {
   case VNC_SERVER_MSG_FRAMEBUFFER_UPDATE:
      VNCDecodeReadMoreInt(dec, VNCDecodeScanAheadFrameBufferUpdate, 4);
      return;
   case VNC_SERVER_MSG_SET_COLOR_MAP_ENTRIES:
      flushBefore(dec, type);
      VNCDecodeReadMoreInt(dec, readColorMap, 6);
      return;
   case VNC_SERVER_MSG_RING_BELL:
      // A bell consists of its type byte alone, so there is nothing more to read, and it is not
      // reported.
      VNCDecodeReadNextMessage(dec);
      return;
   case VNC_SERVER_MSG_SERVER_CUT_TEXT:
      VNCDecodeReadMoreInt(dec, readCutText, 8);
      return;
   case VNC_SERVER_MSG_VLK:
      VNCDecodeReadMoreInt(dec, readVLKMessage, 4);
      return;
   default:
      flushBefore(dec, type);
      VNCDecodeLog(dec, VLK_LOG_INFO, "VNCDecode invalid message ID %d", type);
      VNCDecodeHandleError(dec, VNC_ERR_UNSUPPORTED_MESSAGE);
      return;
   }
}

// ---- Vendor messages ----

void readServerCaps(VNCDecoder *dec, const uint8_t *item, uint32_t /*length*/)
{
   VNCDecodeHandleVLKServerCaps(dec, VNCDecodeGet32(item + 4));
}

void readMouseMode(VNCDecoder *dec, const uint8_t *item, uint32_t /*length*/)
{
   if (dec->cb.mouseMode != nullptr) {
      // Values other than 1 and 2 reach the callback as 0, so it never sees an unknown mode
      // number.
      const uint8_t a = item[4] == 1 || item[4] == 2 ? item[4] : 0;
      const uint8_t b = item[5] == 1 || item[5] == 2 ? item[5] : 0;
      dec->cb.mouseMode(dec->userData, VNCDecodeGet16(item + 6), a, b);
   }
}

void readHeartbeat(VNCDecoder *dec, const uint8_t *item, uint32_t /*length*/)
{
   if (dec->cb.heartbeat != nullptr) {
      dec->cb.heartbeat(dec->userData, VNCDecodeGet16(item + 4));
   }
}

void readCursorCache(VNCDecoder *dec, const uint8_t *item, uint32_t /*length*/)
{
   VNCDecodeCursor_HandleVLKCursorCache(dec, item);
}

void readSessionClose(VNCDecoder *dec, const uint8_t *item, uint32_t /*length*/)
{
   // Reported only if the sessionClose capability is set; otherwise the message is consumed
   // silently.
   if (dec->caps.sessionClose && dec->cb.sessionCloseNotification != nullptr) {
      dec->cb.sessionCloseNotification(dec->userData, VNCDecodeGet32(item + 4));
   }
}

void readUnifiedCaps(VNCDecoder *dec, const uint8_t *item, uint32_t /*length*/)
{
   // Set for any capability number, including those the switch ignores. Numbers 1 and 5 use the
   // low 32 bits of the value, 9 uses the full 64.
   dec->caps.unified = true;
   const uint64_t value = VNCDecodeGet64(item + 8);
   switch (VNCDecodeGet32(item + 4)) {
   case 1:
      VNCDecodeHandleVLKServerCaps(dec, (uint32_t)value);
      break;
   case 5:
      VNCDecodeHandleOrbServerEncoderCaps(dec, (uint32_t)value);
      break;
   case 9:
      VNCDecodeHandleOrbServerWindowRequestCaps(dec, value);
      break;
   default:
      break;
   }
}

void readCursorPosition(VNCDecoder *dec, const uint8_t *item, uint32_t /*length*/)
{
   VNCDecodeCursor_SetPosition(dec, VNCDecodeGet16(item + 4), VNCDecodeGet16(item + 6));
}

void readWarpedPosition(VNCDecoder *dec, const uint8_t *item, uint32_t /*length*/)
{
   VNCDecodeCursor_SetWarpedPosition(dec, VNCDecodeGet16(item + 4), VNCDecodeGet16(item + 6));
}

void readDataMessage(VNCDecoder *dec, const uint8_t *item, uint32_t length)
{
   if (dec->cb.dataMessage != nullptr) {
      // The table's minimum length of 8 for this sub-type keeps length - 8 from wrapping; a
      // message of exactly 8 bytes delivers an empty payload.
      dec->cb.dataMessage(dec->userData, VNCDecodeGet32(item + 4), item + 8, length - 8);
   }
}

void readWindowStatus(VNCDecoder *dec, const uint8_t *item, uint32_t length)
{
   // The window is at 4 and the kind at 12, which the minimum of 14 covers. Kind 5 adds two 32-bit
   // values and needs 22 bytes, kind 7 adds one and needs 18. Kind 0 and kinds above 7 are ignored
   // without an error.
   const uint64_t window = VNCDecodeGet64(item + 4);
   const uint16_t kind = VNCDecodeGet16(item + 12);
   // Kinds 5 and 7 carry values past the minimum length.
   if ((kind == 5 && length < 22) || (kind == 7 && length < 18)) {
      VNCDecodeHandleError(dec, VNC_ERR_BAD_MESSAGE_SIZE);
      return;
   }
   if (kind == 5) {
      if (dec->cb.windowGeometry != nullptr) {
         dec->cb.windowGeometry(dec->userData, window, VNCDecodeGet32(item + 14),
                                VNCDecodeGet32(item + 18));
      }
   } else if (kind >= 1 && kind <= 6) {
      if (dec->cb.windowStatus != nullptr) {
         dec->cb.windowStatus(dec->userData, window, kind, 0);
      }
   } else if (kind == 7) {
      if (dec->cb.windowStatus != nullptr) {
         dec->cb.windowStatus(dec->userData, window, 7, VNCDecodeGet32(item + 14));
      }
   }
}

// A handler that reads the whole message (item = its total length) and returns.
using VLKHandler = void (*)(VNCDecoder *dec, const uint8_t *item, uint32_t length);

// Describes how one vendor sub-type is read. An entry with a non-zero minLength has either a
// handler or a step, not both.
struct VLKKind {
   uint16_t minLength; // 0: the sub-type is not a server message
   VLKHandler handler; // null: a step that reads further itself (audio)
   VNCDecodeStep step;
   bool frameJoining; // belongs to the queued frames when there is a scheduler
   // Consulted only for frame-joining messages: the scheduler is drained before the message is
   // appended.
   bool drains;
};

// The sub-type is the index, so the order of the rows matters. The minimum lengths are what lets
// the handlers read fixed offsets without checks of their own: the mouse mode reads up to byte 7
// and requires 8.
constexpr VLKKind kVLKKinds[] = {
    /* 0 */ {8, readServerCaps, nullptr, true, true},
    /* 1 */ {8, readMouseMode, nullptr, false, false},
    /* 2 */ {0, nullptr, nullptr, false, false},
    /* 3 */ {36, nullptr, VNCDecodeReadAudioHeader, false, false},
    /* 4 */ {6, readHeartbeat, nullptr, false, false},
    /* 5 */ {13, readCursorCache, nullptr, true, false},
    /* 6 */ {0, nullptr, nullptr, false, false},
    /* 7 */ {8, readSessionClose, nullptr, true, true},
    /* 8 */ {20, nullptr, VNCDecodeReadAudioMixerInfo, false, false},
    /* 9 */ {4, nullptr, VNCDecodeReadIncrementalAudioData, false, false},
    /* 10 */ {16, readUnifiedCaps, nullptr, true, true},
    /* 11 */ {8, readCursorPosition, nullptr, false, false},
    /* 12 */ {8, readWarpedPosition, nullptr, false, false},
    /* 13 */ {8, readDataMessage, nullptr, false, false},
    /* 14 */ {36, nullptr, VNCDecodeReadAudioHeaderMulti, false, false},
    /* 15 */ {5, nullptr, VNCDecodeReadIncrementalAudioDataMulti, false, false},
    /* 16 */ {24, nullptr, VNCDecodeReadAudioMixerInfoMulti, false, false},
    /* 17 */ {14, readWindowStatus, nullptr, true, true},
};

void readVLKBody(VNCDecoder *dec, uint8_t *item, uint32_t length)
{
   // The sub-type was checked against the table in readVLKMessage, and the item still starts with
   // the same bytes.
   const VLKKind &kind = kVLKKinds[item[1]];
   // A step goes on reading by itself, so asking for the next message here would replace the
   // continuation it has set.
   if (kind.step != nullptr) {
      kind.step(dec, item, length);
      return;
   }
   kind.handler(dec, item, length);
   // Does nothing if the handler reported an error, which spares the handlers a return value.
   VNCDecodeReadNextMessage(dec);
}

// Reads the whole vendor message into the last queued frame.
void readVLKJoined(VNCDecoder *dec, uint8_t *item, uint32_t length)
{
   if (VNCDecodeScheduler_AppendToLastFrame(dec->scheduler, item, length)) {
      VNCDecodeReadNextMessage(dec);
      return;
   }
   // No room after all: play the frames, then take the message again as a new one.
   VNCDecodeScheduler_Flush(dec->scheduler);
   // Gives back the bytes of the whole message so that it is parsed again from its type byte, now
   // behind the frames just flushed.
   VNCReadChannel_Rewind(dec->readChannel, length);
   VNCDecodeReadNextMessage(dec);
}

// Whether a frame-joining message goes into the last queued frame (true) or is handled now.
bool joinsFrame(VNCDecoder *dec, uint8_t subType, uint16_t total, bool drains)
{
   VNCDecodeScheduler *s = dec->scheduler;
   // Without a scheduler there is no frame to join, and while inDeferredPlay is set the message is
   // handled at once instead of being queued.
   if (s == nullptr || dec->inDeferredPlay) {
      return false;
   }
   if (VNCDecodeScheduler_CanAppendToLastFrame(s, total)) {
      if (drains) {
         VNCDecodeLog(dec, VLK_LOG_INFO, "%s: drain scheduler for msg %d",
                      "VNCDecodeReadVLKSrvMessageHeader", subType);
         VNCDecodeScheduler_Drain(s);
      }
      return true;
   }
   // The message can't be appended, so the frames still queued have to be played first; handling
   // it straight away would let it overtake them.
   if (!VNCDecodeScheduler_IsFlushed(s)) {
      VNCDecodeLog(dec, VLK_LOG_INFO, "%s: flushing scheduler on full append buf, msg %d",
                   "VNCDecodeReadVLKSrvMessageHeader", subType);
      VNCDecodeScheduler_Flush(s);
   }
   return false;
}

void readVLKMessage(VNCDecoder *dec, uint8_t *item, uint32_t /*length*/)
{
   const uint8_t subType = item[1];
   const uint16_t total = VNCDecodeGet16(item + 2);
   // The bounds test must come first, as the second operand indexes the table. A zero minimum
   // marks numbers that are not server messages.
   if (subType >= VLK_ARRAYSIZE(kVLKKinds) || kVLKKinds[subType].minLength == 0) {
      VNCDecodeHandleError(dec, VNC_ERR_UNSUPPORTED_SERVER_MESSAGE);
      return;
   }
   const VLKKind &kind = kVLKKinds[subType];
   // The total includes the 4 header bytes. Refusing short messages here is what the handlers rely
   // on.
   if (total < kind.minLength) {
      VNCDecodeHandleError(dec, VNC_ERR_BAD_MESSAGE_SIZE);
      return;
   }
   if (kind.frameJoining && joinsFrame(dec, subType, total, kind.drains)) {
      VNCDecodeReadMoreInt(dec, readVLKJoined, total);
      return;
   }
   VNCDecodeReadMoreInt(dec, readVLKBody, total);
}

} // namespace

// ---- Shared operations ----

double VNCDecodeNow(const VNCDecoder *dec)
{
   // Returns seconds; the system timer counts nanoseconds, so 1500000000 becomes 1.5. A clock set
   // through VNCDecodeSetClock replaces it entirely.
   return dec->clock != nullptr ? dec->clock(dec->clockData)
                                : (double)Hostinfo_SystemTimerNS() / 1e9;
}

void VNCDecodeSetClock(VNCDecoder *dec, double (*clock)(void *data), void *data)
{
   dec->clock = clock;
   dec->clockData = data;
}

void VNCDecodeNoteInteraction(VNCDecoder *dec, bool interactive)
{
   if (dec->scheduler != nullptr) {
      VNCDecodeScheduler_NoteInteraction(dec->scheduler, interactive);
   }
}

void VNCDecodePauseAudio(VNCDecoder *dec)
{
   if (dec->cb.pauseAudio != nullptr) {
      dec->cb.pauseAudio(dec->userData);
   }
   if (dec->scheduler != nullptr) {
      VNCDecodeScheduler_PauseAudio(dec->scheduler);
   }
}

bool VNCDecodeHealthy(const VNCDecoder *dec)
{
   return dec->status == VNC_SUCCESS;
}

// Begins a new item, whereas VNCDecodeReadMoreInt extends the current one. It does not test the
// status, which is left to the callers.
void VNCDecodeReadNextInt(VNCDecoder *dec, uint32_t n, VNCDecodeStep step)
{
   // Stored before the channel is called, because mainRead forwards a request only while a
   // continuation is set.
   dec->continuation = step;
   VNCReadChannel_ReadNext(dec->readChannel, n, mainContinue);
}

// The count n is the total length of the item from its first byte, not the number of further
// bytes. A step that has 8 bytes and needs 20 more asks for 28.
void VNCDecodeReadMoreInt(VNCDecoder *dec, VNCDecodeStep step, uint32_t n)
{
   if (!VNCDecodeHealthy(dec)) {
      return;
   }
   dec->continuation = step;
   VNCReadChannel_ReadMore(dec->readChannel, n, mainContinue);
}

void VNCDecodeReadMoreChecked(VNCDecoder *dec, VNCDecodeStep step, uint64_t total)
{
   // The total arrives in 64 bits so that a header plus a 32-bit length from the wire can't wrap,
   // and it is compared with the channel's largest item before it is narrowed.
   if (total > kVNCDecodeMaxItem) {
      VNCDecodeHandleError(dec, VNC_ERR_REQUEST_TOO_LARGE);
      return;
   }
   VNCDecodeReadMoreInt(dec, step, (uint32_t)total);
}

void VNCDecodeReadNextMessage(VNCDecoder *dec)
{
   if (VNCDecodeHealthy(dec)) {
      VNCDecodeReadNextInt(dec, 1, readMessage);
   }
}

void VNCDecodeHandleError(VNCDecoder *dec, int32_t code)
{
   // Accepting VNC_SUCCESS lets callers pass a channel's result straight in. Later errors are
   // dropped, so the owner hears of the first one only.
   if (code == VNC_SUCCESS || dec->status != VNC_SUCCESS) {
      return;
   }
   // The status and the continuation are settled before the callback, so a call back into the
   // decoder from there already finds it stopped.
   dec->status = code;
   dec->continuation = nullptr;
   dec->cb.error(dec->userData, code);
}

// Takes ownership of buffer, which must come from the malloc family. The owner returns it through
// VNCDecode_CompleteWrite, which frees it; without a write callback it is freed here.
void VNCDecodeWrite(VNCDecoder *dec, uint8_t *buffer, uint32_t length)
{
   if (dec->cb.write != nullptr) {
      dec->cb.write(dec->userData, buffer, length);
   } else {
      free(buffer);
   }
}

void VNCDecodeSendMessage(VNCDecoder *dec, const uint8_t *bytes, uint32_t length)
{
   // The write path keeps and later frees its buffer, so bytes that belong to the caller have to
   // be copied.
   auto *copy = static_cast<uint8_t *>(UtilSafeMalloc0(length));
   memcpy(copy, bytes, length);
   VNCDecodeWrite(dec, copy, length);
}

namespace {

void logWithPrefix(const VNCDecoder *dec, uint32_t level, bool warning, const char *fmt,
                   va_list args) VLK_PRINTF(4, 0);

void logWithPrefix(const VNCDecoder *dec, uint32_t level, bool warning, const char *fmt,
                   va_list args)
{
   char small[256];
   va_list copy;
   // The first vsnprintf uses up its argument list, and a long message needs the list a second
   // time.
   va_copy(copy, args);
   const int n = vsnprintf(small, sizeof small, fmt, copy);
   va_end(copy);
   std::string text;
   if (n < 0) {
      return;
   }
   // The count n leaves out the terminator, so 255 characters still fit and 256 take the long
   // path.
   if ((size_t)n < sizeof small) {
      text.assign(small, (size_t)n);
   } else {
      // One extra place holds the terminator that vsnprintf writes, and it is cut off afterwards:
      // for n = 300 the string is 301 long, then 300.
      text.resize((size_t)n + 1);
      vsnprintf(&text[0], text.size(), fmt, args);
      text.resize((size_t)n);
   }
   if (warning) {
      Warning("VNCDECODE %u %s", dec->id, text.c_str());
   } else {
      Log_Level(level, "VNCDECODE %u %s", dec->id, text.c_str());
   }
}

} // namespace

void VNCDecodeLog(const VNCDecoder *dec, uint32_t level, const char *fmt, ...)
{
   // Tested first so that a disabled level costs no formatting.
   if (!Log_IsEnabled(level)) {
      return;
   }
   va_list args;
   va_start(args, fmt);
   logWithPrefix(dec, level, false, fmt, args);
   va_end(args);
}

void VNCDecodeWarn(const VNCDecoder *dec, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   logWithPrefix(dec, VLK_LOG_WARNING, true, fmt, args);
   va_end(args);
}

bool VNCDecodeValidPixelFormat(const uint8_t *bytes)
{
   VNCPixelFormat format;
   // Works on a copy, since the bytes in the item may be unaligned and must keep the server's
   // value for the serverInit callback.
   memcpy(&format, bytes, sizeof format);
   // RFB servers mark true colour with any non-zero byte (libvncserver sends 0xff).
   format.trueColor = format.trueColor != 0 ? 1 : 0;
   return VNCUtil_ValidatePixelFormat(&format);
}

void VNCDecodeReadServerHeader(VNCDecoder *dec, uint8_t *item, uint32_t length)
{
   if (!VNCDecodeValidPixelFormat(item + 4)) {
      VNCDecodeLog(dec, VLK_LOG_WARNING, "%s received unsupported/invalid mode!",
                   "VNCDecodeReadServerHeader");
      VNCDecodeHandleError(dec, VNC_ERR_INVALID_PIXEL_FORMAT);
      return;
   }
   // The 32-bit length at offset 20 counts the bytes behind the fixed header. If some are
   // outstanding, this step runs again with the longer item, and nothing is stored or reported
   // before it is complete.
   const uint64_t total = (uint64_t)kServerHeader + VNCDecodeGet32(item + 20);
   if (length < total) {
      VNCDecodeReadMoreChecked(dec, VNCDecodeReadServerHeader, total);
      return;
   }
   dec->fbWidth = VNCDecodeGet16(item);
   dec->fbHeight = VNCDecodeGet16(item + 2);
   if (dec->cb.serverInit != nullptr) {
      dec->cb.serverInit(dec->userData, item, length);
   }
   // Asks for the first update only if that has not been done yet.
   if (!dec->firstUpdateRequested) {
      VNCDecodeSendFirstUpdateRequest(dec);
   }
   VNCDecodeReadNextMessage(dec);
}

// ---- Client messages ----

VNCDecodeMessage::VNCDecodeMessage(uint32_t length)
    : buf_(static_cast<uint8_t *>(UtilSafeCalloc0(1, length))), length_(length)
{
}

// The length covers the whole message including the 4 header bytes written here, so a body of 8
// bytes needs 12.
VNCDecodeMessage::VNCDecodeMessage(uint8_t subType, uint32_t length) : VNCDecodeMessage(length)
{
   u8(VNC_CLIENT_MSG_VLK).u8(subType).u16(length);
}

VNCDecodeMessage::~VNCDecodeMessage()
{
   // After send the pointer is null and this does nothing; a message that was never sent is
   // released here.
   free(buf_);
}

VNCDecodeMessage &VNCDecodeMessage::u8(uint32_t v)
{
   VERIFY(pos_ + 1 <= length_);
   buf_[pos_++] = (uint8_t)v;
   return *this;
}

VNCDecodeMessage &VNCDecodeMessage::u16(uint32_t v)
{
   // Multi-byte values go out in network order, and u8 keeps just the low byte: 0x1234 is written
   // as 0x12, 0x34.
   return u8(v >> 8).u8(v);
}

VNCDecodeMessage &VNCDecodeMessage::u32(uint32_t v)
{
   return u16(v >> 16).u16(v);
}

VNCDecodeMessage &VNCDecodeMessage::u32le(uint32_t v)
{
   // The one little-endian writer: 0x11223344 goes out as 0x44, 0x33, 0x22, 0x11.
   return u8(v).u8(v >> 8).u8(v >> 16).u8(v >> 24);
}

VNCDecodeMessage &VNCDecodeMessage::u64(uint64_t v)
{
   return u32((uint32_t)(v >> 32)).u32((uint32_t)v);
}

VNCDecodeMessage &VNCDecodeMessage::bytes(const void *data, uint32_t n)
{
   // Compared by subtraction because pos_ + n could wrap for a large n; pos_ never exceeds
   // length_, so the difference can't.
   VERIFY(n <= length_ - pos_);
   memcpy(buf_ + pos_, data, n);
   pos_ += n;
   return *this;
}

VNCDecodeMessage &VNCDecodeMessage::zeros(uint32_t n)
{
   VERIFY(n <= length_ - pos_);
   // The buffer was allocated zeroed, so moving the position forward is enough.
   pos_ += n;
   return *this;
}

void VNCDecodeMessage::send(VNCDecoder *dec)
{
   // The declared length has to be filled exactly, or the receiver would take the following
   // message for part of this one.
   VERIFY(pos_ == length_);
   uint8_t *buf = buf_;
   // Ownership passes to the write path, so the destructor must no longer see the buffer. An
   // object can therefore be sent once.
   buf_ = nullptr;
   VNCDecodeWrite(dec, buf, length_);
}

// ---- Public operations ----

void VNCDecode_CreateDecoder(const VNCDecoderOptions *options, const VNCDecoderCallbacks *callbacks,
                             VNCDecoder **out)
{
   // The zeroed allocation leaves pointers null and flags false, so only fields with other
   // starting values are set below.
   auto *dec = static_cast<VNCDecoder *>(UtilSafeCalloc0(1, sizeof(VNCDecoder)));
   dec->id = nextDecoderId.fetch_add(1);
   dec->options = *options;
   dec->cb = *callbacks;
   dec->status = VNC_SUCCESS;
   if (dec->options.assumeVLKInput) {
      dec->caps.vlkPointer = dec->options.allowVLKPointer;
      dec->caps.vlkKeys = dec->options.allowVLKKeys;
      dec->caps.pointerKnown = true;
   }
   dec->keyMap = VNCKeyMap_LoadDefault();
   VERIFY(dec->keyMap != nullptr);
   uint32_t &slots = dec->options.updateCacheMaxSlots;
   // Brings the slot count into 1 to 512: 0 becomes 1 and 600 becomes 512.
   slots = slots == 0 ? 1 : (slots > kMaxCacheSlots ? kMaxCacheSlots : slots);
   VNCDecodeRegions_Init(dec);
   // Widened before the multiplication, because 4194304 KiB or more would wrap in 32 bits.
   dec->cache.memoryBudget = (uint64_t)dec->options.updateCacheKiB * 1024;
   // Slot 0 is a real slot, so the zero left by the allocation would not mean that none is
   // recording.
   dec->cache.recordingSlot = -1;
   dec->currentBuffer = nullptr;
   dec->currentEntry = -1;
   dec->currentScreen = -1;
   dec->cursorRandom = (int32_t)(dec->id * 2654435761u);
   *out = dec;
}

void VNCDecode_Start(VNCDecoder *decoder, void *userData, const char *password)
{
   VNCDecoder *dec = decoder;
   // These two callbacks are called without a null test elsewhere, so their absence has to stop
   // the program here.
   if (dec->cb.read == nullptr || dec->cb.error == nullptr) {
      Panic("%s: Missing callbacks", "VNCDecode_Start");
   }
   dec->userData = userData;
   wipePassword(dec);
   // The decoder keeps its own copy, so the caller's string need not outlive the call.
   dec->password = password != nullptr ? UtilSafeStrdup0(password) : nullptr;
   dec->readChannel = VNCReadChannel_Create(kVNCDecodeMaxItem, mainRead, dec, dec);
   VNCDecodeLog(dec, VLK_LOG_INFO, "Starting VNC decoder.");
   // The first request is registered before the channel starts, so that there is a step waiting
   // when bytes are first asked for.
   VNCDecodeReadNextInt(dec, 12, readFirstBytes);
   if (dec->cb.audioRead != nullptr) {
      VNCDecodeStartAudioChannel(dec);
   }
   VNCDecodeHandleError(dec, VNCReadChannel_Start(dec->readChannel));
}

void VNCDecode_CompleteRead(VNCDecoder *decoder, uint32_t bytes)
{
   if (VNCDecodeHealthy(decoder)) {
      VNCDecodeHandleError(decoder, VNCReadChannel_CompleteRead(decoder->readChannel, bytes));
   }
}

void VNCDecode_CompleteWrite(VNCDecoder * /*decoder*/, void *buffer)
{
   free(buffer);
}

void VNCDecode_CompleteFrame(VNCDecoder *decoder)
{
   VNCDecoder *dec = decoder;
   // With a scheduler, the pacing of frames is its business. Without one, reading resumes only if
   // no continuation is set, so a call while a step still waits for bytes is ignored.
   if (dec->scheduler != nullptr) {
      VNCDecodeScheduler_CompleteFrame(dec->scheduler);
      return;
   }
   if (VNCDecodeHealthy(dec) && dec->continuation == nullptr) {
      VNCDecodeReadNextMessage(dec);
      // The new request alone does not resume reading here, so the channel is started again and
      // its result reported like any other.
      VNCDecodeHandleError(dec, VNCReadChannel_Start(dec->readChannel));
   }
}

void VNCDecode_FreeDecoder(VNCDecoder *decoder)
{
   VNCDecoder *dec = decoder;
   if (dec == nullptr) {
      return;
   }
   VNCDecodeScheduler_Destroy(dec->scheduler);
   // The shared operations test this pointer, so it must not outlast the scheduler.
   dec->scheduler = nullptr;
   VNCDecodeRegions_Deinit(dec);
   VNCDecodeCursor_FreeData(dec->currentCursor);
   dec->currentCursor = nullptr;
   VNCDecodeCursor_DestroyCursorCache(dec);
   // Goes through the full range of slots rather than the configured number.
   for (uint32_t i = 0; i < VNC_DECODE_MAX_CACHE_SLOTS; i++) {
      VNCDecodeFreeCacheSlot(dec, i);
   }
   VNCReadChannel_Destroy(dec->readChannel);
   VNCReadChannel_Destroy(dec->audioChannel);
   // Wipes the password's bytes before its memory is released, as a restart does.
   wipePassword(dec);
   VNCDecodeFreeScreens(dec);
   VNCDecodeTightReleaseContext(dec);
   VNCDecodeDestroyAudioStreams(dec);
   VNCKeyMap_Free(dec->keyMap);
   free(dec);
}

uint32_t VNCDecode_GetID(const VNCDecoder *decoder)
{
   return decoder->id;
}

int32_t VNCDecode_GetStatus(const VNCDecoder *decoder)
{
   // Holds VNC_SUCCESS or the first error reported, which later errors do not overwrite.
   return decoder->status;
}
