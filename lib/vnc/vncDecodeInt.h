// The client decoder's state and the operations its parts share. Every parser is a step: it gets
// the current item of the read channel from its first byte and either finishes it (asking for the
// next item) or grows it. Only the decoder's files include this header.
#pragma once

#include "vncDecode.h"
#include "vncError.h"
#include "vncKeyMap.h"
#include "vncReadChannel.h"

#include <cstring>

struct VNCDecoder;
struct VNCDecodeAudioStream;
struct VNCDecodeScheduler;
struct VNCDecodeTightContext;
struct VNCDecodeRegions;
struct VNCDecodeCacheSlot;

// A parser step: the current item, from its first byte, and its length.
using VNCDecodeStep = void (*)(VNCDecoder *dec, uint8_t *item, uint32_t length);

// Largest item of the main channel and of the audio channel.
constexpr uint32_t kVNCDecodeMaxItem = 0x7ffffffe;
constexpr uint32_t kVNCDecodeMaxAudioItem = 0x20000;
// Largest cursor image data of a rectangle.
constexpr uint32_t kVNCDecodeMaxCursorData = 0x20000;
constexpr uint32_t kVNCDecodeCursorCacheSize = 100;
constexpr uint32_t kVNCDecodeMaxPassword = 24;
// The previous JPEG header kept for difference-coded headers.
constexpr uint32_t kVNCDecodeJpegHeader = 1024;
#define VNC_DECODE_MAX_CACHE_SLOTS 512u
// The data rectangle: a tagged message carried inside an update.
constexpr int32_t kVNCDecodeDataRect = 0x4b4c5685;

// Where a layout entry's pixels are.
struct VNCDecodeScreenBuffer {
   uint8_t *pixels; // null until allocated (per-screen layout)
   uint32_t pitch;
   uint32_t width;
   uint32_t height;
   uint64_t size;
};

// What the server's capability words allowed (never cleared) and what was sent about it.
struct VNCDecodeCaps {
   uint32_t serverWord;
   bool unified; // the server has sent unified capabilities
   bool vlkPointer;
   bool vlkKeys;
   bool vlkPointer2;
   bool pointerKnown;
   bool exchange;
   bool serverCursorMode;
   bool vlkAck;
   bool resolution;
   bool unicodeKeys;
   bool multimon;
   bool updateCacheInfo;
   bool sessionClose;
   bool clipboardElsewhere;
   bool touch;
   bool scheduleAudio;
   bool keyboardLocales;
   bool streamStateAllowed;
   bool keyboardLED;
   bool windowRequests;
   bool clientStateAck;
   bool waitForEncoderCaps;
   // From the server's encoder capabilities, recomputed on every arrival.
   bool encoderCapsReceived;
   bool hdr;
   bool cursorCoalescing;
   bool pen;
   bool dynamicAudio;
   bool dynamicAudioIds;
   bool colorParams;
   bool activeRegion;
   bool volumeForward;
   // What was sent.
   bool updateCacheInfoSent;
   bool clientInitSent;
   bool clientCapsSent;
   bool decoderCapsSent;
   bool sliceCapsSent;
   uint64_t lastClientCaps;
   uint64_t lastDecoderCaps;
   uint64_t lastSliceCaps;
   uint64_t lastWindowCaps; // starts as false: false is never sent first
   bool multimonH264Offered;
   bool audioBufferCap; // decoder caps bit 0x4
   // Input state.
   bool leftShift;
   bool rightShift;
   uint32_t streamWord; // bit 24 audio off, bit 25 video off
   bool resolutionPending;
   uint16_t pendingCount;
   VNCScreenRect pendingScreens[VNC_DECODE_MAX_SCREENS];
   bool localesPending;
   VNCKeyboardLocaleList locales;
};

// An update-cache slot: its pixels and the placement of its recorded blocks.
struct VNCDecodeCacheSlot {
   uint32_t *map; // the placement block map as a dense bit string, or null
   uint32_t mapBits;
   uint16_t placedX;
   uint16_t placedY;
   uint16_t placedWidth;
   uint16_t placedHeight;
   VNCDecodeScreenBuffer buffer;
};

struct VNCDecodeCacheState {
   VNCDecodeCacheSlot slots[VNC_DECODE_MAX_CACHE_SLOTS];
   uint32_t slotCount;
   uint32_t slotFlags;
   int32_t recordingSlot; // -1 when not recording
   uint64_t memoryBudget; // bytes left, shared with the shared block cache
};

// The whole-frame scan of a framebuffer update.
struct VNCDecodeScan {
   uint32_t offset; // of the current rectangle within the update
   uint32_t rectsExpected;
   uint32_t rectsScanned;
   uint64_t frameStamp;
   uint32_t rectLength; // of the current rectangle once its fixed part is known
};

