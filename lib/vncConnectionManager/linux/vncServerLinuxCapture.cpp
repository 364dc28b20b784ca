// Screen capture of the X11 back end (capture type 0): per-screen double buffers and damage
// masks, the shared-memory segment (whose back buffers an idle desktop gives back), reading
// damaged areas with XShmGetImage or XGetImage, and the slots that subscribe, request a capture
// and map or unmap a captured screen.

#include "vncServerLinuxInt.h"
#include "vncServerLinuxNvFBC.h"

#include "log.h"
#include "miRegion.h"
#include "panic.h"
#include "raster.h"
#include "vlkAssert.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <X11/Xutil.h>

namespace {

constexpr const char *kCaptureSourcePath = "lib/vncConnectionManager/linux/vncServerLinuxCapture";
// Serves as the "no bound" value for the rectangle queue's capacity and size limits and for the
// mask iteration below; it is the largest int32_t.
constexpr int32_t kNoLimit = 0x7fffffff;
// Against the per-pixel cost of 1, one more rectangle weighs as much as 80000 pixels, roughly a
// 283 by 283 square.
constexpr float kPerRectCost = 80000.0f;
constexpr float kPerPixelCost = 1.0f;

// Rounds up to a multiple of 64 by adding 63 and clearing the low six bits: 0 stays 0, 64 stays 64
// and 65 becomes 128.
size_t ceil64(size_t n)
{
   return (n + 63) & ~static_cast<size_t>(63);
}

// An inverted or empty rectangle counts as width 0, so the sizes computed from it never turn
// negative or wrap when cast to unsigned.
int32_t rectWidth(const Rect &r)
{
   return r.right > r.left ? r.right - r.left : 0;
}

int32_t rectHeight(const Rect &r)
{
   return r.bottom > r.top ? r.bottom - r.top : 0;
}

// Clears the pointers too, so the screen keeps no reference to a destroyed mask.
void destroyMasks(VNCServerLinuxScreen &screen)
{
   VNCBitmask_Destroy(screen.lastCapture);
   VNCBitmask_Destroy(screen.damage);
   VNCBitmask_Destroy(screen.dirtySinceMap);
   screen.lastCapture = screen.damage = screen.dirtySinceMap = nullptr;
}

// Attaches a new segment of size bytes, clearing those from clearFrom on: the buffers captures
// write are faulted in at once (first touched by a capture under load, the capture came late),
// while the scratch area in front of them is left to the rectangle captures to touch: a desktop
// captured in full-width bands never uses it, and its untouched pages cost no memory.
bool shmAttach(size_t size, size_t clearFrom)
{
   VNCServerLinuxState &s = vncServerLinux;
   s.shm.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
   if (s.shm.shmid < 0) {
      Warning("VNCServerLinux: Shared memory allocation (%zu bytes) failed: %s.\n", size,
              strerror(errno));
      s.shm.shmid = -1;
      s.scratchSize = 0;
      return false;
   }
   // shmat reports failure with the address -1, not with null, hence the comparison below.
   void *addr = shmat(s.shm.shmid, nullptr, 0);
   bool ok = addr != reinterpret_cast<void *>(-1);
   if (!ok) {
      Warning("VNCServerLinux: Error attaching shared memory segment: %s", strerror(errno));
      // Nothing is attached yet, so marking the segment for removal here frees it at once.
      shmctl(s.shm.shmid, IPC_RMID, nullptr);
      s.shm.shmid = -1;
      s.shm.shmaddr = nullptr;
      s.scratchSize = 0;
      return false;
   }
   s.shm.shmaddr = static_cast<char *>(addr);
   // The X server writes the captured pixels into the segment, so it must not attach it read-only.
   s.shm.readOnly = False;
   if (!XShmAttach(s.display, &s.shm)) {
      Warning("VNCServerLinux: Error requesting X11 shared memory attach\n");
      ok = false;
   } else if (!XSync(s.display, False)) {
      Warning("VNCServerLinux: Error requesting XSync\n");
      ok = false;
   }
   // Marked for removal at once: it disappears when both processes have detached.
   if (shmctl(s.shm.shmid, IPC_RMID, nullptr) != 0 && ok) {
      Warning("VNCServerLinux: Error marking shared memory for auto-remove on exit: %s\n",
              strerror(errno));
      ok = false;
   }
   if (!ok) {
      // Detaching also resets shmid to -1, the value that sends later rectangle captures to
      // XGetImage.
      VNCServerLinuxShmDetach();
      s.scratchSize = 0;
      return false;
   }
   // A caller that passes clearFrom equal to size gets a segment with no page touched here; the
   // scratch-only segment of the fallback is made that way.
   if (clearFrom < size) {
      memset(static_cast<char *>(addr) + clearFrom, 0, size - clearFrom);
   }
   return true;
}

// Maps hand out the back buffers as previous frames: a capture, which writes them, waits for
// the maps of the fronts too.
bool holdsPrevious()
{
   return vncServerLinux.config.previousFrames != 0 &&
          vncServerLinux.subscribedType == VNC_SERVEROS_CAPTURE_MEMORY;
}

// No map still reads the buffers a capture writes.
bool buffersFree()
{
   const VNCServerLinuxState &s = vncServerLinux;
   // mapsTaken counts maps of the current fronts and mapsOutstanding those made before the last
   // swap, whose buffers are now the backs. With two outstanding maps a capture has to wait; with
   // only two taken ones it waits just when previous frames are handed out.
   return s.mapsOutstanding == 0 && (s.mapsTaken == 0 || !holdsPrevious());
}

// Answers a request without reading the screen. The wish is dropped first, so a later unmap does
// not start a capture for a request already answered. The caller holds the lock.
void finishCaptureAtOnce()
{
   VNCServerLinuxState &s = vncServerLinux;
   s.captureWanted = false;
   if (s.subscribed) {
      VNCServerLinuxNotify(VNC_SERVEROS_CAPTURE_FINISHED);
   }
}

// Decides how a request is met once the buffers are free. GPU captures finish here with a new
// frame time. Memory captures go to the capture thread if at least one screen has damage;
// otherwise the request finishes at once and the fronts, their numbers and the frame time stay as
// they are.
void startCapture()
{
   VNCServerLinuxState &s = vncServerLinux;
   if (s.subscribedType == VNC_SERVEROS_CAPTURE_GPU) {
      s.lastFrameTime = VNCServerLinuxNow();
      finishCaptureAtOnce();
      return;
   }
   for (uint32_t i = 0; i < s.numScreens; i++) {
      if (!VNCBitmask_IsEmpty(s.screens[i].damage)) {
         // Stays set until the capture cycle has ended; meanwhile an unmap starts no second
         // capture and maps hand out no previous frame.
         s.captureRequested = true;
         VNCServerLinuxWakeup();
         return;
      }
   }
   finishCaptureAtOnce();
}

/* Reads the full-width band of rows b straight into the back buffer; false when no image could
 * be made (nothing read, the damage left as it was). */
bool captureBand(VNCServerLinuxCaptureJob *job, VNCServerLinuxScreen &screen, const Rect &b)
{
   const int32_t width = rectWidth(screen.rect);
   const int32_t height = rectHeight(b);
   // The image starts without data because its pixels will land in the back buffer. Full width
   // makes its row length equal the screen's stride at 32 bits per pixel, so the server can write
   // the rows in place.
   XImage *image = XShmCreateImage(job->display, job->visual, job->depth, ZPixmap, nullptr,
                                   &job->shm, width, height);
   if (image == nullptr) {
      return false;
   }
   // XShmGetImage tells the server where to write as the distance of data from the segment's
   // start, so the back buffer must lie inside job->shm, as it does with double buffering. For a
   // 1920-pixel-wide screen, row 64 starts 64 * 7680 = 491520 bytes into the buffer.
   image->data = reinterpret_cast<char *>(screen.back + static_cast<size_t>(b.top) * screen.stride);
   XShmGetImage(job->display, job->root, image, screen.rect.left, screen.rect.top + b.top,
                AllPlanes);
   // The read replaced whole rows, undamaged blocks included, so the mask grows to match. A block
   // read but left unmarked could be overwritten with the front's older pixels in the later copy,
   // or its change go unreported.
   VNCBitmask_SetXYWH(screen.damage, 0, b.top, width, height);
   // XDestroyImage frees the image's data, but these bytes belong to the segment, so the pointer
   // is taken away first.
   image->data = nullptr;
   XDestroyImage(image);
   return true;
}

/* Reads the screen's damage into its back buffer; the bounds of the damage afterwards. */
Rect captureScreenDoubleBuffered(VNCServerLinuxCaptureJob *job, VNCServerLinuxScreen &screen)
{
   Rect b;
   if (!VNCBitmask_GetBoundsR(screen.damage, &b)) {
      return b;
   }
   if (VNCServerLinuxCaptureAsBand(b, rectWidth(screen.rect), job->scratchSize)) {
      // Only a band that was read widens the returned area to the full width, keeping it in step
      // with the blocks captureBand marked.
      if (captureBand(job, screen, b)) {
         b.left = 0;
         b.right = rectWidth(screen.rect);
      }
      return b;
   }
   // The bounding rectangle is read in one piece, so the undamaged blocks between the damaged ones
   // are marked as well, for the same reason as in the band.
   VNCBitmask_SetRectangle(screen.damage, &b);
   Rect root;
   const Point offset = {screen.rect.left, screen.rect.top};
   // Masks and buffers count from the screen's own corner, X requests from the root window's. On a
   // screen whose left edge is at 1920, column 100 is read at root column 2020.
   Rect_Translate(&root, &b, &offset);
   VNCServerLinuxCaptureRect(job,
                             screen.back + static_cast<size_t>(b.top) * screen.stride +
                                 static_cast<size_t>(b.left) * 4,
                             screen.stride, &root);
   return b;
}

// Used without double buffering: gathers the damage into a queue of rectangles and reads them
// whenever the queue is full, and once more at the end.
void fallbackCaptureScreen(VNCServerLinuxCaptureJob *job, uint32_t index)
{
   VNCServerLinuxScreen &screen = job->screens[index];
   // Works on a copy, because the iteration consumes the mask it walks while the queue capture
   // adds blocks to screen.damage in the same loop.
   VNCBitmask *pending = VNCBitmask_CreateCopy(screen.damage);
   VNCRectQueue *queue = VNCRectQueue_Create(kNoLimit);
   VERIFY(pending != nullptr && queue != nullptr);
   VNCRectQueue_Reset(queue, kVNCServerLinuxBlockSize, kNoLimit, kPerRectCost, kPerPixelCost);
   int32_t cursor = -1;
   Rect r;
   while (VNCBitmask_DestructiveIterateBounded(pending, &cursor, kNoLimit, &r)) {
      if (VNCRectQueue_EnqueueRect(queue, &r)) {
         continue;
      }
      // The queue took no more: read what it holds, empty it and offer the refused rectangle
      // again, which would otherwise be lost.
      VNCServerLinuxFallbackCaptureQueue(job, index, queue);
      VNCRectQueue_Reset(queue, kVNCServerLinuxBlockSize, kNoLimit, kPerRectCost, kPerPixelCost);
      if (!VNCRectQueue_EnqueueRect(queue, &r)) {
         Warning("%s: failed to requeue rect\n", "VNCServerLinuxFallbackCaptureScreen");
         break;
      }
   }
   // Reads the rectangles still queued after the last one was accepted.
   VNCServerLinuxFallbackCaptureQueue(job, index, queue);
   VNCRectQueue_Destroy(queue);
   VNCBitmask_Destroy(pending);
}

/* Copies or converts an image's pixels to 32 bits per pixel at dst. */
void storePixels(const XImage *image, uint8_t *dst, int32_t dstStride, uint32_t w, uint32_t h)
{
   const uint8_t *src = reinterpret_cast<const uint8_t *>(image->data);
   // Pixels of 32 bits are copied as they are, fourth byte included; the other formats are
   // converted and get their alpha filled afterwards.
   if (image->bits_per_pixel == 32) {
      if (!Raster_IsModeReasonable(24, 32, false)) {
         Panic("VERIFY %s:%d\n", kCaptureSourcePath, 116);
      }
      Raster_RectCopy(dst, dstStride, src, image->bytes_per_line, 4, 0, 0, 0, 0, w, h);
      return;
   }
   const uint32_t bpp = image->bits_per_pixel;
   const uint32_t depth = image->depth;
   if (!Raster_IsModeReasonable(depth, bpp, false)) {
      Panic("VERIFY %s:%d\n", kCaptureSourcePath, 116);
   }
   // The converter is told the pixel size for 24-bit pixels and the depth for the rest, so 16-bit
   // pixels of depth 15 and of depth 16 stay distinct.
   const uint32_t code = bpp == 24 ? 24 : depth;
   Raster_ConvertPixelsTo32(dst, dstStride, src, image->bytes_per_line, code, false, nullptr, 0, 0,
                            0, 0, w, h);
   Raster_RectFillAlpha(dst, dstStride, 0, 0, 0, w, h);
}

// The whole pages of a back buffer (its partial pages at the ends lie outside): false if none.
bool backPages(const VNCServerLinuxScreen &screen, void **first, size_t *length)
{
   const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
   const auto start = reinterpret_cast<uintptr_t>(screen.back);
   const uintptr_t end = start + static_cast<size_t>(screen.stride) * rectHeight(screen.rect);
   // The start is rounded up and the end down, since the cut-off pages may also hold a
   // neighbouring buffer. With 4096-byte pages, a buffer from 10000 to 30000 yields 12288 to
   // 28672, which is 16384 bytes or four pages.
   const uintptr_t from = (start + page - 1) / page * page;
   const uintptr_t to = end / page * page;
   *first = reinterpret_cast<void *>(from);
   *length = to > from ? to - from : 0;
   return to > from;
}

} // namespace

