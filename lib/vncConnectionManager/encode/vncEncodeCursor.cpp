// The encoder's cursor: the shape, visibility and position the server OS reports, told to the
// client as pseudo-rects of the next frame (PNGCursor, DefineCursor or the RFB Cursor, then
// CursorPosition and CursorState) or, for clients that follow the server's pointer, as immediate
// position messages (at most one per 10 ms). The server's own pointer moves are told apart:
// moves that follow the client's input are not sent back; moves an application made (warps) are.
// With the client's cursor cache each distinct shape travels once and is recalled by hash.

#include "vncEncodeInt.h"

#include "cityHash.h"
#include "dynbuf.h"
#include "imageUtil.h"
#include "log.h"
#include "panic.h"
#include "random.h"
#include "rasterCursor.h"
#include "vncConnectionManagerInt.h"
#include "vncEncodeManager.h"
#include "vncError.h"
#include "vncUtil.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int32_t kEncodingCursor = -239;
constexpr int32_t kEncodingDefineCursor = 0x4b4c5664;
constexpr int32_t kEncodingCursorState = 0x4b4c5665;
constexpr int32_t kEncodingCursorPosition = 0x4b4c5666;
constexpr int32_t kEncodingPNGCursor = 0x4b4c567d;
constexpr uint8_t kServerCursorCache = 5;
constexpr uint8_t kPositionMessage = 11;
constexpr uint8_t kWarpMessage = 12;
constexpr double kDefaultReflectDelay = 0.25;
constexpr double kPositionInterval = 0.01;
constexpr int32_t kMatchDistance = 10;
constexpr uint32_t kCacheSize = 100;

// The operation byte at offset 4 of a cache message. The server writes remove, store and use; from
// the client it accepts cleared, remove and miss.
enum CacheOp : uint8_t { kOpCleared = 0, kOpRemove = 1, kOpStore = 2, kOpUse = 3, kOpMiss = 4 };

/* The cursor sent while none is known or the cursor is hidden: one transparent pixel. */
const MKSCursor *DefaultCursor()
{
   // Both objects are static because the encoder keeps a pointer to the cursor, and ChooseCursor
   // recognises the default shape by comparing addresses.
   static uint32_t pixel = 0;
   static const MKSCursor cursor = [] {
      MKSCursor c{};
      c.kind = MKS_CURSOR_ALPHA;
      c.width = 1;
      c.height = 1;
      c.alphaImage = &pixel;
      return c;
   }();
   return &cursor;
}

bool Verbose(const VNCEncoder *encoder)
{
   return encoder->dyn.encoderLogLevel > 7;
}

bool WarpDetection(const VNCEncoder *encoder)
{
   // Needs the server setting and bit 11 of the client's capabilities. Without both, DetectWarp
   // reports no warp and the default reflection delay applies.
   return encoder->dyn.pointerEventByte != 0 && (encoder->clientCaps64 >> 11 & 1) != 0;
}

bool AbsoluteInput(const VNCEncoder *encoder)
{
   return (encoder->mouseC & 1) != 0;
}

/* Whether the client can be told positions by message rather than by pseudo-rect. */
bool ReflectionPossible(const VNCEncoder *encoder)
{
   // When one of these is missing, a new position waits for the next update and travels as a
   // CursorPosition pseudo-rect.
   return encoder->config.cursorReflection != 0 && (encoder->clientCaps64 >> 6 & 1) != 0 &&
          AbsoluteInput(encoder);
}

/* A move that follows this client's own input: the client already shows it. */
bool FollowsClient(VNCEncoder *encoder)
{
   // In relative mode, or with input switched off, a move cannot count as the echo of a position
   // the client chose, so it has to be reported.
   return !VNCEncodeClientRelative(encoder) && encoder->allowInput &&
          VNCEncodeCursorIsReflection(encoder);
}

bool CacheEnabled(const VNCEncoder *encoder)
{
   return (encoder->clientCaps >> 13 & 1) != 0 && encoder->config.cursorCacheDisabled == 0;
}

const uint8_t *AlphaBytes(const MKSCursor *c)
{
   return reinterpret_cast<const uint8_t *>(c->alphaImage);
}

/* Whether pixel i shows anything (both cursor forms hold 4 bytes a pixel in each plane). */
bool Opaque(const MKSCursor *c, size_t i)
{
   if (c->kind == MKS_CURSOR_ALPHA) {
      return AlphaBytes(c)[4 * i + 3] != 0;
   }
   // AND bytes of 0xff keep the screen and XOR bytes of 0 leave it unchanged, so the pixel is
   // empty only if all four byte pairs are like that. A pixel with AND 0xff and a non-zero XOR
   // inverts the screen and counts as showing.
   for (size_t b = 0; b < 4; b++) {
      if (c->andMask[4 * i + b] != 0xff || c->xorImage[4 * i + b] != 0) {
         return true;
      }
   }
   return false;
}

