// "libx264.so.164.5": the H.264 library build with the parameter extension that the software
// H.264 encoder expects (vncX264Ext.h), over the distribution's x264 (libx264.so.164), which it
// opens privately and forwards every entry point to.
//
// x264 has no per-macroblock QP callback, so the layer asks the caller before each picture:
// every macroblock not marked constant in mb_info gets the caller's QP, slice by slice on as
// many threads, and the answers become x264's per-macroblock QP offsets around a QP forced for
// the picture. x264 applies offsets only with adaptive quantisation, which its constant-QP mode
// turns off: a constant-QP request is therefore run as CRF with a vanishing AQ strength (the
// offsets alone move the QP) and no macroblock tree. The bit counts handed to the callback are
// estimates from the QPs given so far. A constant macroblock is coded kConstantQPRise steps
// above the QP the caller put in mbQP (which stays as it is): at its own QP x264 codes hundreds
// of them again in every picture of a still 1080p screen, a full analysis each, the residual
// against their reference (coded at that QP) never quantising to nothing; a little coarser it
// does and they stay skipped. The few it still codes settle at that coarser QP.
// The block-move hint and keepDeblockingOff have no x264 counterpart and are not used.
//
// x264 asks for transparent huge pages for each large buffer (its frames' planes), which the
// kernel then backs in whole 2 MiB pages, rounding every buffer up: about 4 MiB more per 1080p
// encoder for no measurable speed. Opening an encoder turns transparent huge pages off for the
// process (nothing else in it asks for them; the setting passes to child processes).
//
// Without the distribution's library every entry point fails cleanly: no encoder, -1, 0 delayed
// frames, or nothing done.

#include "vncX264Ext.h"

#include <dlfcn.h>
#include <sys/prctl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#define VLK_X264_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr const char *kRealLibrary = "libx264.so.164";
constexpr int kBaseQP = 26;
constexpr float kTinyAqStrength = 1e-4f;
constexpr double kBitsAtBaseQP = 2400.0;
constexpr int kConstantQPRise = 2;

struct Real {
   x264_t *(*open)(x264_param_t *);
   int (*reconfig)(x264_t *, x264_param_t *);
   void (*parameters)(x264_t *, x264_param_t *);
   int (*headers)(x264_t *, x264_nal_t **, int *);
   int (*encode)(x264_t *, x264_nal_t **, int *, x264_picture_t *, x264_picture_t *);
   void (*close)(x264_t *);
   int (*delayedFrames)(x264_t *);
   int (*maxDelayedFrames)(x264_t *);
   void (*intraRefresh)(x264_t *);
   int (*invalidateReference)(x264_t *, int64_t);
   void (*pictureInit)(x264_picture_t *);
   int (*pictureAlloc)(x264_picture_t *, int, int, int);
   void (*pictureClean)(x264_picture_t *);
   void (*paramDefault)(x264_param_t *);
   int (*paramParse)(x264_param_t *, const char *, const char *);
   int (*paramDefaultPreset)(x264_param_t *, const char *, const char *);
   void (*paramApplyFastFirstPass)(x264_param_t *);
   int (*paramApplyProfile)(x264_param_t *, const char *);
   void (*nalEncode)(x264_t *, uint8_t *, x264_nal_t *);
   bool complete;
};

template <typename T> bool bindReal(void *handle, T &slot, const char *name)
{
   slot = reinterpret_cast<T>(dlsym(handle, name));
   return slot != nullptr;
}