// Chooses between a full-width read straight into the back buffer and a rectangle read through the
// scratch area. On a 1920-pixel-wide screen, bounds 640 wide become a band (3 * 640 reaches 1920);
// bounds 639 wide go through the scratch area, unless their 4 bytes per pixel do not fit there.
bool VNCServerLinuxCaptureAsBand(const Rect &bounds, int32_t screenWidth, size_t scratchSize)
{
   const uint64_t bytes = static_cast<uint64_t>(rectWidth(bounds)) * rectHeight(bounds) * 4;
   return 3 * static_cast<int64_t>(rectWidth(bounds)) >= screenWidth || scratchSize < bytes;
}

// Gives up the segment on both sides, server first, and can be called when none is attached. The
// segment is already marked for removal, so the last detach frees its memory.
void VNCServerLinuxShmDetach()
{
   VNCServerLinuxState &s = vncServerLinux;
   // After a fatal X error the connection is no longer used; only the local mapping is dropped.
   if (vncServerLinuxXFatal.load() == 0 && s.shm.shmaddr != nullptr && s.display != nullptr) {
      if (!XShmDetach(s.display, &s.shm)) {
         Warning("VNCServerLinux: Error requesting X11 shared memory detach\n");
      }
      // Waits until the server has handled the detach before this process lets go of the memory.
      XSync(s.display, False);
   }
   if (s.shm.shmaddr != nullptr && shmdt(s.shm.shmaddr) != 0) {
      Warning("VNCServerLinux: Error detaching shared memory at address:%p: %s\n",
              static_cast<void *>(s.shm.shmaddr), strerror(errno));
   }
   s.shm.shmid = -1;
   s.shm.shmaddr = nullptr;
}

