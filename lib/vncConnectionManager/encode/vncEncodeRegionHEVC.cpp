// The software HEVC region encoder: changed spans into the picture, the whole picture through the
// distribution's x265, and a rest after 32 still requests in a row.

#include "hostinfo.h"
#include "log.h"
#include "vncBitmask.h"
#include "vncEncodeCodecLibrary.h"
#include "vncEncodeRegionInt.h"
#include "vncEncodeRegionTypes.h"
#include "vncEncodeRegionVideoInt.h"
#include "vncEncodeVideoRect.h"
#include "vncEncodeYUV.h"
#include "vncError.h"
#include "vncProtocol.h"

#include <x265.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Turns changed screen spans into an HEVC stream through an x265 library that is loaded at run
// time and called through a table of entry points. Creation checks the size, acquires the library,
// binds the function pointers, opens the encoder and allocates planes that live as long as the
// encoder object. Each encode call merges the frame's dirty mask into the encoder's own, converts
// those spans into the planes, hands x265 the whole picture and writes the returned NAL units as
// one video rectangle. Destruction closes the encoder before it releases the library, because the
// bound pointers lead into that library.
#define VNC_HEVC_STR2(x) #x
// Two levels are needed: the outer macro expands X265_BUILD to its number before the inner one
// quotes it. With a build of 199 the result is "199"; the inner macro alone would give
// "X265_BUILD".
#define VNC_HEVC_STR(x) VNC_HEVC_STR2(x)
// File name and open symbol both carry the build number of the header compiled against, so the
// library found has the x265_param and x265_picture layouts that this code fills in directly.
constexpr const char *kFile = "libx265.so." VNC_HEVC_STR(X265_BUILD);
constexpr const char *kOpenSymbol = "x265_encoder_open_" VNC_HEVC_STR(X265_BUILD);

constexpr int64_t kMaxBlocks = 0x21c0000;
constexpr int32_t kStillLimit = 30;
constexpr const char *kPrefix = "RegEnc-SW-HEVC: ";

// Indexes into kEntries, so both lists must keep the same order. A new entry goes at the same
// place in each, before kEntryCount.
enum Entry {
   kParamAlloc,
   kParamFree,
   kParamDefault,
   kParamParse,
   kParamApplyProfile,
   kParamDefaultPreset,
   kPictureAlloc,
   kPictureFree,
   kPictureInit,
   kEncoderOpen,
   kEncoderParameters,
   kEncoderReconfig,
   kEncoderHeaders,
   kEncoderEncode,
   kEncoderGetStats,
   kEncoderLog,
   kEncoderClose,
   kCleanup,
   kIntraRefresh,
   kCtuInfo,
   kSliceTypePocAndScenecut,
   kRefFrameList,
   kCsvlogOpen,
   kCsvlogFrame,
   kCsvlogEncode,
   kDitherImage,
   kSetAnalysisData,
   kEntryCount,
};

constexpr VNCCodecLibraryEntry kEntries[] = {
    {"x265_param_alloc", "x265_param_alloc"},
    {"x265_param_free", "x265_param_free"},
    {"x265_param_default", "x265_param_default"},
    {"x265_param_parse", "x265_param_parse"},
    {"x265_param_apply_profile", "x265_param_apply_profile"},
    {"x265_param_default_preset", "x265_param_default_preset"},
    {"x265_picture_alloc", "x265_picture_alloc"},
    {"x265_picture_free", "x265_picture_free"},
    {"x265_picture_init", "x265_picture_init"},
    {kOpenSymbol, kOpenSymbol},
    {"x265_encoder_parameters", "x265_encoder_parameters"},
    {"x265_encoder_reconfig", "x265_encoder_reconfig"},
    {"x265_encoder_headers", "x265_encoder_headers"},
    {"x265_encoder_encode", "x265_encoder_encode"},
    {"x265_encoder_get_stats", "x265_encoder_get_stats"},
    {"x265_encoder_log", "x265_encoder_log"},
    {"x265_encoder_close", "x265_encoder_close"},
    {"x265_cleanup", "x265_cleanup"},
    {"x265_encoder_intra_refresh", "x265_encoder_intra_refresh"},
    {"x265_encoder_ctu_info", "x265_encoder_ctu_info"},
    {"x265_get_slicetype_poc_and_scenecut", "x265_get_slicetype_poc_and_scenecut"},
    {"x265_get_ref_frame_list", "x265_get_ref_frame_list"},
    {"x265_csvlog_open", "x265_csvlog_open"},
    {"x265_csvlog_frame", "x265_csvlog_frame"},
    {"x265_csvlog_encode", "x265_csvlog_encode"},
    {"x265_dither_image", "x265_dither_image"},
    {"x265_set_analysis_data", "x265_set_analysis_data"},
};
// Catches a missing or surplus row, but not two rows in the wrong order; a swapped pair would bind
// a pointer to the wrong function.
static_assert(VLK_ARRAYSIZE(kEntries) == kEntryCount, "one name per entry point");