struct VNCDecoder {
   uint32_t id;
   VNCDecoderOptions options;
   VNCDecoderCallbacks cb;
   void *userData;
   char *password;
   int32_t status;
   VNCReadChannel *readChannel;
   VNCReadChannel *audioChannel;
   VNCDecodeStep continuation;
   VNCDecodeStep audioContinuation;
   double (*clock)(void *data);
   void *clockData;
   VNCKeyMap *keyMap;
   uint32_t fbWidth;
   uint32_t fbHeight;
   VNCDecodeCaps caps;
   VNCDecodeScheduler *scheduler;
   bool inDeferredPlay;
   bool firstUpdateRequested;
   uint32_t codecKind;
   bool h264Disabled;

   // Layout and framebuffers.
   VNCScreenRect screens[VNC_DECODE_MAX_SCREENS];
   uint32_t screenCount;
   int32_t screenNumber[VNC_DECODE_MAX_SCREENS]; // -1 for a window
   bool perScreen;
   VNCDecodeScreenBuffer screenBuffers[VNC_DECODE_MAX_SCREENS];
   uint8_t *framebuffers[VNC_DECODE_MAX_SCREENS];
   VNCBitmask *dirty[VNC_DECODE_MAX_SCREENS];

   // The update and rectangle being read.
   VNCDecodeScan scan;
   uint16_t rectX;
   uint16_t rectY;
   uint16_t rectW;
   uint16_t rectH;
   int32_t rectEncoding;
   VNCDecodeScreenBuffer *currentBuffer;
   int32_t currentEntry;
   int32_t currentScreen;
   uint16_t rectsLeft;
   uint8_t updateId;
   uint32_t updateLength;
   double updateStart;
   double decodeDone;
   double renderDone;
   uint32_t deliveryMode;
   bool firstRectSeen;

   // Video framing.
   bool videoResetSeen;
   uint16_t videoStream;
   uint32_t videoYuv444;
   uint32_t videoOpcode;

   // Tight rectangles: one context (inflate stream, previous JPEG header) per screen the active
   // region names, as every screen's region encoder keeps a deflate stream of its own; the one
   // of the rectangle being read.
   VNCDecodeTightContext *tightStreams[VNC_DECODE_MAX_SCREENS];
   VNCDecodeTightContext *tight;

   // Update cache.
   VNCDecodeCacheState cache;

   // Flarn codec regions.
   VNCDecodeRegions *regions;

   // Audio.
   VNCDecodeAudioStream *audio[VNC_DECODE_MAX_AUDIO_STREAMS];

   // Cursors.
   MKSCursor *currentCursor;
   struct {
      uint64_t id;
      MKSCursor *cursor;
   } cursorCache[kVNCDecodeCursorCacheSize];
   uint32_t cursorCacheCount;
   int32_t cursorRandom;
   bool cursorCacheUsed;
};

// ---- Core (vncDecode.cpp) ----

// Seconds on the system timer, or on the clock a test installed.
double VNCDecodeNow(const VNCDecoder *dec);
// A test's clock in place of the system timer (null restores it).
void VNCDecodeSetClock(VNCDecoder *dec, double (*clock)(void *data), void *data);
// Begin a new item of n bytes handled by step.
void VNCDecodeReadNextInt(VNCDecoder *dec, uint32_t n, VNCDecodeStep step);
// Grow the current item to n bytes in total; nothing once the decoder has failed.
void VNCDecodeReadMoreInt(VNCDecoder *dec, VNCDecodeStep step, uint32_t n);
// Grow the current item to `total` bytes; a total past the item limit fails with 215.
void VNCDecodeReadMoreChecked(VNCDecoder *dec, VNCDecodeStep step, uint64_t total);
void VNCDecodeReadNextMessage(VNCDecoder *dec);
void VNCDecodeHandleError(VNCDecoder *dec, int32_t code);
bool VNCDecodeHealthy(const VNCDecoder *dec);
void VNCDecodeWrite(VNCDecoder *dec, uint8_t *buffer, uint32_t length);
// Tells the scheduler (when there is one) about input or another event.
void VNCDecodeNoteInteraction(VNCDecoder *dec, bool interactive);
// The owner's pauseAudio, then the scheduler's audio pause.
void VNCDecodePauseAudio(VNCDecoder *dec);
void VNCDecodeLog(const VNCDecoder *dec, uint32_t level, const char *fmt, ...) VLK_PRINTF(3, 4);
void VNCDecodeWarn(const VNCDecoder *dec, const char *fmt, ...) VLK_PRINTF(2, 3);
void VNCDecodeReadServerHeader(VNCDecoder *dec, uint8_t *item, uint32_t length);
// The 16-byte pixel format at bytes passes VNCUtil_ValidatePixelFormat (any non-zero true-colour
// flag counting as set).
bool VNCDecodeValidPixelFormat(const uint8_t *bytes);