// The distribution's library, opened once; complete is false when it cannot be had.
const Real &real()
{
   static Real r = [] {
      Real x = {};
      void *h = dlopen(kRealLibrary, RTLD_NOW | RTLD_LOCAL);
      if (h == nullptr) {
         return x;
      }
      bool ok = bindReal(h, x.open, "x264_encoder_open_164");
      ok = bindReal(h, x.reconfig, "x264_encoder_reconfig") && ok;
      ok = bindReal(h, x.parameters, "x264_encoder_parameters") && ok;
      ok = bindReal(h, x.headers, "x264_encoder_headers") && ok;
      ok = bindReal(h, x.encode, "x264_encoder_encode") && ok;
      ok = bindReal(h, x.close, "x264_encoder_close") && ok;
      ok = bindReal(h, x.delayedFrames, "x264_encoder_delayed_frames") && ok;
      ok = bindReal(h, x.maxDelayedFrames, "x264_encoder_maximum_delayed_frames") && ok;
      ok = bindReal(h, x.intraRefresh, "x264_encoder_intra_refresh") && ok;
      ok = bindReal(h, x.invalidateReference, "x264_encoder_invalidate_reference") && ok;
      ok = bindReal(h, x.pictureInit, "x264_picture_init") && ok;
      ok = bindReal(h, x.pictureAlloc, "x264_picture_alloc") && ok;
      ok = bindReal(h, x.pictureClean, "x264_picture_clean") && ok;
      ok = bindReal(h, x.paramDefault, "x264_param_default") && ok;
      ok = bindReal(h, x.paramParse, "x264_param_parse") && ok;
      ok = bindReal(h, x.paramDefaultPreset, "x264_param_default_preset") && ok;
      ok = bindReal(h, x.paramApplyFastFirstPass, "x264_param_apply_fastfirstpass") && ok;
      ok = bindReal(h, x.paramApplyProfile, "x264_param_apply_profile") && ok;
      ok = bindReal(h, x.nalEncode, "x264_nal_encode") && ok;
      x.complete = ok;
      return x;
   }();
   return r;
}

VNCX264Param *full(x264_param_t *p)
{
   return reinterpret_cast<VNCX264Param *>(p);
}

// One open encoder: x264's and the extension it was opened with.
struct Layer {
   x264_t *x264;
   VNCX264Extension ext;
   int mbCols;
   int mbRows;
   int slices;
   int qpMin;
   int qpMax;
   int baseQP;
   std::vector<float> offsets;
};

Layer *layer(x264_t *h)
{
   return reinterpret_cast<Layer *>(h);
}

double bitsAt(int qp)
{
   return kBitsAtBaseQP * std::exp2((kBaseQP - qp) / 6.0);
}

// bitsAt of every H.264 QP, as the estimate is taken once per macroblock.
const std::array<double, 52> kBitsOfQP = [] {
   std::array<double, 52> t{};
   for (size_t qp = 0; qp < t.size(); qp++) {
      t[qp] = bitsAt((int)qp);
   }
   return t;
}();

double estimatedBits(int qp)
{
   return qp >= 0 && (size_t)qp < kBitsOfQP.size() ? kBitsOfQP[(size_t)qp] : bitsAt(qp);
}

// Asks the QPs of the macroblock rows [row0, row1) as slice `slice`.
void askSlice(Layer *l, const x264_picture_t *pic, int slice, int row0, int row1)
{
   VNCX264SliceCounts counts = {};
   double bits = 0;
   const VNCX264Extension &x = l->ext;
   uint8_t *info = pic->prop.mb_info;
   for (int row = row0; row < row1; row++) {
      for (int col = 0; col < l->mbCols; col++) {
         const int mb = row * l->mbCols + col;
         if (info != nullptr && (info[mb] & X264_MBINFO_CONSTANT) != 0) {
            const int qp = std::min(x.mbQP[mb] + kConstantQPRise, l->qpMax);
            l->offsets[(size_t)mb] = (float)(qp - l->baseQP);
            continue;
         }
         const int kind = x.mbKind[mb];
         int qp = x.getQP(x.context, l->slices, slice, (int)std::min(bits, 2e9), mb, nullptr, kind,
                          &counts);
         qp = std::min(std::max(qp, l->qpMin), l->qpMax);
         x.mbQP[mb] = (uint8_t)qp;
         l->offsets[(size_t)mb] = (float)(qp - l->baseQP);
         bits += estimatedBits(qp);
         if (kind == kVNCX264MbChanged) {
            counts.changed++;
         } else if (kind == kVNCX264MbChangingOften) {
            counts.changingOften++;
         } else if (kind == kVNCX264MbRefresh) {
            counts.refresh++;
         }
      }
   }
}