/* The cursor to send and its size cropped to what shows (and to the hot spot). */
void ChooseCursor(VNCEncoder *encoder)
{
   const MKSCursor *c =
       encoder->cursorVisible && encoder->osCursor != nullptr ? encoder->osCursor : DefaultCursor();
   // Hiding or showing the cursor switches between the default pixel and the OS shape without a
   // new DefineCursor, so the image has to be requested here. After DefineCursor sendCursor is
   // null, but that function has already raised the flag.
   if (encoder->sendCursor != nullptr &&
       (encoder->sendCursor == DefaultCursor()) != (c == DefaultCursor())) {
      encoder->updateFlags |= kVNCUpdateCursorImage;
   }
   encoder->sendCursor = c;
   // Only the right and bottom edges are cropped, so the hot spot keeps its coordinates. A 32x32
   // cursor that shows up to column 11 and row 18, with its hot spot at (0,0), is sent as 12x19.
   // With nothing visible the maxima stay -1 and the hot spot alone still gives 1x1. The cap at
   // the real size covers a hot spot outside the image.
   int64_t maxCol = -1;
   int64_t maxRow = -1;
   for (uint32_t y = 0; y < c->height; y++) {
      for (uint32_t x = 0; x < c->width; x++) {
         if (Opaque(c, static_cast<size_t>(y) * c->width + x)) {
            maxCol = std::max<int64_t>(maxCol, x);
            maxRow = std::max<int64_t>(maxRow, y);
         }
      }
   }
   encoder->sendWidth =
       static_cast<uint32_t>(std::min<int64_t>(std::max<int64_t>(maxCol, c->hotX) + 1, c->width));
   encoder->sendHeight =
       static_cast<uint32_t>(std::min<int64_t>(std::max<int64_t>(maxRow, c->hotY) + 1, c->height));
}

uint64_t HashCursor(const MKSCursor *c)
{
   // The full planes are hashed, not the cropped area. This value alone stands for the shape in
   // cursorCache and in the cache messages.
   if (c->kind == MKS_CURSOR_ALPHA) {
      return CityHash64(c->alphaImage, static_cast<size_t>(c->width) * c->height * 4);
   }
   const size_t plane = static_cast<size_t>(c->width & 0x7ffffff) * c->height * 4;
   return CityHash64(c->xorImage, plane) + CityHash64(c->andMask, plane);
}

bool PNGOf(const uint8_t *pixels, uint32_t w, uint32_t h, bool alpha, DynBuf *out)
{
   ImageUtilImage image{};
   image.width = w;
   image.height = h;
   image.depth = 24;
   image.bpp = 32;
   image.bytesPerLine = w * 4;
   image.data = const_cast<uint8_t *>(pixels);
   ImageUtilPNGOptions options{};
   // The fourth byte of an AND or XOR plane is mask data and not opacity, so it is left out of the
   // PNG for those.
   options.dropAlpha = alpha ? 0 : 1;
   return ImageUtil_ConstructPNGBuffer(&image, &options, out);
}

/* The PNG form; false (nothing written) when a PNG cannot be made. */
bool WritePNGCursor(VNCEncoder *encoder, VNCEncodeBuf *buf, const MKSCursor *c)
{
   const bool alpha = c->kind == MKS_CURSOR_ALPHA;
   DynBuf first;
   DynBuf second;
   // An alpha cursor never fills the second buffer, yet its size is read and it is destroyed on
   // both paths, so it needs a valid empty state from the start.
   DynBuf_Init(&second);
   bool ok = PNGOf(alpha ? AlphaBytes(c) : c->xorImage, c->width, c->height, alpha, &first) &&
             (alpha || PNGOf(c->andMask, c->width, c->height, false, &second));
   if (!ok) {
      Warning("VNCENCODE %d %s: png cursor encode failed\n", static_cast<int>(encoder->cnx),
              "VNCEncodePNGCursorImage");
      DynBuf_Destroy(&first);
      DynBuf_Destroy(&second);
      return false;
   }
   const auto len1 = static_cast<uint32_t>(first.size);
   const auto len2 = static_cast<uint32_t>(second.size);
   // The rect's size fields carry other data here: the width is 1 for an alpha cursor and 0 for a
   // mask cursor, and the height is the negated hot spot row in 16 bits. With hotY 5 it is 0xfffb,
   // so y plus height wraps to 0. The payload starts with two 4-byte lengths, hence the 8.
   uint8_t *p = VNCEncodePutRect(buf, c->hotX, c->hotY, alpha ? 1 : 0, (0x10000 - c->hotY) & 0xffff,
                                 kEncodingPNGCursor, 8 + len1 + len2);
   // Lengths are stored lowest byte first: 300 becomes 2c 01 00 00. The second is 0 for an alpha
   // cursor, which has one PNG.
   for (uint32_t i = 0; i < 4; i++) {
      p[i] = static_cast<uint8_t>(len1 >> (8 * i));
      p[4 + i] = static_cast<uint8_t>(len2 >> (8 * i));
   }
   memcpy(p + 8, first.data, len1);
   if (len2 > 0) {
      memcpy(p + 8 + len1, second.data, len2);
   }
   DynBuf_Destroy(&first);
   DynBuf_Destroy(&second);
   return true;
}

