// A test-only build of the 19 entry points of the H.264 library that the software H.264 encoder
// binds: it records what the encoder hands it, calls the QP callback with scripted kinds and
// bit counts from four threads, and returns scripted NAL units or failures. Built once complete
// and once without x264_nal_encode.

#include "fakeX264.h"

#include <cstdlib>
#include <cstring>
#include <thread>

// Plays the library's part without compressing anything, so a test can see what the encoder passes
// in and decide what comes back. One global FakeX264State, handed out by fakeX264State(), carries
// both directions: the test fills its scripted fields before a call and reads the recorded ones
// after. Open wraps the caller's extension block in a FakeEncoder, encode uses the callbacks and
// arrays in that block, and close frees it.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

FakeX264State gState;

// What an x264_t handle really points to. ext is copied at open, so the pointers in it must stay
// valid for later encodes; nal points into payload, so a returned NAL lasts until the next
// scripted one or close.
struct FakeEncoder {
   VNCX264Extension ext;
   int width;
   int height;
   x264_nal_t nal;
   std::vector<uint8_t> payload;
};

FakeEncoder *fake(x264_t *h)
{
   return reinterpret_cast<FakeEncoder *>(h);
}

// Holds only when p is the start of a whole VNCX264Param; with a bare x264_param_t, reaching ext
// would run past its end.
VNCX264Param *full(x264_param_t *p)
{
   return reinterpret_cast<VNCX264Param *>(p);
}

} // namespace

FAKE_EXPORT FakeX264State *fakeX264State()
{
   return &gState;
}

FAKE_EXPORT x264_t *x264_encoder_open_164(x264_param_t *p)
{
   std::lock_guard<std::mutex> guard(gState.mutex);
   gState.param = *full(p);
   gState.opens++;
   // The parameters and the count are already recorded, so a scripted failure still shows up as an
   // open.
   if (gState.failOpen) {
      return nullptr;
   }
   auto *f = new FakeEncoder();
   f->ext = full(p)->ext;
   f->width = full(p)->param.i_width;
   f->height = full(p)->param.i_height;
   return reinterpret_cast<x264_t *>(f);
}

FAKE_EXPORT int x264_encoder_encode(x264_t *h, x264_nal_t **nals, int *count, x264_picture_t *in,
                                    x264_picture_t *)
{
   FakeEncoder *f = fake(h);
   std::vector<FakeX264Call> calls;
   int sliceCount;
   {
      // The script is copied and the lock dropped before the callbacks, so getQP runs without the
      // mutex held.
      std::lock_guard<std::mutex> guard(gState.mutex);
      gState.encodes++;
      calls = gState.calls;
      sliceCount = gState.sliceCount;
   }
   auto run = [&](int thread) {
      for (FakeX264Call &c : calls) {
         // Each call belongs to one thread, so c.answer needs no lock and calls of one slice keep
         // their order: slices 1 and 5 both run on thread 1.
         if (c.slice % 4 != thread) {
            continue;
         }
         const VNCX264SliceCounts counts = c.counts;
         const int kind = c.kind >= 0 ? c.kind : f->ext.mbKind[c.mb];
         c.answer = f->ext.getQP(f->ext.context, sliceCount, c.slice, c.bits, c.mb, nullptr, kind,
                                 &counts);
      }
   };
   std::thread threads[3] = {std::thread(run, 1), std::thread(run, 2), std::thread(run, 3)};
   run(0);
   for (std::thread &t : threads) {
      t.join();
   }
   std::lock_guard<std::mutex> guard(gState.mutex);
   gState.calls = calls;
   // Partial macroblocks count as whole ones: 100 x 50 gives 7 x 4 = 28.
   const size_t mbs = (size_t)((f->width + 15) / 16) * ((f->height + 15) / 16);
   if (!gState.qpOut.empty()) {
      // A short script leaves the remaining QPs as they were; a long one is cut at the macroblock
      // count.
      memcpy(f->ext.mbQP, gState.qpOut.data(), std::min(mbs, gState.qpOut.size()));
   }
   gState.lastMbInfo.assign(in->prop.mb_info, in->prop.mb_info + mbs);
   gState.lastMbKind.assign(f->ext.mbKind, f->ext.mbKind + mbs);
   const VNCX264BlitHint *hint = f->ext.blitHint;
   gState.lastBlitMoved = hint != nullptr && hint->moved != nullptr;
   gState.lastBlitDx = gState.lastBlitMoved ? hint->dx : 0;
   gState.lastBlitDy = gState.lastBlitMoved ? hint->dy : 0;
   gState.lastLuma.clear();
   // Copied row by row to drop the stride padding.
   for (int row = 0; row < f->height; row++) {
      const uint8_t *line = in->img.plane[0] + (size_t)row * in->img.i_stride[0];
      gState.lastLuma.insert(gState.lastLuma.end(), line, line + f->width);
   }
   // The mutex is held here, so this callback must not lock the state.
   if (f->ext.updatePlanes != nullptr) {
      f->ext.updatePlanes(f->ext.context, in->img.plane[0], in->img.plane[1], in->img.plane[2],
                          in->img.i_stride[0], in->img.i_stride[1], in->img.i_stride[2]);
   }
   *count = 0;
   // Failure is returned only after the callbacks and recording, so a failed encode can be
   // inspected too.
   if (gState.encodeResult < 0) {
      return gState.encodeResult;
   }
   if (!gState.nal.empty()) {
      f->payload = gState.nal;
      f->nal = x264_nal_t();
      f->nal.p_payload = f->payload.data();
      f->nal.i_payload = (int)f->payload.size();
      *nals = &f->nal;
      *count = 1;
   }
   return (int)f->payload.size();
}