// Returns the screens to the empty state: segment, heap buffers and masks. No capture job may be
// running, as it holds copies of these pointers; VNCServerLinuxSetupScreens waits for that first.
void VNCServerLinuxResetScreens()
{
   VNCServerLinuxState &s = vncServerLinux;
   if (s.shm.shmaddr != nullptr) {
      VNCServerLinuxShmDetach();
   }
   for (uint32_t i = 0; i < s.numScreens; i++) {
      VNCServerLinuxScreen &screen = s.screens[i];
      // With double buffering the fronts and backs were parts of the segment detached above, so
      // only separately allocated buffers are freed. The flag must therefore keep its old value
      // until this loop is done.
      if (!s.doubleBuffer) {
         free(screen.front);
         free(screen.back);
      }
      destroyMasks(screen);
      screen = VNCServerLinuxScreen{};
   }
   s.numScreens = 0;
   s.doubleBuffer = false;
   s.scratchSize = 0;
   // The new buffers hold no capture: the next one's previous frame follows none handed out.
   for (uint32_t i = 0; i < kVNCServerLinuxMaxScreens; i++) {
      // The loop covers every slot, not just those in use, so a screen that appears later does not
      // come back with the number of an earlier picture.
      s.captureSequence[i]++;
      s.previousHeld[i] = false;
   }
}