void askQPs(Layer *l, x264_picture_t *pic)
{
   const int n = std::max(1, std::min(l->slices, l->mbRows));
   std::vector<std::thread> threads;
   for (int s = 1; s < n; s++) {
      threads.emplace_back(askSlice, l, pic, s, s * l->mbRows / n, (s + 1) * l->mbRows / n);
   }
   askSlice(l, pic, 0, 0, l->mbRows / n);
   for (std::thread &t : threads) {
      t.join();
   }
   pic->prop.quant_offsets = l->offsets.data();
   pic->prop.quant_offsets_free = nullptr;
   pic->i_qpplus1 = l->baseQP + 1;
}

// Calls the real function when the library was loaded, else answers `failed`: an entry point
// never calls through a missing binding.
template <typename Ret, typename Fn, typename... Args>
Ret forward(Fn Real::*fn, Ret failed, Args... args)
{
   const Real &r = real();
   return r.complete ? (r.*fn)(args...) : failed;
}

template <typename Fn, typename... Args> void forwardVoid(Fn Real::*fn, Args... args)
{
   const Real &r = real();
   if (r.complete) {
      (r.*fn)(args...);
   }
}

constexpr int kFailed = -1;

} // namespace

VLK_X264_EXPORT x264_t *x264_encoder_open_164(x264_param_t *p)
{
   const Real &r = real();
   if (!r.complete || p == nullptr) {
      return nullptr;
   }
   VNCX264Param *f = full(p);
   x264_param_t q = f->param;
   if (q.rc.i_rc_method == X264_RC_CQP) {
      q.rc.i_rc_method = X264_RC_CRF;
      q.rc.f_rf_constant = (float)q.rc.i_qp_constant;
   }
   const bool perMB = f->ext.getQP != nullptr && f->ext.mbQP != nullptr && f->ext.mbKind != nullptr;
   if (perMB) {
      q.rc.i_aq_mode = X264_AQ_VARIANCE;
      q.rc.f_aq_strength = kTinyAqStrength;
      q.rc.b_mb_tree = 0;
   }
   Layer *l = new (std::nothrow) Layer();
   if (l == nullptr) {
      return nullptr;
   }
   // Best effort: a kernel without the setting keeps huge pages.
   (void)prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
   l->x264 = r.open(&q);
   if (l->x264 == nullptr) {
      delete l;
      return nullptr;
   }
   l->ext = f->ext;
   if (!perMB) {
      l->ext.getQP = nullptr;
   }
   l->mbCols = (q.i_width + 15) / 16;
   l->mbRows = (q.i_height + 15) / 16;
   l->slices = q.b_sliced_threads && q.i_slice_count > 0 ? q.i_slice_count : 1;
   l->qpMin = q.rc.i_qp_min;
   l->qpMax = std::min(q.rc.i_qp_max, 51);
   l->baseQP = std::min(std::max(kBaseQP, l->qpMin), l->qpMax);
   l->offsets.assign((size_t)l->mbCols * l->mbRows, 0.0f);
   return reinterpret_cast<x264_t *>(l);
}

VLK_X264_EXPORT int x264_encoder_reconfig(x264_t *h, x264_param_t *p)
{
   return h != nullptr && p != nullptr
              ? forward(&Real::reconfig, kFailed, layer(h)->x264, &full(p)->param)
              : kFailed;
}

VLK_X264_EXPORT void x264_encoder_parameters(x264_t *h, x264_param_t *p)
{
   if (h != nullptr && p != nullptr) {
      forwardVoid(&Real::parameters, layer(h)->x264, &full(p)->param);
      full(p)->ext = layer(h)->ext;
   }
}

VLK_X264_EXPORT int x264_encoder_headers(x264_t *h, x264_nal_t **nals, int *count)
{
   return h != nullptr ? forward(&Real::headers, kFailed, layer(h)->x264, nals, count) : kFailed;
}

