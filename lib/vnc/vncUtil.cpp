// Lookups over the protocol tables, the pixel format, cursor records and process CPU time.

#include "vncUtil.h"

#include "util.h"
#include "vlkAssert.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr const char *kUnknown = "[UNKNOWN]";

struct EncodingRow {
   int32_t encoding;
   const char *name;
};

#define VNC_ENCODING_ROW(id, number, name) {(int32_t)(number), name},
constexpr EncodingRow kEncodings[] = {VNC_ENCODING_TABLE(VNC_ENCODING_ROW)};
#undef VNC_ENCODING_ROW
static_assert(VLK_ARRAYSIZE(kEncodings) == VNC_CAP_COUNT, "one row per capability bit");
static_assert(VNC_CAP_COUNT == 43, "the protocol has 43 capability bits");

struct NameRow {
   uint32_t id;
   const char *name;
};

#define VNC_NAME_ROW(id, type, name) {type, name},
constexpr NameRow kClientMessages[] = {VNC_CLIENT_MESSAGE_TABLE(VNC_NAME_ROW)};
constexpr NameRow kServerMessages[] = {VNC_SERVER_MESSAGE_TABLE(VNC_NAME_ROW)};
constexpr NameRow kVlkClientMessages[] = {VNC_VLK_CLIENT_MESSAGE_TABLE(VNC_NAME_ROW)};
constexpr NameRow kVlkServerMessages[] = {VNC_VLK_SERVER_MESSAGE_TABLE(VNC_NAME_ROW)};
#undef VNC_NAME_ROW

template <size_t N> const char *lookupName(const NameRow (&rows)[N], uint32_t id)
{
   for (const NameRow &row : rows) {
      if (row.id == id) {
         return row.name;
      }
   }
   return kUnknown;
}

template <size_t N> bool isOneOf(const int32_t (&set)[N], int32_t encoding)
{
   for (int32_t e : set) {
      if (e == encoding) {
         return true;
      }
   }
   return false;
}

constexpr int32_t kRectEncodings[] = {
    0,
    2,
    4,
    6,
    7,
    8,
    15,
    16,
    17,
    VNC_ENCODING_JPEG_RECT,
    VNC_ENCODING_H264_RECT,
    VNC_ENCODING_H264_MP4_RECT,
    VNC_ENCODING_H264_YUV444_RECT,
};

constexpr int32_t kVelkorEncodings[] = {
    VNC_ENCODING_ROP_FILL_RECT,   VNC_ENCODING_JPEG_RECT,       VNC_ENCODING_H264_RECT,
    VNC_ENCODING_H264_MP4_RECT,   VNC_ENCODING_DEFINE_CURSOR,   VNC_ENCODING_CURSOR_STATE,
    VNC_ENCODING_CURSOR_POSITION, VNC_ENCODING_TYPEMATIC_INFO,  VNC_ENCODING_LED_STATE,
    VNC_ENCODING_MODE_CHANGE,     VNC_ENCODING_SERVER_PUSH,     VNC_ENCODING_VLK_SERVER_CAPS,
    VNC_ENCODING_VLK_FRAME_STAMP, VNC_ENCODING_TOPOLOGY_CHANGE, VNC_ENCODING_VLK_UNIFIED_CAPS,
};

constexpr int32_t kCursorEncodings[] = {
    VNC_ENCODING_DEFINE_CURSOR,
    VNC_ENCODING_CURSOR_STATE,
    VNC_ENCODING_CURSOR_POSITION,
};

// Bytes of one 32-bit plane of the cursor.
size_t planeBytes(const MKSCursor *cursor)
{
   return (size_t)4 * cursor->width * cursor->height;
}

void verifyMaskForm(const MKSCursor *cursor)
{
   VERIFY(cursor->maskDepth == 24 && cursor->imageBpp == 32);
}

uint8_t *duplicate(const void *src, size_t bytes)
{
   auto *copy = static_cast<uint8_t *>(UtilSafeMalloc0(bytes));
   memcpy(copy, src, bytes);
   return copy;
}

} // namespace

const char *VNCUtil_CapBitInfo(uint32_t bit, int32_t *encoding, const char **name)
{
   if (bit >= VNC_CAP_COUNT) {
      return nullptr;
   }
   if (encoding != nullptr) {
      *encoding = kEncodings[bit].encoding;
   }
   if (name != nullptr) {
      *name = kEncodings[bit].name;
   }
   return kEncodings[bit].name;
}

uint32_t VNCUtil_EncodingToCapBit(int32_t encoding)
{
   for (uint32_t bit = 0; bit < VNC_CAP_COUNT; bit++) {
      if (kEncodings[bit].encoding == encoding) {
         return bit;
      }
   }
   return VNC_CAP_COUNT;
}

const char *VNCUtil_EncodingToString(int32_t encoding)
{
   const uint32_t bit = VNCUtil_EncodingToCapBit(encoding);
   return bit < VNC_CAP_COUNT ? kEncodings[bit].name : kUnknown;
}

bool VNCUtil_IsRectEncoding(int32_t encoding)
{
   return isOneOf(kRectEncodings, encoding);
}