// The handle is forgotten even when the connection is dead and the server can no longer be asked
// to destroy the object.
void VNCServerLinuxDestroyDamage()
{
   VNCServerLinuxState &s = vncServerLinux;
   if (s.damage != None && vncServerLinuxXFatal.load() == 0) {
      XDamageDestroy(s.display, s.damage);
   }
   s.damage = None;
}

void VNCServerLinuxCreateDamage()
{
   VNCServerLinuxState &s = vncServerLinux;
   if (vncServerLinuxXFatal.load() != 0) {
      return;
   }
   // Delta reporting sends an event only for areas not yet part of the object's accumulated
   // damage.
   s.damage = XDamageCreate(s.display, s.root, XDamageReportDeltaRectangles);
   XSync(s.display, False);
}

// Rebuilds the screens from the reported layout. It first tries one segment holding the scratch
// area and both buffers of every screen, and otherwise takes heap buffers with a segment for
// scratch alone, or with none. The caller holds the lock.
void VNCServerLinuxSetupScreens()
{
   VNCServerLinuxState &s = vncServerLinux;
   // Encoders never hold mappings here (the manager is idle), but a capture job may still be out.
   while (s.captureRunning) {
      // The wait releases the lock so that the capture cycle can take it again, swap the buffers
      // and finish. The cycle's broadcast ends the wait, and the loop checks the flag again.
      MXUser_WaitCondVarRecLock(s.lock, s.cond);
   }
   VNCServerLinuxResetScreens();
   s.bounds = Rect{0, 0, 0, 0};
   const uint32_t count = s.numReported;
   VERIFY(count <= kVNCServerLinuxMaxScreens);
   s.numScreens = count;
   const int depth = DefaultDepth(s.display, s.screenNum);
   const uint64_t maxArea = VNCServerLinuxNormalizeScreens(count, s.reported, nullptr);

   for (uint32_t i = 0; i < count; i++) {
      VNCServerLinuxScreen &screen = s.screens[i];
      const VNCServerOSScreen &r = s.reported[i];
      screen.rect = Rect{r.left, r.top, r.right, r.bottom};
      const uint32_t w = rectWidth(screen.rect);
      const uint32_t h = rectHeight(screen.rect);
      screen.stride = static_cast<int32_t>(w * 4);
      screen.lastCapture = VNCBitmask_Create(w, h, kVNCServerLinuxBlockSize);
      screen.damage = VNCBitmask_Create(w, h, kVNCServerLinuxBlockSize);
      screen.dirtySinceMap = VNCBitmask_Create(w, h, kVNCServerLinuxBlockSize);
      VERIFY(screen.lastCapture != nullptr && screen.damage != nullptr &&
             screen.dirtySinceMap != nullptr);
      // Everything starts damaged, so the first capture reads the whole screen.
      VNCBitmask_Set(screen.damage);
   }

   bool placed = false;
   // Bands are written by the server without conversion, so the buffers can live in the segment
   // only at the depths handled as 32-bit pixels.
   if (s.shmAvailable && (depth == 24 || depth == 32)) {
      // The segment holds the scratch area, then all backs, then all fronts. For one 1920 by 1080
      // screen and a maxArea of 2073600, scratch takes 2764800 bytes, the back starts there, the
      // front at 11059200, and the total is 19353600. A third of the area is enough because wider
      // damage is read as a band.
      const size_t scratch = ceil64(static_cast<size_t>(4 * maxArea / 3));
      size_t total = scratch;
      size_t offsets[2][kVNCServerLinuxMaxScreens];
      for (int half = 0; half < 2; half++) {
         for (uint32_t i = 0; i < count; i++) {
            offsets[half][i] = total;
            total +=
                ceil64(static_cast<size_t>(s.screens[i].stride) * rectHeight(s.screens[i].rect));
         }
      }
      if (s.shm.shmaddr != nullptr) {
         VNCServerLinuxShmDetach();
      }
      if (shmAttach(total, scratch)) {
         uint8_t *base = reinterpret_cast<uint8_t *>(s.shm.shmaddr);
         for (uint32_t i = 0; i < count; i++) {
            // Both pointers lead into the segment and trade places after each capture, so the
            // first and second half of the layout are back and front only at the start.
            s.screens[i].back = base + offsets[0][i];
            s.screens[i].front = base + offsets[1][i];
         }
         s.scratchSize = scratch;
         s.doubleBuffer = true;
         placed = true;
      } else {
         Warning("VNCServerLinux: Double-buffer shared memory (%lu bytes) allocation failed, "
                 "falling back.\n",
                 static_cast<unsigned long>(total));
      }
   }
   if (!placed) {
      s.doubleBuffer = false;
      for (uint32_t i = 0; i < count; i++) {
         VNCServerLinuxScreen &screen = s.screens[i];
         const size_t bytes = static_cast<size_t>(screen.stride) * rectHeight(screen.rect);
         screen.front = static_cast<uint8_t *>(calloc(1, bytes));
         screen.back = static_cast<uint8_t *>(calloc(1, bytes));
         VERIFY(screen.front != nullptr && screen.back != nullptr);
      }
      if (s.shmAvailable && maxArea > 0) {
         // Here no band reads exist and a merged rectangle may cover a whole screen, so the
         // scratch area is sized for the full area at 4 bytes per pixel.
         const size_t scratch = static_cast<size_t>(maxArea * 4);
         // If this fails too, shmid stays -1 and the rectangles are read with XGetImage.
         if (shmAttach(scratch, scratch)) {
            s.scratchSize = scratch;
         }
      }
   }

   for (uint32_t i = 0; i < count; i++) {
      Rect_Union(&s.bounds, &s.screens[i].rect);
   }
   s.totalWidth = rectWidth(s.bounds);
   s.totalHeight = rectHeight(s.bounds);

   // The damage object is made anew with the layout, before the first subscription as well, but
   // not when the latest subscription was for another capture type.
   if (!s.everSubscribed || s.subscribedType == VNC_SERVEROS_CAPTURE_MEMORY) {
      VNCServerLinuxDestroyDamage();
      VNCServerLinuxCreateDamage();
   }
}