// ---- Handshake and client messages (vncDecodeHandshake.cpp, vncDecodeInput.cpp) ----

void VNCDecodeReadRFBVersion(VNCDecoder *dec, uint8_t *item, uint32_t length);
void VNCDecodeSendEncodingsAndCaps(VNCDecoder *dec);
void VNCDecodeSendFirstUpdateRequest(VNCDecoder *dec);
void VNCDecodeSendUpdateRequest(VNCDecoder *dec, bool incremental);
void VNCDecodeSendAck(VNCDecoder *dec, uint8_t updateId, double decodeSeconds,
                      double renderSeconds);
// Sends a resolution request now (the caller checked that the server allows it).
void VNCDecodeSendResolutionRequest(VNCDecoder *dec, uint16_t count, const VNCScreenRect *screens);
// Sends the stored resolution request when there is one and the server now allows it.
void VNCDecodeSendStoredResolutionRequest(VNCDecoder *dec);
void VNCDecodeSendKeyboardLocales(VNCDecoder *dec);
void VNCDecodeHandleVLKServerCaps(VNCDecoder *dec, uint32_t word);
void VNCDecodeHandleOrbServerEncoderCaps(VNCDecoder *dec, uint32_t word);
void VNCDecodeHandleOrbServerWindowRequestCaps(VNCDecoder *dec, uint64_t word);
void VNCDecodeSendDecoderCaps(VNCDecoder *dec);
void VNCDecodeSendCursorCache(VNCDecoder *dec, uint8_t operation, const uint8_t id[8]);
void VNCDecodeSendMessage(VNCDecoder *dec, const uint8_t *bytes, uint32_t length);

// ---- Scan-ahead (vncDecodeScan.cpp) ----

void VNCDecodeScanAheadFrameBufferUpdate(VNCDecoder *dec, uint8_t *item, uint32_t length);
int32_t VNCDecodePlayDeferredUpdate(VNCDecoder *dec, const uint8_t *bytes, uint32_t length);

// ---- Screens and update dispatch (vncDecodeScreen.cpp) ----

void VNCDecodeReadUpdate(VNCDecoder *dec, uint8_t *item, uint32_t length);
void VNCDecodeGetNextUpdateRectangle(VNCDecoder *dec);
bool VNCDecodeSetMode(VNCDecoder *dec, uint32_t width, uint32_t height,
                      const VNCScreenRect *entries, uint32_t count);
// Finds where the current rectangle draws and selects it; false after reporting 197.
bool VNCDecodeCheckEncodedRectBounds(VNCDecoder *dec, bool allocate);
// The layout entry that holds the current rectangle (the active one with the active-region
// capability), or -1; selecting it makes the rectangle relative to it.
int32_t VNCDecodeFindEntry(const VNCDecoder *dec);
void VNCDecodeSelectEntry(VNCDecoder *dec, uint32_t entry, bool allocate);
void VNCDecodeUpdateRect(VNCDecoder *dec, int32_t entry, uint32_t x, uint32_t y, uint32_t w,
                         uint32_t h);
void VNCDecodeBeginSoftwareDecodeAll(VNCDecoder *dec);
void VNCDecodeEnableH264(VNCDecoder *dec);
void VNCDecodeFreeScreens(VNCDecoder *dec);

// ---- Cursors (vncDecodeCursor.cpp) ----

void VNCDecodeCursor_ReadDefine(VNCDecoder *dec, uint8_t *item, uint32_t length);
void VNCDecodeCursor_ReadState(VNCDecoder *dec, uint8_t *item, uint32_t length);
void VNCDecodeCursor_ReadPosition(VNCDecoder *dec, uint8_t *item, uint32_t length);
void VNCDecodeCursor_ReadRFB(VNCDecoder *dec, uint8_t *item, uint32_t length);
void VNCDecodeCursor_ReadPNG(VNCDecoder *dec, uint8_t *item, uint32_t length);
void VNCDecodeCursor_SetPosition(VNCDecoder *dec, uint16_t x, uint16_t y);
void VNCDecodeCursor_SetWarpedPosition(VNCDecoder *dec, uint16_t x, uint16_t y);
void VNCDecodeCursor_HandleVLKCursorCache(VNCDecoder *dec, const uint8_t *message);
void VNCDecodeCursor_FreeData(MKSCursor *cursor);
void VNCDecodeCursor_DestroyCursorCache(VNCDecoder *dec);
MKSCursor *VNCDecodeCursorCopy(const MKSCursor *cursor);

// ---- Rectangle decoders (vncDecodeTight.cpp, vncDecodeVideo.cpp, vncDecodeUpdateCache.cpp) ----