bool VNCUtil_IsVelkorEncoding(int32_t encoding)
{
   return isOneOf(kVelkorEncodings, encoding);
}

bool VNCUtil_IsVelkorCursorEncoding(int32_t encoding)
{
   return isOneOf(kCursorEncodings, encoding);
}

const char *VNCUtil_EncodingRectToCodec(int32_t encoding)
{
   switch (encoding) {
   case VNC_ENCODING_H264_RECT:
   case VNC_ENCODING_H264_YUV444_RECT:
      return "H264-HEVC";
   case VNC_ENCODING_FLARN_CODEC_RECT:
      return "Flarn";
   case VNC_ENCODING_TIGHT_PNG_RECT:
   case VNC_ENCODING_JPEG_RECT:
   case VNC_ENCODING_ROP_FILL_RECT:
      return "Adaptive";
   default:
      return kUnknown;
   }
}

const char *VNCUtil_ClientMessageIDToString(uint32_t type)
{
   return lookupName(kClientMessages, type);
}

const char *VNCUtil_ServerMessageIDToString(uint32_t type)
{
   return lookupName(kServerMessages, type);
}

const char *VNCVLKUtil_ClientMessageIDToString(uint32_t subType)
{
   return lookupName(kVlkClientMessages, subType & 0xffu);
}

const char *VNCVLKUtil_ServerMessageIDToString(uint32_t subType)
{
   return lookupName(kVlkServerMessages, subType & 0xffu);
}

bool VNCUtil_ValidatePixelFormat(const VNCPixelFormat *format)
{
   return format->bitsPerPixel == 32 && (format->depth == 24 || format->depth == 32) &&
          format->bigEndian <= 1 && format->trueColor == 1;
}

void VNCUtil_FillPixelFormat(VNCPixelFormat *format)
{
   memset(format, 0, sizeof *format);
   format->bitsPerPixel = 32;
   format->depth = 24;
   format->bigEndian = 0;
   format->trueColor = 1;
   format->redMaxBE = htons(255);
   format->greenMaxBE = htons(255);
   format->blueMaxBE = htons(255);
   format->redShift = 16;
   format->greenShift = 8;
   format->blueShift = 0;
}

void VNCUtil_FreeMKSCursor(MKSCursor *cursor)
{
   if (cursor == nullptr) {
      return;
   }
   if (cursor->kind == MKS_CURSOR_MASK || cursor->kind == MKS_CURSOR_PLANAR) {
      free(cursor->andMask);
      free(cursor->xorImage);
   } else if (cursor->kind == MKS_CURSOR_ALPHA) {
      free(cursor->alphaImage);
   }
   free(cursor);
}

void VNCUtil_CopyMKSCursor(const MKSCursor *src, MKSCursor **dst)
{
   MKSCursor *copy = nullptr;
   if (src != nullptr && src->width != 0 && src->height != 0) {
      copy = static_cast<MKSCursor *>(UtilSafeCalloc0(1, sizeof *copy));
      copy->kind = src->kind;
      copy->width = src->width;
      copy->height = src->height;
      copy->hotX = src->hotX < src->width ? src->hotX : src->width - 1;
      copy->hotY = src->hotY < src->height ? src->hotY : src->height - 1;
      const size_t bytes = planeBytes(src);
      if (src->kind == MKS_CURSOR_MASK) {
         verifyMaskForm(src);
         copy->maskDepth = src->maskDepth;
         copy->imageBpp = src->imageBpp;
         copy->andMask = duplicate(src->andMask, bytes);
         copy->xorImage = duplicate(src->xorImage, bytes);
      } else if (src->kind == MKS_CURSOR_ALPHA) {
         copy->alphaImage = reinterpret_cast<uint32_t *>(duplicate(src->alphaImage, bytes));
      } else {
         NOT_IMPLEMENTED();
      }
   }
   // The old cursor goes only now, so that copying a cursor over itself works.
   VNCUtil_FreeMKSCursor(*dst);
   *dst = copy;
}

bool VNCUtil_CompareMKSCursor(const MKSCursor *a, const MKSCursor *b)
{
   if (a == b) {
      return true;
   }
   if (a == nullptr || b == nullptr || a->kind != b->kind || a->hotX != b->hotX ||
       a->hotY != b->hotY || a->width != b->width || a->height != b->height) {
      return false;
   }
   const size_t bytes = planeBytes(a);
   if (a->kind == MKS_CURSOR_MASK) {
      verifyMaskForm(a);
      verifyMaskForm(b);
      return memcmp(a->andMask, b->andMask, bytes) == 0 &&
             memcmp(a->xorImage, b->xorImage, bytes) == 0;
   }
   if (a->kind == MKS_CURSOR_ALPHA) {
      return memcmp(a->alphaImage, b->alphaImage, bytes) == 0;
   }
   NOT_IMPLEMENTED();
}

double VNCUtil_ProcessCPUTime(void)
{
   return (double)clock() / 1000000.0;
}

double VNCUtil_SystemCPUTime(void)
{
   NOT_IMPLEMENTED();
}