// Reads one rectangle, given in root coordinates, and stores it at dst as 32-bit pixels. If the
// image cannot be made or read, dst keeps its earlier content.
void VNCServerLinuxCaptureRect(VNCServerLinuxCaptureJob *job, uint8_t *dst, int32_t dstStride,
                               const Rect *rootRect)
{
   const int32_t w = rectWidth(*rootRect);
   const int32_t h = rectHeight(*rootRect);
   if (w == 0 || h == 0) {
      return;
   }
   XImage *image = nullptr;
   // Without a segment the pixels come over the connection in an image that owns its data, which
   // XDestroyImage then frees.
   if (job->shm.shmid == -1) {
      image = XGetImage(job->display, job->root, rootRect->left, rootRect->top, w, h, AllPlanes,
                        ZPixmap);
      if (image == nullptr) {
         return;
      }
   } else {
      // The image lies at the start of the segment, in the scratch area. The next call overwrites
      // it, so its pixels are copied out before this one returns.
      image = XShmCreateImage(job->display, job->visual, job->depth, ZPixmap, job->shm.shmaddr,
                              &job->shm, w, h);
      if (image == nullptr) {
         return;
      }
      if (!XShmGetImage(job->display, job->root, image, rootRect->left, rootRect->top, AllPlanes)) {
         image->data = nullptr;
         XDestroyImage(image);
         return;
      }
   }
   storePixels(image, dst, dstStride, w, h);
   if (job->shm.shmid != -1) {
      image->data = nullptr; // the segment's, not the image's
   }
   XDestroyImage(image);
}

void VNCServerLinuxFallbackCaptureQueue(VNCServerLinuxCaptureJob *job, uint32_t index,
                                        VNCRectQueue *queue)
{
   VNCServerLinuxScreen &screen = job->screens[index];
   Rect *rects = nullptr;
   int32_t count = 0;
   VNCRectQueue_GetMergedRects(queue, &rects, &count);
   const Rect local = {0, 0, rectWidth(screen.rect), rectHeight(screen.rect)};
   const Point offset = {screen.rect.left, screen.rect.top};
   for (int32_t i = 0; i < count; i++) {
      // A merged rectangle can span blocks that were not damaged; they are read too and must be
      // marked. The mask takes the rectangle as it is, while the pixel read below is clipped so as
      // not to run past the screen's buffer.
      VNCBitmask_SetRectangle(screen.damage, &rects[i]);
      Rect r;
      if (!Rect_Intersect(&r, &rects[i], &local)) {
         continue;
      }
      Rect root;
      Rect_Translate(&root, &r, &offset);
      VNCServerLinuxCaptureRect(job,
                                screen.back + static_cast<size_t>(r.top) * screen.stride +
                                    static_cast<size_t>(r.left) * 4,
                                screen.stride, &root);
   }
}