/* Rows of the cropped area of a 4-byte plane. */
uint8_t *PutRows(uint8_t *p, const uint8_t *plane, uint32_t stride, uint32_t w, uint32_t h)
{
   // stride and w count pixels of 4 bytes: stride steps over a full source row while w is the part
   // copied, so the output has no gaps. The returned end is where a caller puts the next plane or
   // the mask.
   for (uint32_t y = 0; y < h; y++) {
      memcpy(p, plane + static_cast<size_t>(y) * stride * 4, static_cast<size_t>(w) * 4);
      p += static_cast<size_t>(w) * 4;
   }
   return p;
}

void WriteDefineCursor(VNCEncoder *encoder, VNCEncodeBuf *buf, const MKSCursor *c)
{
   const uint32_t w = encoder->sendWidth;
   const uint32_t h = encoder->sendHeight;
   const bool alpha = c->kind == MKS_CURSOR_ALPHA;
   // For a 12x19 area a plane takes 912 bytes, so the payload is 914 bytes for an alpha cursor and
   // 1826 for a mask cursor with its two planes.
   const uint32_t plane = w * h * 4;
   uint8_t *p = VNCEncodePutRect(buf, c->hotX, c->hotY, w, h, kEncodingDefineCursor,
                                 2 + (alpha ? plane : 2 * plane));
   p[0] = alpha ? 1 : 0;
   p[1] = 0;
   if (alpha) {
      PutRows(p + 2, AlphaBytes(c), c->width, w, h);
   } else {
      // The inner call runs first, so the AND plane precedes the XOR plane.
      PutRows(PutRows(p + 2, c->andMask, c->width, w, h), c->xorImage, c->width, w, h);
   }
}

/* Whether pixel i of a mask cursor shows in the one-bit mask of the RFB form. */
bool MaskVisible(const MKSCursor *c, size_t i, bool inverted)
{
   const uint8_t *a = c->andMask + 4 * i;
   const uint8_t *x = c->xorImage + 4 * i;
   // In a cursor that inverts the screen somewhere, every pixel that has an effect is marked
   // visible, because a one-bit mask cannot express inversion and those pixels would otherwise
   // vanish. In other cursors a zero AND byte is enough to mark a pixel as covering the screen.
   if (inverted) {
      return !(a[0] == 0xff && a[1] == 0xff && a[2] == 0xff && a[3] == 0xff && x[0] == 0 &&
               x[1] == 0 && x[2] == 0 && x[3] == 0);
   }
   return a[3] == 0;
}

