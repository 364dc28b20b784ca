// The H.264 extension library's entry points, in a child process that loads the library by path:
// with the distribution's libx264 hidden (an empty file bound over it in a private mount
// namespace) each entry point fails cleanly, and with it an encoder opens and closes, and a
// 1080p encoder's buffers take no transparent huge pages.

#include "vncX264Ext.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// Three death tests each run one helper in a child that ends through exit, and the parent matches
// both the exit code and the text on stderr. One call sequence serves the hidden and the present
// library: the flag given to runEntryPoints flips the answer expected from the calls that report
// failure. Functions are looked up by name with entry(), so the library is loaded inside the
// child. Setup problems exit with codes from 3 to 9, which keeps them apart from the 1 that stands
// for a wrong answer.
constexpr const char kRealLibrary[] = "libx264.so.164";

template <typename Fn> Fn entry(void *lib, const char *name)
{
   // dlsym knows no types, so the signature in the template argument has to match the C
   // declaration exactly; neither compiler nor loader checks it.
   auto fn = reinterpret_cast<Fn>(dlsym(lib, name));
   if (fn == nullptr) {
      fprintf(stderr, "no entry point %s\n", name);
      exit(3);
   }
   return fn;
}

// Hides the distribution's library from this process: the loader then finds an empty file.
void hideRealLibrary()
{
   // RTLD_NOLOAD gives a handle only if the library is in the process already. Hiding the file
   // would then change nothing, because the loader would reuse the loaded copy.
   void *probe = dlopen(kRealLibrary, RTLD_LAZY | RTLD_NOLOAD);
   if (probe != nullptr) {
      fprintf(stderr, "%s is loaded already\n", kRealLibrary);
      exit(4);
   }
   char path[PATH_MAX];
   // The order matters: unshare gives the child its own mount table, and the recursive MS_PRIVATE
   // stops propagation, without which the bind could reach the rest of the system. It needs the
   // right to mount, so an unprivileged run ends with code 5.
   if (realpath("/usr/lib/x86_64-linux-gnu/libx264.so.164", path) == nullptr ||
       unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
       mount("/dev/null", path, nullptr, MS_BIND, nullptr) != 0) {
      perror("hiding the library");
      exit(5);
   }
}