// Fills the back buffers with the new picture and narrows each damage mask to the blocks that
// differ from the front. It runs without the lock and therefore touches only what the job holds.
void VNCServerLinuxUnlockedCapture(VNCServerLinuxCaptureJob *job)
{
   // Per screen, the area that holds every block of its damage once read: the compare below
   // walks only that.
   Rect damaged[kVNCServerLinuxMaxScreens] = {};
   for (uint32_t i = 0; i < job->numScreens; i++) {
      VNCServerLinuxScreen &screen = job->screens[i];
      if (VNCBitmask_IsEmpty(screen.damage)) {
         continue;
      }
      if (job->doubleBuffer) {
         damaged[i] = captureScreenDoubleBuffered(job, screen);
      } else {
         fallbackCaptureScreen(job, i);
         // The rectangles read are scattered, so the compare is given the whole screen.
         damaged[i] = Rect{0, 0, rectWidth(screen.rect), rectHeight(screen.rect)};
      }
   }
   for (uint32_t i = 0; i < job->numScreens; i++) {
      VNCServerLinuxScreen &screen = job->screens[i];
      // lastCapture holds the blocks the previous capture changed, which the older back buffer
      // still lacks; those just read are up to date and drop out. If the last capture changed A
      // and B and this one read B and C, only A is left to copy. This comes before the compare,
      // which removes unchanged blocks from the damage mask; those would otherwise be copied
      // needlessly.
      VNCBitmask_Subtract(screen.lastCapture, screen.damage);
      const Rect &d = damaged[i];
      const size_t at =
          static_cast<size_t>(d.top) * screen.stride + static_cast<size_t>(d.left) * 4;
      // Repainting with the same pixels is damage too, so the blocks read are compared with the
      // front and the equal ones dropped. For a screen without damage the area is empty and
      // nothing is compared.
      VNCBitmask_BlitCompareMasked(screen.damage, screen.back + at, screen.stride,
                                   screen.front + at, screen.stride, d.left, d.top, rectWidth(d),
                                   rectHeight(d), 32, true);
      // After this copy the back buffer is a complete picture and can become the front.
      if (!VNCBitmask_IsEmpty(screen.lastCapture)) {
         VNCBitmask_BlitCopyFullscreenMasked(screen.lastCapture, screen.back, screen.stride,
                                             screen.front, screen.stride);
      }
   }
}

// Frees the back buffers' pages once no capture has run for backReleaseSeconds: with 30 seconds
// and a last frame at 100, from 130 on. It needs the lock and must not run during a capture, when
// the job owns lastCapture and writes the backs, nor while a map may still read a buffer.
void VNCServerLinuxReleaseIdleBacks(double now)
{
   VNCServerLinuxState &s = vncServerLinux;
   // lastFrameTime 0: no capture yet, which finds the cleared pages in place.
   if (!s.doubleBuffer || s.shm.shmaddr == nullptr || s.backsReleased ||
       s.backReleaseSeconds <= 0 || s.lastFrameTime <= 0 ||
       now - s.lastFrameTime < s.backReleaseSeconds || s.captureRequested || s.captureRunning ||
       s.mapsTaken != 0 || s.mapsOutstanding != 0) {
      return;
   }
   for (uint32_t i = 0; i < s.numScreens; i++) {
      VNCServerLinuxScreen &screen = s.screens[i];
      // The segment's pages themselves are freed (for the X server's mapping too); the
      // partial pages at the ends keep their bytes. Either way the back is refilled whole.
      void *first = nullptr;
      size_t length = 0;
      if (backPages(screen, &first, &length) && madvise(first, length, MADV_REMOVE) != 0) {
         // The buffer's bytes are intact, so its lastCapture mask and previous frame remain valid
         // and are left alone.
         Log("VNCServerLinux: the idle back buffer stays: %s\n", strerror(errno));
         continue;
      }
      // The next capture copies every block it does not read from the front.
      VNCBitmask_Set(screen.lastCapture);
      // The back no longer holds the earlier picture, so it must not be handed out as the previous
      // frame.
      s.previousHeld[i] = false;
   }
   // Set even if a buffer stayed, so the release is not tried again until a capture has cleared
   // the flag.
   s.backsReleased = true;
}