void WriteRFBCursor(VNCEncoder *encoder, VNCEncodeBuf *buf, const MKSCursor *c)
{
   const uint32_t w = encoder->sendWidth;
   const uint32_t h = encoder->sendHeight;
   const bool alpha = c->kind == MKS_CURSOR_ALPHA;
   // Mask rows are padded to whole bytes: a width of 12 needs 2 bytes a row, so 12x19 gives 912
   // bytes of pixels plus 38 of mask.
   const uint32_t maskRow = (w + 7) / 8;
   uint8_t *p =
       VNCEncodePutRect(buf, c->hotX, c->hotY, w, h, kEncodingCursor, w * h * 4 + maskRow * h);
   uint8_t *mask = PutRows(p, alpha ? AlphaBytes(c) : c->xorImage, c->width, w, h);
   bool inverted = false;
   const size_t pixels = static_cast<size_t>(c->width) * c->height;
   // A bit set in both planes inverts the screen. One such bit anywhere in the uncropped planes
   // changes the rule for the whole cursor, so this must be settled before the mask is built.
   // Alpha cursors skip the scan, as they have no planes to read.
   for (size_t i = 0; !alpha && i < pixels * 4 && !inverted; i++) {
      inverted = (c->andMask[i] & c->xorImage[i]) != 0;
   }
   // The loop below only sets bits, so hidden pixels and the padding at the end of each row depend
   // on this clearing.
   memset(mask, 0, static_cast<size_t>(maskRow) * h);
   for (uint32_t y = 0; y < h; y++) {
      for (uint32_t x = 0; x < w; x++) {
         const size_t i = static_cast<size_t>(y) * c->width + x;
         // Partial opacity is reduced to one bit: an alpha of 128 shows and 127 does not.
         const bool visible = alpha ? AlphaBytes(c)[4 * i + 3] >= 128 : MaskVisible(c, i, inverted);
         if (visible) {
            // The leftmost pixel is the highest bit: x = 10 sets 0x20 in the row's second byte.
            mask[y * maskRow + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
         }
      }
   }
}

void WriteImage(VNCEncoder *encoder, VNCEncodeBuf *buf)
{
   const MKSCursor *c = encoder->sendCursor;
   // The order is the preference, and one form at most is written. A client with none of these
   // capabilities gets no image.
   if (VNCEncodeHasCap(encoder, VNC_CAP_PNG_CURSOR)) {
      WritePNGCursor(encoder, buf, c);
   } else if (VNCEncodeHasCap(encoder, VNC_CAP_DEFINE_CURSOR)) {
      WriteDefineCursor(encoder, buf, c);
   } else if (VNCEncodeHasCap(encoder, VNC_CAP_CURSOR)) {
      WriteRFBCursor(encoder, buf, c);
   }
}

/* One cache message {127, 5, 13, op, hash in host order} into the side buffer. */
void WriteCacheMessage(VNCEncodeBuf *side, uint8_t op, uint64_t hash)
{
   uint8_t *p = VNCEncodeBufExpand(side, 13);
   side->rectCount--; /* a message, not a rect */
   p[0] = 127;
   p[1] = kServerCursorCache;
   VNCEncodePut16(p + 2, 13);
   p[4] = op;
   memcpy(p + 5, &hash, sizeof hash);
}

bool InCache(const VNCEncoder *encoder, uint64_t hash)
{
   return std::find(encoder->cursorCache, encoder->cursorCache + encoder->cursorCacheCount, hash) !=
          encoder->cursorCache + encoder->cursorCacheCount;
}

void RemoveFromCache(VNCEncoder *encoder, uint64_t hash)
{
   for (uint32_t i = 0; i < encoder->cursorCacheCount; i++) {
      if (encoder->cursorCache[i] == hash) {
         // The order of the cache has no meaning, so the last entry fills the hole: removing a
         // from {a, b, c} leaves {c, b}. A hash that is not held changes nothing.
         encoder->cursorCache[i] = encoder->cursorCache[--encoder->cursorCacheCount];
         return;
      }
   }
}

void FlushCacheMessages(VNCEncoder *encoder, VNCEncodeBuf *side)
{
   // The image was written earlier in the same update, so its hash is entered now and the store
   // message below tells the client to keep that shape.
   if (encoder->cursorStoreNewPending) {
      if (encoder->cursorCacheCount < kCacheSize) {
         encoder->cursorCache[encoder->cursorCacheCount++] = encoder->cursorHash;
      } else {
         // A full cache gives up a randomly chosen entry. The remove message names the same hash
         // and precedes the store message, so both sides drop the same shape before the new one is
         // added.
         encoder->cursorSeed = Random_Simple(encoder->cursorSeed);
         const uint32_t victim = static_cast<uint32_t>(encoder->cursorSeed) % kCacheSize;
         WriteCacheMessage(side, kOpRemove, encoder->cursorCache[victim]);
         encoder->cursorCache[victim] = encoder->cursorHash;
      }
   }
   if (encoder->cursorUseCachedPending) {
      encoder->cursorUseCachedPending = false;
      // The client was last told to use this very shape and has received no other since, so
      // repeating the message would change nothing.
      if (encoder->cursorAnnouncedValid && encoder->cursorAnnounced == encoder->cursorHash) {
         return;
      }
      encoder->cursorAnnounced = encoder->cursorHash;
      encoder->cursorAnnouncedValid = true;
      WriteCacheMessage(side, kOpUse, encoder->cursorHash);
   } else {
      encoder->cursorStoreNewPending = false;
      WriteCacheMessage(side, kOpStore, encoder->cursorHash);
   }
}

void SendPositionMessage(VNCEncoder *encoder, double now);

void ReflectTimer(VNCEncoder *encoder, double now, double)
{
   SendPositionMessage(encoder, now);
}

void SendPositionMessage(VNCEncoder *encoder, double now)
{
   // This runs both directly and from the timer. Clearing the flag first lets a later move set a
   // new timer, even when one of the returns below is taken.
   encoder->reflectTimerPending = false;
   // The conditions are tested again because they may have changed between setting the timer and
   // its firing. A pending warp skips them: the client has to learn of it even right after its own
   // input.
   if (!encoder->warpPending) {
      if (FollowsClient(encoder)) {
         return;
      }
      if (!ReflectionPossible(encoder)) {
         VNCEncodeNoteStateChange(encoder, kVNCUpdateCursorPosition);
         return;
      }
   }
   // Bytes 2 and 3 hold the message length, 8, followed by the two 16-bit coordinates.
   uint8_t msg[8] = {127, encoder->warpPending ? kWarpMessage : kPositionMessage, 0, 8};
   VNCEncodePut16(msg + 4, static_cast<uint32_t>(encoder->cursorX));
   VNCEncodePut16(msg + 6, static_cast<uint32_t>(encoder->cursorY));
   if ((encoder->clientCaps64 >> 8 & 1) != 0) {
      // msg lives on the stack, so this path passes a heap copy and does not free it here.
      void *copy = malloc(sizeof msg);
      if (copy == nullptr) {
         Panic("VERIFY %s:%d\n", __FILE__, __LINE__);
      }
      memcpy(copy, msg, sizeof msg);
      VNCEncodeEventWriteAudioOutput(encoder->cnx, copy, sizeof msg);
   } else {
      VNCEncodeSendSmall(encoder, msg, sizeof msg);
   }
   if (Verbose(encoder)) {
      VNCEncodeLog(encoder, "VNCEncodeCursor: reflecting OS cursor (%4d,%4d) to client\n",
                   encoder->cursorX, encoder->cursorY);
   }
   // Starts the next 10 ms interval. The message also makes a waiting position pseudo-rect
   // redundant, so its flag is dropped.
   encoder->lastReflectTime = now;
   encoder->warpPending = false;
   encoder->updateFlags &= ~kVNCUpdateCursorPosition;
}

/* Step 3 of a new OS position: whether it is a warp (an application moved the pointer). */
bool DetectWarp(VNCEncoder *encoder, VNCEncodeCursorPos p)
{
   if (!WarpDetection(encoder)) {
      if (Verbose(encoder)) {
         VNCEncodeLog(encoder, "VNCEncodeCursor: from OS: (%4d,%4d)\n", p.x, p.y);
      }
      return false;
   }
   const bool verbose = Verbose(encoder);
   // In relative mode the client sends movements and not places, so there is no client position
   // that the new one could be compared with.
   if (VNCEncodeClientRelative(encoder)) {
      if (verbose) {
         VNCEncodeLog(encoder,
                      "VNCEncodeCursor: no warp to (%4d,%4d) in relative mouse mode "
                      "(lastAbsTime=%f, lastRelTime=%f)\n",
                      p.x, p.y, encoder->lastAbsTime, encoder->lastRelTime);
      }
      return false;
   }
   if (!encoder->allowInput) {
      if (verbose) {
         VNCEncodeLog(encoder, "VNCEncodeCursor: no warp to (%4d,%4d), input is disabled\n", p.x,
                      p.y);
      }
      return false;
   }
   if (!AbsoluteInput(encoder)) {
      if (verbose) {
         VNCEncodeLog(encoder, "VNCEncodeCursor: no warp to (%4d,%4d), no absInput support (!)\n",
                      p.x, p.y);
      }
      return false;
   }
   VNCEncodeCursorPos match;
   // The OS position may differ a little from the one the client sent. If the client sent
   // (100,100), a report of (104,103) is 7 away and counts as its echo, while (108,105) is 13 away
   // and does not. A match also removes the older entries, so they cannot explain a later move.
   if (VNCEncodeCursorPosHistory_FindRemove(&encoder->clientPositions, p, kMatchDistance, &match)) {
      if (verbose && match.x == p.x && match.y == p.y) {
         VNCEncodeLog(encoder, "VNCEncodeCursor: no warp to (%4d,%4d), found exact match\n", p.x,
                      p.y);
      } else if (verbose) {
         VNCEncodeLog(encoder,
                      "VNCEncodeCursor: no warp to (%4d,%4d), found close match (%4d,%4d)\n", p.x,
                      p.y, match.x, match.y);
      }
      return false;
   }
   // Long after the last input the ordinary path already reports the move, because FollowsClient
   // is false then. A warp is needed just for an unexplained move soon after input, which that
   // path would suppress as an echo.
   if (!VNCEncodeCursorIsReflection(encoder)) {
      if (verbose) {
         const double diff =
             encoder->lastOSPositionTime - std::max(encoder->lastAbsTime, encoder->lastRelTime);
         VNCEncodeLog(encoder, "VNCEncodeCursor: reflect to (%4d,%4d) (diffTime=%.3f sec), \n", p.x,
                      p.y, diff);
      }
      return false;
   }
   if (verbose) {
      VNCEncodeLog(encoder, "VNCEncodeCursor: warp to (%4d,%4d), yay!\n", p.x, p.y);
   }
   VNCEncodeCursorPosHistory_Add(&encoder->warpPositions, p);
   // SetCursorPosition and SendPositionMessage read this to bypass their echo tests. It stays set
   // until the position is sent or an ordinary move replaces it.
   encoder->warpPending = true;
   if (encoder->dyn.simulateWarps != 0) {
      if (verbose) {
         VNCEncodeLog(encoder, "VNCEncodeCursor: simulating warp to (%4d,%4d) as user input\n", p.x,
                      p.y);
      }
      VNCServerOSMouseEvent e{};
      e.absolute = 1;
      e.x = p.x;
      e.y = p.y;
      VNCConnectionManagerGetServerOS()->InjectMouseEvent(&e);
   }
   return true;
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

bool VNCEncodeCursorIsReflection(VNCEncoder *encoder)
{
   const bool on = WarpDetection(encoder);
   // The setting is in milliseconds and the clock values are in seconds: 100 becomes 0.1.
   const double delay = on ? static_cast<double>(encoder->dyn.minCursorReflectionDelayMs) * 0.001
                           : kDefaultReflectDelay;
   // The last values are kept so that the log line appears on a change and not on every call.
   if (!encoder->warpDetectLogged || on != encoder->warpDetectOn ||
       delay != encoder->reflectDelay) {
      encoder->warpDetectLogged = true;
      encoder->warpDetectOn = on;
      encoder->reflectDelay = delay;
      if (Verbose(encoder)) {
         VNCEncodeLog(encoder,
                      "VNCEncodeCursor: cursor warping detection is %s, "
                      "minReflectionDelay=%.3f sec\n",
                      on ? "enabled" : "disabled", delay);
      }
   }
   // Input of either kind counts, whichever came later. With a delay of 0.25 s and input at 10.00,
   // an OS position at 10.10 is a reflection and one at 10.40 is not. The caller must have stored
   // the time of the OS position before asking.
   const double input = std::max(encoder->lastAbsTime, encoder->lastRelTime);
   return encoder->lastOSPositionTime - input < delay;
}

void VNCEncodeCursor_Init(VNCEncoder *encoder)
{
   VNCEncodeCursorPosHistory_Init(&encoder->clientPositions);
   VNCEncodeCursorPosHistory_Init(&encoder->warpPositions);
   // Gives sendCursor and the cropped size valid values before the first update; the flag below
   // makes that update report the visibility.
   ChooseCursor(encoder);
   encoder->updateFlags |= kVNCUpdateCursorState;
}

void VNCEncodeCursor_Exit(VNCEncoder *encoder)
{
   // The encoder owns osCursor. sendCursor borrows either that or the static default, so it is
   // cleared and never freed.
   VNCUtil_FreeMKSCursor(encoder->osCursor);
   encoder->osCursor = nullptr;
   encoder->sendCursor = nullptr;
}

void VNCEncode_DefineCursor(VNCEncoder *encoder, const MKSCursor *cursor)
{
   Lock(encoder);
   if (cursor != nullptr && encoder->osCursor != nullptr &&
       RasterCursor_DiffCursors(cursor, encoder->osCursor) == 0) {
      Unlock(encoder); /* the shape the client has (sources report it again on every subscribe) */
      return;
   }
   VNCUtil_FreeMKSCursor(encoder->osCursor);
   encoder->osCursor = nullptr;
   // A null or empty cursor leaves osCursor null, and ChooseCursor then falls back to the
   // transparent pixel.
   if (cursor != nullptr && cursor->width > 0 && cursor->height > 0) {
      if (cursor->kind == MKS_CURSOR_ALPHA) {
         VNCUtil_CopyMKSCursor(cursor, &encoder->osCursor);
      } else if (cursor->kind == MKS_CURSOR_MASK || cursor->kind == MKS_CURSOR_PLANAR) {
         /* Both planes at 4 bytes a pixel, the form every writer here reads. */
         encoder->osCursor = RasterCursor_ConvertAndXorTo32Bpp(cursor, nullptr);
         if (encoder->osCursor == nullptr) {
            VNCEncodeLog(encoder, "%s: cursor planes of depth %u/%u are not supported\n", __func__,
                         cursor->maskDepth, cursor->imageBpp);
         }
      } else {
         Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
      }
   }
   // It may still point at the shape freed above. Null makes the next update choose again before
   // anything is read through it.
   encoder->sendCursor = nullptr;
   encoder->cursorImageInvisible = false;
   if (encoder->dyn.invisibleCursor != 0 && encoder->osCursor != nullptr) {
      bool invisible = false;
      encoder->cursorImageInvisible =
          Raster_IsCursorImageInvisible(encoder->osCursor, &invisible) && invisible;
   }
   VNCEncodeNoteStateChange(encoder, kVNCUpdateCursorImage);
   Unlock(encoder);
}

void VNCEncode_SetCursorVisibility(VNCEncoder *encoder, bool visible)
{
   Lock(encoder);
   if (visible != encoder->cursorVisible) {
      encoder->cursorVisible = visible;
      // The state flag is enough: it makes the next update run ChooseCursor, which requests the
      // image too when the shape to send changes.
      VNCEncodeNoteStateChange(encoder, kVNCUpdateCursorState);
   }
   Unlock(encoder);
}

void VNCEncode_SetCursorPosition(VNCEncoder *encoder, int32_t x, int32_t y)
{
   Lock(encoder);
   const double now = VNCEncodeNow();
   // Stored before the tests below, since DetectWarp and FollowsClient measure the time since the
   // last input against it. A repeated position refreshes it as well.
   encoder->lastOSPositionTime = now;
   // cursorX and cursorY are relative to the origin for this kind of connection: with an origin of
   // (400,200), a report of (500,300) becomes (100,100). The shift has to precede the comparison.
   if (encoder->kind == VNC_CONNECTION_COLLABORATION) {
      x -= encoder->originX;
      y -= encoder->originY;
   }
   if (x == encoder->cursorX && y == encoder->cursorY) {
      Unlock(encoder);
      return;
   }
   VNCEncodeManager_NoteUserInteraction(false);
   const bool warp = DetectWarp(encoder, {x, y});
   // An ordinary move overrides a warp that still waits for the timer, so the newer position is
   // judged by the usual rules.
   if (!warp) {
      encoder->warpPending = false;
   }
   // Set before anything is sent, because SendPositionMessage and the timer take the position from
   // the encoder.
   encoder->cursorX = x;
   encoder->cursorY = y;
   // A warp skips both tests, since its closeness to the client's input would make it look like an
   // echo.
   if (!(warp && encoder->warpPending)) {
      if (FollowsClient(encoder)) {
         Unlock(encoder);
         return;
      }
      if (!ReflectionPossible(encoder)) {
         VNCEncodeNoteStateChange(encoder, kVNCUpdateCursorPosition);
         Unlock(encoder);
         return;
      }
   }
   // With a timer running, storing the position is enough, as the timer sends the newest one.
   // After a pause, moves at 0, 3 and 6 ms send the first at once, set a timer for 10 ms on the
   // second, and let that timer deliver the third.
   if (!encoder->reflectTimerPending) {
      if (now - encoder->lastReflectTime > kPositionInterval) {
         SendPositionMessage(encoder, now);
      } else {
         VNCEncodeAddDelayedCallbackInt(encoder, ReflectTimer, "VNCEncodeReflectCursorPosition",
                                        encoder->lastReflectTime + kPositionInterval, 0);
         encoder->reflectTimerPending = true;
      }
   }
   Unlock(encoder);
}

void VNCEncodeCursor_Update(VNCEncoder *encoder, VNCEncodeBuf *buf, VNCEncodeBuf *side)
{
   // Must come before the image test below, because ChooseCursor can raise the image flag itself
   // after a change of visibility.
   if ((encoder->updateFlags & (kVNCUpdateCursorImage | kVNCUpdateCursorState)) != 0 ||
       encoder->sendCursor == nullptr) {
      ChooseCursor(encoder);
   }
   const bool cache = CacheEnabled(encoder);
   if ((encoder->updateFlags & kVNCUpdateCursorImage) != 0) {
      bool send = true;
      if (cache) {
         const uint64_t hash = HashCursor(encoder->sendCursor);
         encoder->cursorHash = hash;
         // A shape the client holds costs just a use message, and the image is left out of the
         // frame.
         if (InCache(encoder, hash) || encoder->cursorUseCachedPending) {
            encoder->cursorUseCachedPending = true;
            send = false;
         } else {
            encoder->cursorStoreNewPending = true;
            // The client now shows the new image, so the last use message no longer describes its
            // state. Without this, going from A to a new B and back to A would look already
            // announced, and the client would keep showing B.
            encoder->cursorAnnouncedValid = false;
         }
      } else {
         // Without the cache the image goes out each time, and leftover cache state must not lead
         // to messages if the cache is enabled later.
         encoder->cursorUseCachedPending = false;
         encoder->cursorStoreNewPending = false;
         encoder->cursorAnnouncedValid = false;
      }
      if (send) {
         WriteImage(encoder, buf);
      }
      encoder->updateFlags &= ~kVNCUpdateCursorImage;
   }
   // While the cursor is hidden the flag stays set, so the latest position goes out once it is
   // shown again.
   if ((encoder->updateFlags & kVNCUpdateCursorPosition) != 0 && encoder->cursorVisible &&
       VNCEncodeHasCap(encoder, VNC_CAP_CURSOR_POSITION)) {
      // A position that echoes the client's input is dropped, but its flag is cleared below all
      // the same, so it does not come up again in the next update.
      if (encoder->warpPending || !FollowsClient(encoder)) {
         VNCEncodePutRect(buf, static_cast<uint32_t>(encoder->cursorX),
                          static_cast<uint32_t>(encoder->cursorY), 0, 0, kEncodingCursorPosition,
                          0);
         if (Verbose(encoder)) {
            VNCEncodeLog(encoder, "VNCEncodeCursor: sending OS cursor (%4d,%4d) to client\n",
                         encoder->cursorX, encoder->cursorY);
         }
      }
      encoder->warpPending = false;
      encoder->updateFlags &= ~kVNCUpdateCursorPosition;
   }
   if ((encoder->updateFlags & kVNCUpdateCursorState) != 0) {
      if (VNCEncodeHasCap(encoder, VNC_CAP_CURSOR_STATE)) {
         // Bit 0 carries the visibility and bit 1 is set in both cases, giving 3 for visible and 2
         // for hidden.
         VNCEncodePut16(VNCEncodePutRect(buf, 0, 0, 0, 0, kEncodingCursorState, 2),
                        encoder->cursorVisible ? 3 : 2);
         if (Verbose(encoder)) {
            VNCEncodeLog(encoder,
                         "VNCEncodeCursor: sending OS cursor state to client (visible=%d)\n",
                         encoder->cursorVisible ? 1 : 0);
         }
      }
      encoder->updateFlags &= ~kVNCUpdateCursorState;
   }
   // Left until the image step has settled cursorHash and which of the two flags applies.
   if (cache && (encoder->cursorStoreNewPending || encoder->cursorUseCachedPending)) {
      FlushCacheMessages(encoder, side);
   }
}

void VNCEncodeCursor_ProcessMsg(VNCEncoder *encoder, const uint8_t *msg, uint32_t)
{
   // Each message here may mean that the client's cache or shape differs from what was announced,
   // so the next use message must not be suppressed.
   encoder->cursorAnnouncedValid = false;
   uint64_t hash;
   // Offset 5 is not aligned for a 64-bit read, hence the copy. The byte order is the host's, as
   // in WriteCacheMessage.
   memcpy(&hash, msg + 5, sizeof hash);
   switch (msg[4]) {
   case kOpCleared:
      // Lookups stop at the count, so the old hashes need no clearing.
      encoder->cursorCacheCount = 0;
      break;
   case kOpRemove:
      RemoveFromCache(encoder, hash);
      break;
   case kOpMiss:
      // The client lacks the shape it was told to use. Once the current hash is gone, the next
      // update no longer finds it in the cache and sends the full image with a store message.
      RemoveFromCache(encoder, encoder->cursorHash);
      VNCEncodeNoteStateChange(encoder, kVNCUpdateCursorImage);
      break;
   // Store and use travel from server to client, so they end up here too when a client sends them.
   default:
      Log("VNCENCODE %d VLKCursorCache: unsupported message\n", static_cast<int>(encoder->cnx));
      VNCEncodeHandleError(encoder, VNC_ERR_UNSUPPORTED_MESSAGE);
      break;
   }
}