constexpr VNCCodecLibraryMessages kMessages = {
    "Library \"%s\" unavailable (%s), trying alternate.\n",
    "Library \"%s\" unavailable (%s)\n",
    "Loaded x265 shared library \"%s\"\n",
    "Unloading x265 shared library \"%s\"\n",
    "DLSYM: Failed to resolve %s: %s\n",
};

// One loader for the whole process, built on first use. The encoders share it through acquire and
// release, and the library file setter below acts on the same object.
VNCCodecLibrary &library()
{
   static VNCCodecLibrary lib(kFile, kEntries, kEntryCount, kMessages);
   return lib;
}

// The subset of entry points that the encoder calls, with signatures written out by hand; they
// must match x265.h, since the cast in bind hides a mismatch from the compiler.
struct Api {
   x265_param *(*paramAlloc)();
   void (*paramFree)(x265_param *);
   void (*paramDefault)(x265_param *);
   int (*paramDefaultPreset)(x265_param *, const char *, const char *);
   void (*pictureInit)(x265_param *, x265_picture *);
   x265_encoder *(*open)(x265_param *);
   int (*encode)(x265_encoder *, x265_nal **, uint32_t *, x265_picture *, x265_picture *);
   void (*close)(x265_encoder *);
};

// The slot's own type decides the cast, so nothing checks that the entry belongs to that slot.
// Call it only while the library is held.
template <typename T> void bind(T &slot, Entry e)
{
   slot = reinterpret_cast<T>(library().entry(e));
}

// head has to stay the first member: callers hold a pointer to it, and encodeFrame and
// destroyEncoder cast that pointer back to the whole object.
struct HEVCEncoder {
   VNCRegionEncoder head;
   VNCBitmask *dirty = nullptr;
   x265_picture picture = {};
   x265_picture *pic = nullptr;
   // Y, U and V samples kept from frame to frame. Spans that did not change keep their earlier
   // conversion, which is why converting the dirty spans is enough to give x265 a full picture.
   std::vector<uint8_t> planes[3];
   int32_t stillCount = 0;
   int32_t lastDirtyBlocks = 0;
   uint32_t width = 0; // screen
   uint32_t height = 0;
   uint32_t pictureWidth = 0; // even, and at least one coding tree unit
   uint32_t pictureHeight = 0;
   uint32_t frames = 0;
   uint32_t screenNum = 0;
   bool yuv444 = false;
   bool fullRange = false; // signalled and converted
   // Set at creation and cleared once a rectangle has been written, so the first data the client
   // gets carries the reset flag even if earlier calls failed or returned nothing.
   bool resetPending = false;
   bool frameWritten = false;
   x265_encoder *x265 = nullptr;
   Api api = {};
   // Tells destroyEncoder whether acquire succeeded, so that a creation that failed there does not
   // release a library it never got.
   bool libraryHeld = false;
   int64_t pts = 0;
};