// Runs one capture: moves the state into a job, reads the screens with the lock released, then
// swaps the buffers and publishes the result. It is entered with the lock held and returns with it
// held.
void VNCServerLinuxCaptureCycle()
{
   VNCServerLinuxState &s = vncServerLinux;
   const double start = VNCServerLinuxNow();
   s.captureStart = start;
   VNCServerLinuxPacingStep(start);
   s.deferring = true;

   VNCServerLinuxCaptureJob job{};
   job.display = s.display;
   job.root = s.root;
   job.visual = DefaultVisual(s.display, s.screenNum);
   job.depth = DefaultDepth(s.display, s.screenNum);
   job.doubleBuffer = s.doubleBuffer;
   job.scratchSize = s.scratchSize;
   job.shm = s.shm;
   job.numScreens = s.numScreens;
   for (uint32_t i = 0; i < s.numScreens; i++) {
      VNCServerLinuxScreen &screen = s.screens[i];
      // The job takes over the buffers' pointers and both masks. The screen gets a new damage
      // mask, so damage arriving during the read is kept for the next capture instead of changing
      // the mask the job is working on.
      job.screens[i] = screen;
      screen.lastCapture = nullptr;
      screen.damage = VNCBitmask_CreateSimilar(job.screens[i].damage);
      VERIFY(screen.damage != nullptr);
   }

   // Set before the lock is released, so a layout change waits rather than freeing the buffers the
   // job writes.
   s.captureRunning = true;
   const bool refill = s.backsReleased;
   s.backsReleased = false;
   VNCServerLinuxUnlock();
   for (uint32_t i = 0; refill && i < job.numScreens; i++) {
      // The released pages come back in one call rather than a fault each (older kernels
      // refuse it, and the capture's writes fault them in).
      void *first = nullptr;
      size_t length = 0;
      if (backPages(job.screens[i], &first, &length)) {
         // The result is ignored, as this only saves page faults; the capture works the same
         // without it.
         madvise(first, length, MADV_POPULATE_WRITE);
      }
   }
   VNCServerLinuxUnlockedCapture(&job);
   VNCServerLinuxLock();
   s.captureRunning = false;
   // A waiter cannot go on until this thread gives up the lock, so the swap below is complete
   // before the screens can be rebuilt.
   MXUser_BroadcastCondVar(s.cond);

   for (uint32_t i = 0; i < s.numScreens; i++) {
      VNCServerLinuxScreen &screen = s.screens[i];
      const VNCServerLinuxScreen &done = job.screens[i];
      // The freshly written back becomes the front that maps hand out, and the old front is
      // written next.
      screen.front = done.back;
      screen.back = done.front;
      // Changes add up until a map collects them, so a reader that skips a frame still learns of
      // its blocks.
      VNCBitmask_Union(screen.dirtySinceMap, done.damage);
      // A capture that changed nothing leaves both buffers with the picture of the one before:
      // the number stays, and there is no previous picture to hand out.
      const bool changed = !VNCBitmask_IsEmpty(done.damage);
      if (changed) {
         s.captureSequence[i]++;
      }
      s.previousHeld[i] = changed;
      VNCBitmask_Destroy(done.lastCapture);
      // The blocks changed now are those in which the new back lags behind; the next capture reads
      // or copies them. Ownership of the mask passes from the job to the screen.
      screen.lastCapture = done.damage;
   }
   // Maps taken of the old fronts now refer to the backs, so the next capture has to wait until
   // they are released.
   s.mapsOutstanding = s.mapsTaken;
   s.mapsTaken = 0;
   // The frame carries the time at which its capture began, not when it ended.
   s.lastFrameTime = start;
   VNCServerLinuxNotify(VNC_SERVEROS_CAPTURE_FINISHED);
   s.captureRequested = false;
   s.captureWanted = false;
}

// ---- Slots ----

bool VNCServerLinuxSubscribe(VNCServerOSCaptureType type, const uint32_t * /*values*/,
                             int32_t *pipelined)
{
   VNCServerLinuxState &s = vncServerLinux;
   VNCServerLinuxLock();
   *pipelined = 1;
   s.subscribed = true;
   s.everSubscribed = true;
   s.subscribedType = type;
   VNCServerLinuxUpdateCursor();
   bool result = true;
   if (type == VNC_SERVEROS_CAPTURE_MEMORY) {
      if (s.nvfbcLoaded) {
         // For memory captures the outcome does not affect the returned result, unlike the GPU
         // case below.
         VNCServerLinuxNvFBCStartAll();
      }
      s.inFlight = 0;
      // Unsubscribing destroys the damage object, so a new subscription has to create it again.
      if (s.damage == None) {
         VNCServerLinuxCreateDamage();
      }
   } else if (type == VNC_SERVEROS_CAPTURE_GPU) {
      result = VNCServerLinuxNvFBCStartAll();
   }
   VNCServerLinuxProcessXEvents();
   VNCServerLinuxUnlock();
   return result;
}

void VNCServerLinuxUnsubscribe(VNCServerOSCaptureType /*type*/)
{
   VNCServerLinuxState &s = vncServerLinux;
   VNCServerLinuxLock();
   // Cleared before the rest is taken down; from here on a request answered without a capture
   // sends no notification.
   s.subscribed = false;
   VNCServerLinuxPacingStep(VNCServerLinuxNow());
   VNCServerLinuxDestroyDamage();
   for (uint32_t i = 0; i < kVNCServerLinuxMaxScreens; i++) {
      if (s.nvfbc[i] != nullptr) {
         VNCServerLinuxNvFBC_Stop(s.nvfbc[i]);
         s.nvfbc[i] = nullptr;
      }
   }
   VNCServerLinuxProcessXEvents();
   VNCServerLinuxUnlock();
}