void VNCDecodeReadTightRect(VNCDecoder *dec, uint8_t *item, uint32_t length);
void VNCDecodeTightReleaseContext(VNCDecoder *dec);
void VNCDecodeReadH264Rect(VNCDecoder *dec, uint8_t *item, uint32_t length);
void VNCDecodeReadH264YUV444Rect(VNCDecoder *dec, uint8_t *item, uint32_t length);
void VNCDecodeReadUpdateCacheRect(VNCDecoder *dec, uint8_t *item, uint32_t length);
// Frees a slot's pixels (their size returns to the budget) and map.
void VNCDecodeFreeCacheSlot(VNCDecoder *dec, uint32_t slot);
bool VNCDecodeCacheRecording(const VNCDecoder *dec);
VNCDecodeScreenBuffer *VNCDecodeCacheRecordingBuffer(VNCDecoder *dec);

// ---- Flarn codec regions (vncDecodeRegions.cpp) ----

void VNCDecodeRegions_Init(VNCDecoder *dec);
void VNCDecodeRegions_Deinit(VNCDecoder *dec);
void VNCDecodeRegions_ReadFlarnCodecRect(VNCDecoder *dec, uint8_t *item, uint32_t length);
// Decodes the queued region payloads (asynchronous decoding) and merges their changed blocks.
void VNCDecodeRegions_FinishWork(VNCDecoder *dec);
// Commits the shared block cache at the end of an update.
void VNCDecodeRegions_FlushCache(VNCDecoder *dec);
// The codec may be advertised: allowed and the processor has what it needs.
bool VNCDecodeFlarnOffered(const VNCDecoder *dec);
// The slice-capability word (logging why slices are off).
uint64_t VNCDecodeFlarnSliceCaps(const VNCDecoder *dec);

// ---- Audio (vncDecodeAudio.cpp): vendor-message steps that end by reading the next message ----

void VNCDecodeReadAudioHeader(VNCDecoder *dec, uint8_t *item, uint32_t length);
void VNCDecodeReadAudioHeaderMulti(VNCDecoder *dec, uint8_t *item, uint32_t length);
void VNCDecodeReadIncrementalAudioData(VNCDecoder *dec, uint8_t *item, uint32_t length);
void VNCDecodeReadIncrementalAudioDataMulti(VNCDecoder *dec, uint8_t *item, uint32_t length);
void VNCDecodeReadAudioMixerInfo(VNCDecoder *dec, uint8_t *item, uint32_t length);
void VNCDecodeReadAudioMixerInfoMulti(VNCDecoder *dec, uint8_t *item, uint32_t length);
// Decodes one payload for stream index with the given format (stamp 0 for incremental data).
void VNCDecodeAudioData(VNCDecoder *dec, uint32_t index, const uint8_t *data, uint32_t length,
                        uint32_t rate, uint32_t bits, uint32_t word, uint32_t channels,
                        uint32_t codecWord, uint64_t stamp);
void VNCDecodeDestroyAudioStreams(VNCDecoder *dec);
// Creates and starts the separate audio channel.
void VNCDecodeStartAudioChannel(VNCDecoder *dec);

// ---- Byte order ----

inline uint16_t VNCDecodeGet16(const uint8_t *p)
{
   return (uint16_t)(p[0] << 8 | p[1]);
}

inline uint32_t VNCDecodeGet32(const uint8_t *p)
{
   return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

inline uint64_t VNCDecodeGet64(const uint8_t *p)
{
   return (uint64_t)VNCDecodeGet32(p) << 32 | VNCDecodeGet32(p + 4);
}

inline uint32_t VNCDecodeGet32LE(const uint8_t *p)
{
   return (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
}

// A client message being built in a zeroed heap buffer of its final size, big-endian fields.
class VNCDecodeMessage {
 public:
   explicit VNCDecodeMessage(uint32_t length);
   // The vendor header {127, subType, length}.
   VNCDecodeMessage(uint8_t subType, uint32_t length);
   ~VNCDecodeMessage();
   VNCDecodeMessage(const VNCDecodeMessage &) = delete;
   VNCDecodeMessage &operator=(const VNCDecodeMessage &) = delete;

   VNCDecodeMessage &u8(uint32_t v);
   VNCDecodeMessage &u16(uint32_t v);
   VNCDecodeMessage &u32(uint32_t v);
   VNCDecodeMessage &u32le(uint32_t v);
   VNCDecodeMessage &u64(uint64_t v);
   VNCDecodeMessage &bytes(const void *data, uint32_t n);
   VNCDecodeMessage &zeros(uint32_t n);
   // Hands the whole message to the owner's write callback.
   void send(VNCDecoder *dec);

 private:
   uint8_t *buf_;
   uint32_t length_;
   uint32_t pos_ = 0;
};
