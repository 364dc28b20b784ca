// The switching region encoder: a text child and a software video child, chosen from frame to
// frame by the smoothed entropy of sampled hot blocks (those changing at more than 0.9 of the
// highest rate). The resting child accumulates every change, so on becoming active it first
// sends what changed while it rested.

#include "hostinfo.h"
#include "log.h"
#include "vncBitmask.h"
#include "vncEncodeRegionInt.h"
#include "vncEncodeRegionTypes.h"
#include "vncEncodeRegionVideoInt.h"
#include "vncEncodeVideoRect.h"
#include "vncError.h"
#include "vncFreqMap.h"
#include "vncProtocol.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Runs two child encoders behind one interface and lets one of them write each frame. Every
// request feeds a map of change frequency; when that map yields hot blocks, their area and sampled
// entropy are smoothed, and the result may change the active child. The frame's changes then go
// into both children's masks, and the active child encodes from its own mask, which is cleared
// afterwards. The choice comes before the encode, so a switch takes effect in the same frame.
constexpr int kText = 0;
constexpr int kVideo = 1;
constexpr double kHotRatio = 0.9;
constexpr double kSwitchGapSec = 1.5;
constexpr double kStatusLogSec = 20.0;
// The gap between the two thresholds keeps the choice steady: between 4 and 8 the current child
// stays, so small swings around one value do not cause switching.
constexpr double kToVideoEntropy = 8.0;
constexpr double kToTextEntropy = 4.0;
constexpr double kToVideoArea = 40.0;
// The sample counter returns to 0 on reaching this value, one short of INT32_MAX, so its increment
// cannot overflow.
constexpr int32_t kSampleCounterWrap = 0x7ffffffe;

struct Child {
   VNCRegionEncoder *encoder = nullptr;
   VNCBitmask *dirty = nullptr;
};

// As with the other encoders, head must remain the first member for the casts from the framework's
// pointer.
struct SwitchEncoder {
   VNCRegionEncoder head;
   Child child[2];
   // Index into child. decide changes it together with head.type, and the two must agree.
   int32_t active = kText;
   VNCFreqMap *freqMap = nullptr;
   VNCBitmask *hot = nullptr;
   int32_t rowsPerGroup = 1;
   int32_t groupEntries = 1;
   std::vector<uint32_t> groupCounts;
   double lastSwitch = 0;
   double lastStatus = 0;
   int32_t sampleCounter = 0;
   double entropy = 0;
   bool textIsFlarn = false;
   double hotArea = 0;
   uint32_t width = 0;
   uint32_t height = 0;
};

} // namespace

// Sums -s * log2(s) over a histogram of grey values, where s is a bin's count divided by the
// fullest bin's count, not by the number of pixels. One flat colour gives 0, and so do two equally
// frequent values. One value on 16 pixels plus 30 values on 8 pixels each gives 30 x 0.5 = 15, so
// results above 8 are possible. An empty area gives 0.
double VNCEncodeRegionSwitchBlockEntropy(const uint8_t *pixels, int32_t stride, uint32_t width,
                                         uint32_t height)
{
   uint32_t bins[256] = {};
   for (uint32_t y = 0; y < height; y++) {
      const uint8_t *p = pixels + (ptrdiff_t)y * stride;
      for (uint32_t x = 0; x < width; x++) {
         // Pixels take four bytes, of which the first three are averaged; the result is at most
         // 255 and fits the bins.
         bins[(p[4 * x] + p[4 * x + 1] + p[4 * x + 2]) / 3]++;
      }
   }
   const uint32_t top = *std::max_element(bins, bins + 256);
   double sum = 0;
   for (uint32_t c : bins) {
      if (c > 0) {
         const double share = (double)c / top;
         sum -= share * std::log2(share);
      }
   }
   return sum;
}