VLK_X264_EXPORT int x264_encoder_encode(x264_t *h, x264_nal_t **nals, int *count,
                                        x264_picture_t *in, x264_picture_t *out)
{
   if (h == nullptr || !real().complete) {
      return kFailed;
   }
   Layer *l = layer(h);
   if (in != nullptr && l->ext.getQP != nullptr) {
      askQPs(l, in);
   }
   const int result = real().encode(l->x264, nals, count, in, out);
   if (in != nullptr && l->ext.updatePlanes != nullptr) {
      l->ext.updatePlanes(l->ext.context, in->img.plane[0], in->img.plane[1], in->img.plane[2],
                          in->img.i_stride[0], in->img.i_stride[1], in->img.i_stride[2]);
   }
   return result;
}

VLK_X264_EXPORT void x264_encoder_close(x264_t *h)
{
   if (h != nullptr) {
      forwardVoid(&Real::close, layer(h)->x264);
      delete layer(h);
   }
}

VLK_X264_EXPORT int x264_encoder_delayed_frames(x264_t *h)
{
   return h != nullptr ? forward(&Real::delayedFrames, 0, layer(h)->x264) : 0;
}

VLK_X264_EXPORT int x264_encoder_maximum_delayed_frames(x264_t *h)
{
   return h != nullptr ? forward(&Real::maxDelayedFrames, 0, layer(h)->x264) : 0;
}

VLK_X264_EXPORT void x264_encoder_intra_refresh(x264_t *h)
{
   if (h != nullptr) {
      forwardVoid(&Real::intraRefresh, layer(h)->x264);
   }
}

VLK_X264_EXPORT int x264_encoder_invalidate_reference(x264_t *h, int64_t pts)
{
   return h != nullptr ? forward(&Real::invalidateReference, kFailed, layer(h)->x264, pts)
                       : kFailed;
}

VLK_X264_EXPORT void x264_picture_init(x264_picture_t *pic)
{
   if (pic == nullptr) {
      return;
   }
   if (real().complete) {
      real().pictureInit(pic);
   } else {
      *pic = x264_picture_t{};
   }
}

VLK_X264_EXPORT int x264_picture_alloc(x264_picture_t *pic, int csp, int width, int height)
{
   return pic != nullptr ? forward(&Real::pictureAlloc, kFailed, pic, csp, width, height) : kFailed;
}

VLK_X264_EXPORT void x264_picture_clean(x264_picture_t *pic)
{
   if (pic != nullptr) {
      forwardVoid(&Real::pictureClean, pic);
   }
}

VLK_X264_EXPORT void x264_param_default(x264_param_t *p)
{
   if (p == nullptr) {
      return;
   }
   full(p)->ext = VNCX264Extension();
   forwardVoid(&Real::paramDefault, &full(p)->param);
}

VLK_X264_EXPORT int x264_param_parse(x264_param_t *p, const char *name, const char *value)
{
   return p != nullptr ? forward(&Real::paramParse, kFailed, &full(p)->param, name, value)
                       : kFailed;
}

VLK_X264_EXPORT int x264_param_default_preset(x264_param_t *p, const char *preset, const char *tune)
{
   if (p == nullptr) {
      return kFailed;
   }
   full(p)->ext = VNCX264Extension();
   return forward(&Real::paramDefaultPreset, kFailed, &full(p)->param, preset, tune);
}

VLK_X264_EXPORT void x264_param_apply_fastfirstpass(x264_param_t *p)
{
   if (p != nullptr) {
      forwardVoid(&Real::paramApplyFastFirstPass, &full(p)->param);
   }
}

VLK_X264_EXPORT int x264_param_apply_profile(x264_param_t *p, const char *profile)
{
   return p != nullptr ? forward(&Real::paramApplyProfile, kFailed, &full(p)->param, profile)
                       : kFailed;
}

VLK_X264_EXPORT void x264_nal_encode(x264_t *h, uint8_t *dst, x264_nal_t *nal)
{
   if (h != nullptr) {
      forwardVoid(&Real::nalEncode, layer(h)->x264, dst, nal);
   }
}