// Runs every entry point; exits 0 when each answered as expected with the library present or
// missing.
void runEntryPoints(bool present)
{
   // RTLD_NOW resolves the library's function references here, so a missing one fails at this load
   // and not in the middle of a later call.
   void *lib = dlopen(VLK_X264_EXT_PATH, RTLD_NOW | RTLD_LOCAL);
   if (lib == nullptr) {
      fprintf(stderr, "%s\n", dlerror());
      exit(6);
   }
   int failures = 0;
   // Wrong answers are counted, not fatal, so one run names all of them.
   auto expect = [&](bool ok, const char *what) {
      if (!ok) {
         fprintf(stderr, "unexpected: %s\n", what);
         failures++;
      }
   };
   // The entry points take the extended record in place of x264's own.
   VNCX264Param param{};
   // The cast only satisfies the signature; the pointer still leads to a whole VNCX264Param, and a
   // bare x264_param_t must not take its place.
   auto *p = reinterpret_cast<x264_param_t *>(&param);
   entry<void (*)(x264_param_t *)>(lib, "x264_param_default")(p);
   int preset = entry<int (*)(x264_param_t *, const char *, const char *)>(
       lib, "x264_param_default_preset")(p, "ultrafast", "zerolatency");
   // Zero means success, so a result of -1 gives false == false and passes with the library
   // missing, and fails with it present.
   expect((preset == 0) == present, "x264_param_default_preset");
   // The size is set after the preset because x264_param_default_preset starts by resetting the
   // record to its defaults.
   param.param.i_width = 64;
   param.param.i_height = 64;
   int parsed = entry<int (*)(x264_param_t *, const char *, const char *)>(lib, "x264_param_parse")(
       p, "fps", "30");
   expect((parsed == 0) == present, "x264_param_parse");
   entry<void (*)(x264_param_t *)>(lib, "x264_param_apply_fastfirstpass")(p);
   int profile =
       entry<int (*)(x264_param_t *, const char *)>(lib, "x264_param_apply_profile")(p, "baseline");
   expect((profile == 0) == present, "x264_param_apply_profile");
   // pic has no initialiser, so the null plane expected below has to come from x264_picture_init,
   // in both modes.
   x264_picture_t pic;
   entry<void (*)(x264_picture_t *)>(lib, "x264_picture_init")(&pic);
   expect(pic.img.plane[0] == nullptr, "x264_picture_init");
   int alloc = entry<int (*)(x264_picture_t *, int, int, int)>(lib, "x264_picture_alloc")(
       &pic, X264_CSP_I420, 64, 64);
   expect((alloc == 0) == present, "x264_picture_alloc");
   entry<void (*)(x264_picture_t *)>(lib, "x264_picture_clean")(&pic);

   // x264.h appends its build number to this one name through a macro; dlsym needs the expanded
   // form, which has to change together with kRealLibrary.
   x264_t *h = entry<x264_t *(*)(x264_param_t *)>(lib, "x264_encoder_open_164")(p);
   expect((h != nullptr) == present, "x264_encoder_open_164");
   x264_nal_t *nals = nullptr;
   int count = 0;
   // With the library missing h is null from here on, and each remaining entry point has to cope
   // with it.
   int headers = entry<int (*)(x264_t *, x264_nal_t **, int *)>(lib, "x264_encoder_headers")(
       h, &nals, &count);
   expect((headers > 0) == present, "x264_encoder_headers");
   // A null input picture asks the encoder to flush. Nothing was queued, so only the failing case
   // has an answer to check.
   int encoded = entry<int (*)(x264_t *, x264_nal_t **, int *, x264_picture_t *, x264_picture_t *)>(
       lib, "x264_encoder_encode")(h, &nals, &count, nullptr, &pic);
   expect(present || encoded < 0, "x264_encoder_encode");
   int reconfig = entry<int (*)(x264_t *, x264_param_t *)>(lib, "x264_encoder_reconfig")(h, p);
   expect(present || reconfig < 0, "x264_encoder_reconfig");
   entry<void (*)(x264_t *, x264_param_t *)>(lib, "x264_encoder_parameters")(h, p);
   int delayed = entry<int (*)(x264_t *)>(lib, "x264_encoder_delayed_frames")(h);
   int maxDelayed = entry<int (*)(x264_t *)>(lib, "x264_encoder_maximum_delayed_frames")(h);
   expect(present || (delayed == 0 && maxDelayed == 0), "x264_encoder_*delayed_frames");
   entry<void (*)(x264_t *)>(lib, "x264_encoder_intra_refresh")(h);
   int invalidated =
       entry<int (*)(x264_t *, int64_t)>(lib, "x264_encoder_invalidate_reference")(h, 0);
   expect(present || invalidated < 0, "x264_encoder_invalidate_reference");
   if (!present) {
      // Called only without the library, since x264 itself would read through the null NAL
      // pointer.
      entry<void (*)(x264_t *, uint8_t *, x264_nal_t *)>(lib, "x264_nal_encode")(h, nullptr,
                                                                                 nullptr);
   }
   entry<void (*)(x264_t *)>(lib, "x264_encoder_close")(h);
   fprintf(stderr, "%d unexpected answers\n", failures);
   // EXPECT_EXIT needs the statement to end the process, not return. The code counts as well as
   // the text: 10 failures would also match "0 unexpected answers", but exit with 1.
   exit(failures == 0 ? 0 : 1);
}

// The process's anonymous memory in transparent huge pages, in KiB; -1 when unreadable.
long anonHugeKiB()
{
   std::ifstream in("/proc/self/smaps_rollup");
   std::string key;
   long value = -1;
   // Reading word by word skips the header and the other fields; "AnonHugePages: 2048 kB" yields
   // 2048.
   while (in >> key) {
      if (key == "AnonHugePages:") {
         in >> value;
         return value;
      }
   }
   return -1;
}

// Whether the kernel gives huge pages to memory that asks for them.
bool hugePagesOffered()
{
   std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
   std::string line;
   // The kernel puts the active mode in brackets: "always [madvise] never" counts as offered,
   // "always madvise [never]" does not. A file that cannot be read counts as not offered.
   return std::getline(in, line) && line.find("[never]") == std::string::npos;
}