// The attribute counts parameters from 1: the format is the third and its arguments start at the
// fourth, which lets the compiler check every call.
void hevcFrameLog(bool warning, uint32_t id, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void hevcFrameLog(bool warning, uint32_t id, const char *fmt, ...)
{
   char text[1024];
   va_list args;
   va_start(args, fmt);
   vsnprintf(text, sizeof text, fmt, args);
   va_end(args);
   if (warning) {
      Warning("VNCENCODE %u %s%s", id, kPrefix, text);
   } else {
      Log("VNCENCODE %u %s%s", id, kPrefix, text);
   }
}

// Also the clean-up path of create, so it has to cope with an object built only in part: x265 and
// libraryHeld tell which steps were reached.
void destroyEncoder(VNCRegionEncoder *head)
{
   auto *e = reinterpret_cast<HEVCEncoder *>(head);
   VNCBitmask_Destroy(e->dirty);
   if (e->x265 != nullptr) {
      // Pictures still in the library's lookahead are freed only by draining it.
      x265_nal *nals = nullptr;
      uint32_t count = 0;
      while (e->api.encode(e->x265, &nals, &count, nullptr, nullptr) > 0) {
      }
      e->api.close(e->x265);
   }
   if (e->libraryHeld) {
      library().release(kPrefix);
   }
   delete e;
}

// Encodes one request. The result is an error only when x265 reports one; a call that yields no
// NAL units still succeeds, and then no rectangle is written.
int32_t encodeFrame(VNCRegionEncoder *head, const VNCRegionEncoderFrame *frame, VNCEncodeBuf *buf)
{
   auto *e = reinterpret_cast<HEVCEncoder *>(head);
   const VNCRegionEncoderConfig &c = head->config;
   if (frame->dirtyMask != nullptr) {
      VNCBitmask_Union(e->dirty, frame->dirtyMask);
   }
   e->lastDirtyBlocks = (int32_t)VNCBitmask_PopCount(e->dirty);
   // Any change restarts the count. Without changes the old value is compared before the
   // increment: still requests 1 to 31 see 0 to 30 and encode the same picture again, and request
   // 32 sees 31 > 30 and goes idle. Later still requests stay idle, because the count is not reset
   // here.
   if (e->lastDirtyBlocks > 0) {
      e->stillCount = 0;
   } else if (e->stillCount++ > kStillLimit) {
      if (c.dynamicConfig.encoderLogLevel != 0) {
         hevcFrameLog(false, c.id, "Stopping until new dirty regions detected.");
      }
      e->frameWritten = false;
      head->encodeState = VNC_REGENC_STATE_IDLE;
      VNCBitmask_Clear(e->dirty);
      return VNC_SUCCESS;
   }

   // Screen size and picture size are passed separately because the picture can be larger; the
   // difference is the padding at the right and bottom.
   const VNCYUVPlanes planes = {{e->planes[0].data(), e->planes[1].data(), e->planes[2].data()},
                                {e->pic->stride[0], e->pic->stride[1], e->pic->stride[2]},
                                e->width,
                                e->height,
                                e->pictureWidth,
                                e->pictureHeight};
   const VNCYUVLayout layout = e->yuv444 ? VNCYUVLayout::I444 : VNCYUVLayout::I420;
   int32_t cursor = -1;
   Rect r;
   while (VNCBitmask_IterateSpans(e->dirty, &cursor, &r)) {
      VNCEncodeYUVConvertSpan(layout, e->fullRange, planes, frame->pixels, frame->stride,
                              (uint32_t)r.left, (uint32_t)r.top, (uint32_t)(r.right - r.left),
                              (uint32_t)(r.bottom - r.top));
   }

   x265_nal *nals = nullptr;
   uint32_t nalCount = 0;
   // Timestamps are a plain picture counter, rising by one with each picture handed over. Idle
   // requests return earlier and use up no number.
   e->pic->pts = e->pts++;
   const int rc = e->api.encode(e->x265, &nals, &nalCount, e->pic, nullptr);
   int32_t result = VNC_SUCCESS;
   if (rc < 0) {
      hevcFrameLog(true, c.id, "x265_encoder_encode failed: %d", rc);
      result = VNC_ERR_INTERNAL;
   } else if (rc > 0 && nalCount > 0) {
      if (c.dynamicConfig.encoderLogLevel > 2) {
         hevcFrameLog(false, c.id, "Screen: %d Frame: %4d nalCount: %d size: %6d", e->screenNum,
                      e->frames, nalCount, nals[0].sizeBytes);
      }
      e->frames++;
      // One picture can come back as several NAL units, such as parameter sets followed by slice
      // data. They are joined in the order given, so that the client receives them in a single
      // rectangle.
      std::vector<uint8_t> data;
      for (uint32_t i = 0; i < nalCount; i++) {
         data.insert(data.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
      }
      // HEVC data travels under the H264 rectangle encodings; the HEVC flag is what marks the
      // payload, and the encoding tells 4:4:4 from 4:2:0.
      VNCEncodeVideoRect(buf, c.rect,
                         e->yuv444 ? VNC_ENCODING_H264_YUV444_RECT : VNC_ENCODING_H264_RECT,
                         e->resetPending ? kVNCVideoFlagHEVCReset : kVNCVideoFlagHEVCData,
                         (uint16_t)e->screenNum, data.data(), (uint32_t)data.size());
      e->resetPending = false;
   }
   e->frameWritten = true;
   head->encodeState = VNC_REGENC_STATE_REFINE;
   head->stateTime = 0;
   // Cleared after a failure too. The changed pixels are already in the planes, so the next
   // picture that encodes still contains them.
   VNCBitmask_Clear(e->dirty);
   return result;
}

// Parameters after the defaults and the preset.
void setParameters(x265_param *p, const HEVCEncoder &e)
{
   // Puts the parameter sets in front of each keyframe. The encoder never asks for the headers
   // separately, so the stream has to carry them itself.
   p->bRepeatHeaders = 1;
   p->bframes = 0;
   p->lookaheadSlices = 0;
   p->sourceWidth = (int)e.pictureWidth;
   p->sourceHeight = (int)e.pictureHeight;
   p->fpsNum = 30;
   p->fpsDenom = 1;
   p->internalCsp = e.yuv444 ? X265_CSP_I444 : X265_CSP_I420;
   // The same flag selects the conversion in encodeFrame, so the range announced in the stream and
   // the range of the samples change together.
   if (e.fullRange) {
      p->vui.bEnableVideoSignalTypePresentFlag = 1;
      p->vui.videoFormat = 5;
      p->vui.bEnableVideoFullRangeFlag = 1;
      p->vui.bEnableColorDescriptionPresentFlag = 1;
      p->vui.colorPrimaries = 1;
      p->vui.transferCharacteristics = 1;
      p->vui.matrixCoeffs = 1;
   }
}

// Returns null when the size is refused, the library cannot be acquired, or x265 gives no
// parameters or encoder. From the acquire step on, each failure goes through destroyEncoder.
HEVCEncoder *create(const VNCRegionEncoderConfig &c)
{
   const int32_t width = (int32_t)VNCRegionEncoderExtent(c.rect.left, c.rect.right);
   const int32_t height = (int32_t)VNCRegionEncoderExtent(c.rect.top, c.rect.bottom);
   if (width == 0 || height == 0) {
      Warning("%sEmpty size, fail\n", kPrefix);
      return nullptr;
   }
   // Counted in 64 bits, since a side can reach INT32_MAX, where adding 15 would overflow, and the
   // product is larger still. A 1920x1080 screen gives 120 x 68 = 8160 blocks.
   const int64_t cols = ((int64_t)width + 15) / 16;
   const int64_t rows = ((int64_t)height + 15) / 16;
   if (cols * rows > kMaxBlocks) {
      Warning("%sRequested Frame size (%dx%d pixels) (%dx%d MBs) too big (%d MBs). Maximum frame "
              "size: %d MBs\n",
              kPrefix, width, height, (int)cols, (int)rows, (int)(cols * rows), (int)kMaxBlocks);
      return nullptr;
   }
   auto *e = new HEVCEncoder();
   VNCRegionEncoderInit(&e->head, &c, 0, 0);
   e->head.encode = encodeFrame;
   e->head.destroy = destroyEncoder;
   e->head.allowMultipleInflightFrames = 1;
   // The 4:4:4 format needs both the configuration and the client to allow it; otherwise the
   // encoder uses 4:2:0. Full range follows the same pattern.
   e->yuv444 = c.dynamicConfig.allowHEVCYUV444 && c.clientSupportsHEVCYUV444;
   e->fullRange = c.dynamicConfig.video.fullRange && c.clientSupportsFullRange;
   e->head.type = e->yuv444 ? VNC_REGENC_HEVC_444 : VNC_REGENC_HEVC_420;
   e->width = (uint32_t)width;
   e->height = (uint32_t)height;
   // Rounded up to even because 4:2:0 chroma has half the width and height: 1365 becomes 1366, and
   // 1366 stays.
   e->pictureWidth = ((uint32_t)width + 1) & ~1u;
   e->pictureHeight = ((uint32_t)height + 1) & ~1u;
   e->screenNum = c.screenIndex;
   if (!library().acquire(kPrefix)) {
      destroyEncoder(&e->head);
      return nullptr;
   }
   e->libraryHeld = true;
   Api &a = e->api;
   bind(a.paramAlloc, kParamAlloc);
   bind(a.paramFree, kParamFree);
   bind(a.paramDefault, kParamDefault);
   bind(a.paramDefaultPreset, kParamDefaultPreset);
   bind(a.pictureInit, kPictureInit);
   bind(a.open, kEncoderOpen);
   bind(a.encode, kEncoderEncode);
   bind(a.close, kEncoderClose);

   e->resetPending = true;
   x265_param *p = a.paramAlloc();
   if (p == nullptr) {
      Warning("%sFailed to allocate memory for params\n", kPrefix);
      destroyEncoder(&e->head);
      return nullptr;
   }
   a.paramDefault(p);
   // The preset with the zero-latency tuning: no lookahead, no B-frames and one frame thread (the
   // library's threads work on rows of the picture), so that every picture comes back from the
   // call that gave it; "ultrafast" alone holds pictures back for its lookahead and its frame
   // threads (ten at first, a third of a second at 30 frames a second).
   a.paramDefaultPreset(p, "ultrafast", "zerolatency");
   // x265 takes no picture smaller than one coding tree unit: a smaller screen is padded.
   e->pictureWidth = std::max(e->pictureWidth, p->maxCUSize);
   e->pictureHeight = std::max(e->pictureHeight, p->maxCUSize);
   setParameters(p, *e);
   e->x265 = a.open(p);
   if (e->x265 == nullptr) {
      Warning("%sFailed to open x265 encoder\n", kPrefix);
      a.paramFree(p);
      destroyEncoder(&e->head);
      return nullptr;
   }
   // The picture is initialised first and its fields are set afterwards, since pictureInit would
   // reset them.
   e->pic = &e->picture;
   a.pictureInit(p, e->pic);
   a.paramFree(p);
   // Planes of the even size (the padding repeats the last column and row).
   const uint32_t cw = e->yuv444 ? e->pictureWidth : e->pictureWidth / 2;
   const uint32_t ch = e->yuv444 ? e->pictureHeight : e->pictureHeight / 2;
   // Zero luma with chroma at the neutral 128 is the starting content. For a 1366x768 picture in
   // 4:2:0, each chroma plane holds 683 x 384 = 262272 bytes.
   e->planes[0].assign((size_t)e->pictureWidth * e->pictureHeight, 0);
   e->planes[1].assign((size_t)cw * ch, 128);
   e->planes[2].assign((size_t)cw * ch, 128);
   e->pic->colorSpace = e->yuv444 ? X265_CSP_I444 : X265_CSP_I420;
   e->pic->bitDepth = 8;
   e->pic->stride[0] = (int)e->pictureWidth;
   e->pic->stride[1] = e->pic->stride[2] = (int)cw;
   // x265 gets raw pointers into the vectors, so the vectors must not be resized while the encoder
   // lives.
   for (int i = 0; i < 3; i++) {
      e->pic->planes[i] = e->planes[i].data();
   }
   e->dirty = VNCBitmask_Create((uint32_t)width, (uint32_t)height, 16);
   // Everything starts dirty, so the first encode converts the entire screen even when the frame
   // brings no mask.
   VNCBitmask_Set(e->dirty);
   return e;
}

} // namespace

// A null config and any exception, such as a failed allocation, both end as null, so nothing is
// thrown at the caller.
VNCRegionEncoder *VNCEncodeRegionHEVC_Create(const VNCRegionEncoderConfig *config)
{
   try {
      HEVCEncoder *e = config != nullptr ? create(*config) : nullptr;
      return e != nullptr ? &e->head : nullptr;
   } catch (...) {
      return nullptr;
   }
}

// Null goes back to the file name built from the header's build number.
void VNCEncodeRegionHEVCSetLibraryFile(const char *file)
{
   library().setFile(file != nullptr ? file : kFile);
}