namespace {

void destroySwitch(VNCRegionEncoder *head)
{
   auto *e = reinterpret_cast<SwitchEncoder *>(head);
   for (Child &c : e->child) {
      VNCRegionEncoder_Destroy(c.encoder);
      VNCBitmask_Destroy(c.dirty);
   }
   VNCFreqMap_Destroy(e->freqMap);
   VNCBitmask_Destroy(e->hot);
   delete e;
}

// Both children are initialised even if the first one fails, and the first non-zero result is
// returned. A child that does not use the cache is still called, with zeros.
int32_t initUpdateCache(VNCRegionEncoder *head, uint32_t flags, uint32_t slotCount,
                        uint32_t slotShare, uint32_t privateKiB, uint32_t slotOffset,
                        VNCFlarnL2Cache *sharedCache)
{
   auto *e = reinterpret_cast<SwitchEncoder *>(head);
   int32_t result = 0;
   for (Child &c : e->child) {
      const int32_t r =
          VNCRegionEncoder_UsesUpdateCache(c.encoder)
              ? VNCRegionEncoder_InitUpdateCache(c.encoder, flags, slotCount, slotShare, privateKiB,
                                                 slotOffset, sharedCache)
              : VNCRegionEncoder_InitUpdateCache(c.encoder, 0, 0, 0, 0, 0, nullptr);
      result = result != 0 ? result : r;
   }
   return result;
}

int32_t prepareEncode(VNCRegionEncoder *head, VNCEncodeBuf *buf)
{
   auto *e = reinterpret_cast<SwitchEncoder *>(head);
   return VNCRegionEncoder_PrepareEncode(e->child[e->active].encoder, buf);
}

// Goes to both children, not just the active one, because the resting child can take over later.
void sendCMFHeaders(VNCRegionEncoder *head, VNCEncodeBuf *buf)
{
   auto *e = reinterpret_cast<SwitchEncoder *>(head);
   for (Child &c : e->child) {
      if (VNCRegionEncoder_NeedsDeflateCMFHeaders(c.encoder)) {
         VNCRegionEncoder_SendCMFHeaders(c.encoder, buf);
      }
   }
}

// Steps 4 to 6: hot area, sampled entropy, smoothing.
void measure(SwitchEncoder *e, const VNCRegionEncoderFrame *frame, uint32_t count)
{
   const uint64_t blocks = (uint64_t)((e->width + 15) / 16) * ((e->height + 15) / 16);
   // Share of hot blocks in percent. On 1920x1080 there are 120 x 68 = 8160 blocks, so 408 hot
   // ones are 5 percent and raise a hotArea of 0 to 0.25.
   const double percent = blocks > 0 ? (double)count * 100 / (double)blocks : (double)count * 100;
   e->hotArea = 0.95 * e->hotArea + 0.05 * percent;

   // Limits the work to at most 19 blocks per frame. Up to 19 hot blocks are all sampled; with 100
   // the step is 10 and ten are taken.
   const uint32_t step = count > 9 ? count / 10 : 1;
   int32_t cursor = -1;
   int32_t x;
   int32_t y;
   double sum = 0;
   uint32_t samples = 0;
   // The counter shifts the starting point from call to call, so that different blocks get
   // sampled. With a step of 10, counter 0 starts at the 1st hot block and counter 3 at the 4th,
   // followed by the 14th.
   uint32_t k = (uint32_t)e->sampleCounter % step + 1;
   while (VNCBitmask_FindNextNthSetBlock(e->hot, k, &cursor, &x, &y)) {
      // Blocks at the right and bottom edges may be cut off: at a width of 1366, the block at x =
      // 1360 is 6 pixels wide.
      const uint32_t w = std::min<uint32_t>(16, e->width - (uint32_t)x);
      const uint32_t h = std::min<uint32_t>(16, e->height - (uint32_t)y);
      sum += VNCEncodeRegionSwitchBlockEntropy(
          frame->pixels + (ptrdiff_t)y * frame->stride + (ptrdiff_t)x * 4, frame->stride, w, h);
      samples++;
      k = step;
   }
   e->sampleCounter = e->sampleCounter >= kSampleCounterWrap ? 0 : e->sampleCounter + 1;
   if (samples > 0) {
      // Each frame moves the average 4 percent of the way. From 0, with samples steady at 20, it
      // passes the video threshold of 8 on the 13th frame (about 8.24).
      e->entropy = 0.04 * (sum / samples) + 0.96 * e->entropy;
   }
}

// Step 7: the decision, made at most once per 1.5 s of request time.
void decide(SwitchEncoder *e, const VNCRegionEncoderFrame *frame, VNCEncodeBuf *buf)
{
   const double t = frame->captureTime;
   // The wait counts from the last switch, or from creation. Once it is over, the choice is
   // examined on every call until a switch happens; the status log below waits behind the same
   // test.
   if (t - e->lastSwitch <= kSwitchGapSec) {
      return;
   }
   const VNCRegionEncoderConfig &c = e->head.config;
   int target = e->active;
   // High entropy alone moves a text child to video unless that child is the flarn encoder, which
   // also needs a smoothed hot area above 40 percent. The way back looks at entropy only.
   if (e->active == kText && e->entropy > kToVideoEntropy &&
       (e->hotArea > kToVideoArea || !e->textIsFlarn)) {
      target = kVideo;
   } else if (e->active == kVideo && e->entropy < kToTextEntropy) {
      target = kText;
   }
   if (target != e->active) {
      e->active = target;
      e->head.type = target == kVideo ? VNC_REGENC_SWITCH_VIDEO : VNC_REGENC_SWITCH_TEXT;
      Log("RegEnc-Switch: %d Screen %d switching to %s encoder.\n", (int)c.id, (int)c.screenIndex,
          VNCRegionEncoder_GetName(e->child[target].encoder));
      e->lastSwitch = e->lastStatus = t;
      if (c.dynamicConfig.watermark) {
         VNCBitmask_SetXYWH(e->child[target].dirty, 0, 0, 15, 15);
      }
      // Leaving video ends the stream with an empty rectangle. It lands in the buffer ahead of the
      // text child's output, because the encode follows this call.
      if (target == kText) {
         VNCEncodeVideoRect(buf, c.rect, VNC_ENCODING_H264_RECT, kVNCVideoFlagEndOfStream,
                            (uint16_t)c.screenIndex, nullptr, 0);
      }
   }
   if (t - e->lastStatus > kStatusLogSec) {
      if (c.dynamicConfig.encoderLogLevel != 0) {
         Log("VNCENCODE %d RegEnc-Switch: Screen %d [%s] encoder for %d seconds with entropy %f.",
             (int)c.id, (int)c.screenIndex, VNCRegionEncoder_GetName(e->child[e->active].encoder),
             (int)(t - e->lastSwitch), e->entropy);
      }
      e->lastStatus = t;
   }
}

int32_t encodeSwitch(VNCRegionEncoder *head, const VNCRegionEncoderFrame *frame, VNCEncodeBuf *buf)
{
   auto *e = reinterpret_cast<SwitchEncoder *>(head);
   VNCFreqMap_NoteTime(e->freqMap, frame->captureTime);
   if (frame->dirtyMask != nullptr) {
      VNCFreqMap_NoteDirty(e->freqMap, frame->dirtyMask);
   }
   uint32_t count = 0;
   VNCFreqMap_GetBitmaskAboveRatioWithSkiplist(
       e->freqMap, e->hot, &count, (uint32_t)e->rowsPerGroup, e->groupCounts.data(), kHotRatio);
   // Without hot blocks nothing is measured: entropy and area keep their values and no switch can
   // happen in this frame.
   if (count > 0) {
      measure(e, frame, count);
      decide(e, frame, buf);
   }
   // Done after the decision and before the encode, so the child that has just become active has
   // this frame's changes as well as those from its rest.
   for (Child &c : e->child) {
      if (frame->dirtyMask != nullptr) {
         VNCBitmask_Union(c.dirty, frame->dirtyMask);
      }
   }
   Child &a = e->child[e->active];
   // Works on a copy, so the caller's frame keeps its own mask while the child sees its
   // accumulated one.
   VNCRegionEncoderFrame childFrame = *frame;
   childFrame.dirtyMask = a.dirty;
   const int32_t result = VNCRegionEncoder_Encode(a.encoder, &childFrame, buf);
   if (result != VNC_SUCCESS) {
      Warning("RegEnc-Switch: %d Screen %d [%s] encode returned error %d\n", (int)head->config.id,
              (int)head->config.screenIndex, VNCRegionEncoder_GetName(a.encoder), (int)result);
   }
   // The framework sees the active child's state as that of the switching encoder, so when the
   // video child goes idle, so does this one.
   VNCRegionEncoder_GetEncodeState(a.encoder, &head->encodeState, &head->stateTime);
   // Clears the active child's mask, even after an error; the resting child's mask keeps growing.
   VNCBitmask_Clear(a.dirty);
   return result;
}

} // namespace