// Encodes a few 1920x1080 frames through the library; exits 0 when the process then holds no
// transparent huge pages and has them turned off.
void encodeWithoutHugePages()
{
   void *lib = dlopen(VLK_X264_EXT_PATH, RTLD_NOW | RTLD_LOCAL);
   if (lib == nullptr) {
      fprintf(stderr, "%s\n", dlerror());
      exit(6);
   }
   VNCX264Param param{};
   auto *p = reinterpret_cast<x264_param_t *>(&param);
   entry<void (*)(x264_param_t *)>(lib, "x264_param_default")(p);
   // One such NV12 frame takes 1920 x 1080 x 1.5 = 3110400 bytes, more than a 2 MiB huge page, so
   // its buffers are large enough to be backed by one.
   param.param.i_width = 1920;
   param.param.i_height = 1080;
   param.param.i_csp = X264_CSP_NV12;
   param.param.i_threads = 1;
   param.param.rc.i_rc_method = X264_RC_CQP;
   param.param.rc.i_qp_constant = 30;
   param.param.i_log_level = X264_LOG_NONE;
   x264_t *h = entry<x264_t *(*)(x264_param_t *)>(lib, "x264_encoder_open_164")(p);
   if (h == nullptr) {
      fprintf(stderr, "no encoder\n");
      exit(7);
   }
   x264_picture_t pic;
   entry<void (*)(x264_picture_t *)>(lib, "x264_picture_init")(&pic);
   if (entry<int (*)(x264_picture_t *, int, int, int)>(lib, "x264_picture_alloc")(
           &pic, X264_CSP_NV12, 1920, 1080) != 0) {
      exit(8);
   }
   auto encode = entry<int (*)(x264_t *, x264_nal_t **, int *, x264_picture_t *, x264_picture_t *)>(
       lib, "x264_encoder_encode");
   x264_picture_t out;
   for (int f = 0; f < 4; f++) {
      // NV12 has 1080 rows of luma and 540 of interleaved chroma. The stride, not the width, gives
      // the row length, as rows may be padded. Luma runs 16, 36, 56, 76, so the frames differ.
      memset(pic.img.plane[0], 16 + 20 * f, (size_t)pic.img.i_stride[0] * 1080);
      memset(pic.img.plane[1], 128, (size_t)pic.img.i_stride[1] * 540);
      pic.i_pts = f;
      x264_nal_t *nals = nullptr;
      int count = 0;
      // Zero is no error: the encoder may hold a frame back and return no data yet.
      if (encode(h, &nals, &count, &pic, &out) < 0) {
         exit(9);
      }
   }
   // Both readings come before the clean and the close, which would free the buffers being
   // measured.
   const long huge = anonHugeKiB();
   // Zero huge pages could also mean that the kernel had none to give, so the process's own switch
   // is checked too; this helper never sets it.
   const int disabled = prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0);
   entry<void (*)(x264_picture_t *)>(lib, "x264_picture_clean")(&pic);
   entry<void (*)(x264_t *)>(lib, "x264_encoder_close")(h);
   fprintf(stderr, "huge pages %ld KiB, turned off %d\n", huge, disabled);
   exit(huge == 0 && disabled == 1 ? 0 : 1);
}

TEST(VlkX264ExtTest, EveryEntryPointFailsCleanlyWithoutTheRealLibrary)
{
   // The threadsafe style runs the test binary afresh for the child, so it does not inherit
   // libraries the parent loaded at run time, which hideRealLibrary depends on.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(
       {
          hideRealLibrary();
          runEntryPoints(false);
       },
       ::testing::ExitedWithCode(0), "0 unexpected answers");
}

TEST(VlkX264ExtTest, WithTheRealLibraryAnEncoderOpensAndCloses)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(runEntryPoints(true), ::testing::ExitedWithCode(0), "0 unexpected answers");
}

TEST(VlkX264ExtTest, AnEncoderTakesNoTransparentHugePages)
{
   // Where the kernel hands out no huge pages, a count of zero would prove nothing.
   if (!hugePagesOffered()) {
      GTEST_SKIP() << "the kernel offers no transparent huge pages";
   }
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(encodeWithoutHugePages(), ::testing::ExitedWithCode(0),
               "huge pages 0 KiB, turned off 1");
}

} // namespace