FAKE_EXPORT void x264_encoder_close(x264_t *h)
{
   std::lock_guard<std::mutex> guard(gState.mutex);
   gState.closes++;
   delete fake(h);
}

FAKE_EXPORT void x264_picture_init(x264_picture_t *pic)
{
   memset(pic, 0, sizeof *pic);
}

FAKE_EXPORT int x264_picture_alloc(x264_picture_t *pic, int csp, int width, int height)
{
   std::lock_guard<std::mutex> guard(gState.mutex);
   gState.pictureCsp = csp;
   gState.pictureWidth = width;
   gState.pictureHeight = height;
   if (gState.failPictureAlloc) {
      return -1;
   }
   // I444 gets three full planes; any other format gets luma and one chroma plane of half its
   // size, so 64 x 32 takes 2048 and 1024 bytes.
   const bool full444 = csp == X264_CSP_I444;
   const size_t luma = (size_t)width * height;
   pic->img.i_csp = csp;
   pic->img.i_plane = full444 ? 3 : 2;
   pic->img.plane[0] = static_cast<uint8_t *>(calloc(luma, 1));
   pic->img.plane[1] = static_cast<uint8_t *>(calloc(full444 ? luma : luma / 2, 1));
   pic->img.plane[2] = full444 ? static_cast<uint8_t *>(calloc(luma, 1)) : nullptr;
   pic->img.i_stride[0] = width;
   pic->img.i_stride[1] = width;
   pic->img.i_stride[2] = full444 ? width : 0;
   return 0;
}

FAKE_EXPORT void x264_picture_clean(x264_picture_t *pic)
{
   for (uint8_t *&p : pic->img.plane) {
      // Nulling the pointers makes a repeated clean harmless.
      free(p);
      p = nullptr;
   }
}

FAKE_EXPORT void x264_param_default(x264_param_t *p)
{
   // Clears ext as well, so the caller must fill in its extension after this.
   memset(full(p), 0, sizeof(VNCX264Param));
}

FAKE_EXPORT int x264_param_default_preset(x264_param_t *p, const char *, const char *)
{
   x264_param_default(p);
   return 0;
}

FAKE_EXPORT int x264_encoder_reconfig(x264_t *, x264_param_t *)
{
   return 0;
}
FAKE_EXPORT void x264_encoder_parameters(x264_t *h, x264_param_t *p)
{
   full(p)->ext = fake(h)->ext;
}
FAKE_EXPORT int x264_encoder_headers(x264_t *, x264_nal_t **, int *count)
{
   *count = 0;
   return 0;
}
FAKE_EXPORT int x264_encoder_delayed_frames(x264_t *)
{
   return 0;
}
FAKE_EXPORT int x264_encoder_maximum_delayed_frames(x264_t *)
{
   return 0;
}
FAKE_EXPORT void x264_encoder_intra_refresh(x264_t *) {}
FAKE_EXPORT int x264_encoder_invalidate_reference(x264_t *, int64_t)
{
   return 0;
}
FAKE_EXPORT int x264_param_parse(x264_param_t *, const char *, const char *)
{
   return 0;
}
FAKE_EXPORT void x264_param_apply_fastfirstpass(x264_param_t *) {}
FAKE_EXPORT int x264_param_apply_profile(x264_param_t *, const char *)
{
   return 0;
}
#ifndef FAKE_X264_WITHOUT_NAL_ENCODE
FAKE_EXPORT void x264_nal_encode(x264_t *, uint8_t *, x264_nal_t *) {}
#endif