// Needs both children and returns null if either cannot be created. The first frame goes to the
// text child unless a switch comes before it.
VNCRegionEncoder *VNCEncodeRegionSwitch_Create(const VNCRegionEncoderConfig *config,
                                               const VNCRegionEncoderCaps *caps)
{
   auto *e = new SwitchEncoder();
   VNCRegionEncoderInit(&e->head, config, 0, 0);
   e->head.encode = encodeSwitch;
   e->head.destroy = destroySwitch;
   e->head.initUpdateCache = initUpdateCache;
   e->head.prepareEncode = prepareEncode;
   e->head.sendCMFHeaders = sendCMFHeaders;
   const VNCRegionEncoderCaps noCaps = {};
   const VNCRegionEncoderCaps k = caps != nullptr ? *caps : noCaps;
   const uint32_t flags = VNC_REGENC_SELECT_FLAGS(1, config->dynamicConfig.allowFlarnCodec,
                                                  config->dynamicConfig.allowAdaptive);
   // Each child gets its own copy of the config, so a change made while creating one does not
   // reach the other or the caller.
   VNCRegionEncoderConfig textConfig = *config;
   e->child[kText].encoder = VNCRegionEncoder_CreateTextEncoder(&textConfig, k, flags);
   if (e->child[kText].encoder == nullptr) {
      Warning("%s: could not create a child text encoder.\n", "VNCEncodeRegionSwitch_Create");
      destroySwitch(&e->head);
      return nullptr;
   }
   VNCRegionEncoderConfig videoConfig = *config;
   e->child[kVideo].encoder = VNCRegionEncoder_CreateSoftwareVideoEncoder(&videoConfig, k, flags);
   if (e->child[kVideo].encoder == nullptr) {
      Warning("%s: could not create a child software video encoder.\n",
              "VNCEncodeRegionSwitch_Create");
      destroySwitch(&e->head);
      return nullptr;
   }
   e->textIsFlarn = VNCRegionEncoder_GetType(e->child[kText].encoder) == VNC_REGENC_FLARN;
   e->width = VNCRegionEncoderExtent(config->rect.left, config->rect.right);
   e->height = VNCRegionEncoderExtent(config->rect.top, config->rect.bottom);
   for (Child &c : e->child) {
      c.dirty = VNCBitmask_Create(e->width, e->height, 16);
      // Both masks start full, so whichever child becomes active first covers the whole screen in
      // its first frame.
      VNCBitmask_Set(c.dirty);
   }
   const double now = VNCRegionEncoderNow();
   e->freqMap = VNCFreqMap_Create(e->width, e->height, now);
   e->hot = VNCBitmask_Create(e->width, e->height, 16);
   // Splits the block rows into groups for the frequency map's counts. A height of 1080 gives 67
   // rows, 67 / 25 = 2.68, so 2 rows per group and 67 / 2 + 1 = 34 entries. A height of 300 gives
   // 18 rows, one per group and 19 entries.
   const int32_t rows = (int32_t)(e->height / 16);
   if (rows / 25.0 >= 1) {
      e->rowsPerGroup = (int32_t)(rows / 25.0);
      e->groupEntries = rows / e->rowsPerGroup + 1;
   } else {
      e->rowsPerGroup = 1;
      e->groupEntries = rows + 1;
   }
   e->groupCounts.assign((size_t)e->groupEntries + 1, 0);
   // Starts the 1.5 second wait at creation, so early measurements cannot cause a switch at once.
   e->lastSwitch = now;
   e->active = kText;
   e->head.type = VNC_REGENC_SWITCH_TEXT;
   const VNCRegionEncoder *t = e->child[kText].encoder;
   const VNCRegionEncoder *v = e->child[kVideo].encoder;
   // A need of either child becomes a need of the whole, hence the "or"; several frames in flight
   // require both children to allow it, hence the "and".
   e->head.usesSharedCache =
       VNCRegionEncoder_UsesSharedCache(t) || VNCRegionEncoder_UsesSharedCache(v);
   e->head.needsDeflateCMFHeaders =
       VNCRegionEncoder_NeedsDeflateCMFHeaders(t) || VNCRegionEncoder_NeedsDeflateCMFHeaders(v);
   e->head.allowMultipleInflightFrames = VNCRegionEncoder_AllowMultipleInflightFrames(t) &&
                                         VNCRegionEncoder_AllowMultipleInflightFrames(v);
   return &e->head;
}