// Records the wish and starts at once if no map stands in the way. Otherwise the unmap that frees
// the buffers starts the capture.
void VNCServerLinuxRequestCapture(VNCServerOSCaptureType /*type*/)
{
   VNCServerLinuxState &s = vncServerLinux;
   VNCServerLinuxLock();
   s.captureWanted = true;
   if (buffersFree()) {
      startCapture();
   }
   VNCServerLinuxUnlock();
}

// Hands out the current picture of a screen together with the blocks changed since the last map.
// Each map must be matched by an unmap, since its count holds back later captures.
void VNCServerLinuxMapScreen(VNCServerOSCaptureType /*type*/, uint32_t index, VNCBitmask *dirty,
                             VNCServerOSMappedScreen *mapped)
{
   VNCServerLinuxState &s = vncServerLinux;
   VNCServerLinuxLock();
   VERIFY(index < s.numScreens);
   VNCServerLinuxScreen &screen = s.screens[index];
   VNCBitmask *nvMask = VNCServerLinuxNvFBC_GetDirtyMask(s.nvfbc[index]);
   VNCBitmask *source = nullptr;
   if (s.subscribedType == VNC_SERVEROS_CAPTURE_MEMORY) {
      // Memory maps report their changes from dirtySinceMap, so what the NvFBC mask has gathered
      // is discarded rather than left to pile up.
      if (nvMask != nullptr) {
         VNCBitmask_Clear(nvMask);
      }
      source = screen.dirtySinceMap;
   } else if (s.subscribedType == VNC_SERVEROS_CAPTURE_GPU) {
      source = nvMask;
   } else {
      Panic("NOT_IMPLEMENTED %s:%d\n", kCaptureSourcePath, __LINE__);
   }
   if (source != nullptr) {
      // Masks of different sizes cannot be copied block by block. The changes are then turned into
      // rectangles, trimmed to the caller's mask and added to it.
      if (VNCBitmask_GetMaskSize(source) == VNCBitmask_GetMaskSize(dirty)) {
         VNCBitmask_Copy(dirty, source);
      } else {
         Warning("Possible resolution change in progress\n");
         miRegion region;
         miRegionInit(&region, nullptr, 0);
         VNCBitmask_CopyToRegion(source, &region);
         const Rect *boxes = miRegionBoxes(&region);
         const int32_t n = miRegionNotEmpty(&region) ? miRegionNumRects(&region) : 0;
         for (int32_t i = 0; i < n; i++) {
            Rect r = boxes[i];
            if (VNCBitmask_TrimRectangle(dirty, &r)) {
               VNCBitmask_SetRectangle(dirty, &r);
            }
         }
         miRegionUninit(&region);
      }
      // The changes count as delivered: a second map of the same frame reports only what came
      // after the first.
      VNCBitmask_Clear(source);
   }
   s.mapsTaken++;
   *mapped = VNCServerOSMappedScreen{};
   if (s.subscribedType == VNC_SERVEROS_CAPTURE_GPU) {
      VNCServerLinuxNvFBC_GetTextures(s.nvfbc[index], &mapped->pixels, &mapped->strideOrTarget,
                                      &mapped->glContext);
   } else {
      mapped->pixels = screen.front;
      mapped->strideOrTarget = static_cast<uint32_t>(screen.stride);
      mapped->glContext = nullptr;
      if (holdsPrevious()) {
         // A running capture is writing the back buffers.
         mapped->previous = s.captureRequested || !s.previousHeld[index] ? nullptr : screen.back;
         // The number rises only when a capture changed the picture, so two maps with the same
         // number show the same pixels.
         mapped->sequence = s.captureSequence[index];
      }
   }
   mapped->timestamp = s.lastFrameTime;
   mapped->last = -1;
   VNCServerLinuxUnlock();
}

void VNCServerLinuxUnmapScreen(VNCServerOSCaptureType /*type*/, uint32_t index)
{
   VNCServerLinuxState &s = vncServerLinux;
   VNCServerLinuxLock();
   // Maps from before the last swap are counted off first, as they hold back the next capture in
   // any case. With one outstanding and one taken, the first unmap clears the former and the
   // second the latter; a further unmap changes neither count.
   if (s.mapsOutstanding > 0) {
      s.mapsOutstanding--;
   } else if (s.mapsTaken > 0) {
      s.mapsTaken--;
   }
   // Starts the capture that RequestCapture had to put off. captureWanted stays set while a
   // capture is under way, so captureRequested is checked too, or it would be started twice.
   if (buffersFree() && s.captureWanted && !s.captureRequested) {
      startCapture();
   }
   if (s.subscribedType == VNC_SERVEROS_CAPTURE_GPU && index < kVNCServerLinuxMaxScreens) {
      VNCServerLinuxNvFBC_ReleaseTextures(s.nvfbc[index]);
   }
   VNCServerLinuxUnlock();
}
