// GPU capture through NVIDIA's frame-buffer capture library: loading it, the per-screen capture
// threads with their session set-up, grab loop and re-creation, and the texture hand-out.

#include "vncServerLinuxNvFBC.h"

#include "nvFbcCalls.h"
#include "vncServerLinuxGL.h"
#include "vncServerLinuxGLInt.h"
#include "vncServerLinuxInt.h"

#include "log.h"
#include "posix.h"
#include "str.h"
#include "userlock.h"
#include "vncPoll.h"

#include <GL/gl.h>

#include <atomic>
#include <cmath>
#include <dlfcn.h>

// Captures one screen per record on a dedicated thread, which sets up GL and the library, reports
// the outcome through the start event and then grabs frames until told to stop. A new frame
// becomes bits in the dirty mask, a texture index and a notification under the back-end lock, and
// the getters hand mask and texture to whoever holds that lock. When the library demands a new
// session, the same thread tears the old one down and sets up again in the same record. Stopping
// sets a flag and queues the join, because the thread needs the lock once more before it ends.
struct VNCServerLinuxNvFBC {
   // Zero means capturing. It starts at 1 and drops to 0 after a complete first set-up, so a
   // failed start falls straight through captureLoop to the clean-up.
   std::atomic<int32_t> stop{1};
   nvfbc::Handle handle = nvfbc::kNoHandle;
   // Has two roles: it holds the texture names, and being non-null tells teardown that a capture
   // session exists and must be destroyed before the handle.
   nvfbc::ToGLSetUpParams *glSetup = nullptr;
   VNCServerLinuxGLCtx *glContext = nullptr;
   VNCBitmask *dirtyMask = nullptr;
   // Index into glSetup->textures, not a GL texture name; the getter turns it into a pointer to
   // the name.
   uint32_t textureIndex = 0;
   MXUserEvent *startEvent = nullptr;
   // Written by the thread before it signals startEvent and read by the starter after the wait, so
   // the event orders the two accesses.
   int32_t startFailed = 1;
   VThreadID thread = 0;
   int32_t screen = 0;
   double rate = 0;
   // Thread-only state.
   nvfbc::FunctionList calls{};
   // The set-up call gets the address of this field and the library stores its map pointer here.
   // While it is null, captureLoop returns without grabbing.
   void *diffMap = nullptr;
   uint32_t trackedWidth = 0;
   uint32_t trackedHeight = 0;
};

namespace {

constexpr const char *kLibraryName = "libnvidia-fbc.so.1";
constexpr const char *kThreadFn = "VNCServerLinuxNvFBCThread";
// Upper bound for one blocking grab. It also limits how long a stop request can go unnoticed on an
// idle screen, to about a tenth of a second.
constexpr uint32_t kGrabTimeoutMs = 100;

void *gLibrary;
nvfbc::CreateInstanceFn gCreateInstance;
// The record and its thread each hold one count, so a running session adds 2. The library may be
// closed at zero, when no thread can still be executing its code.
std::atomic<int32_t> gCount{0};

const char *lastError(VNCServerLinuxNvFBC *session)
{
   const char *text = session->calls.GetLastErrorStr != nullptr
                          ? session->calls.GetLastErrorStr(session->handle)
                          : nullptr;
   return text != nullptr ? text : "";
}

bool grab(VNCServerLinuxNvFBC *session, uint32_t flags, uint32_t timeoutMs, uint32_t *index,
          bool *newFrame, nvfbc::Result *status)
{
   // The library fills in info through the pointer in params, so both have to live until the call
   // returns. The result goes out through status as well, because captureLoop must tell a demanded
   // re-creation from other failures.
   nvfbc::FrameGrabInfo info{};
   nvfbc::GrabFrameParams params{};
   params.version = nvfbc::kGrabFrameVersion;
   params.flags = flags;
   params.timeoutMs = timeoutMs;
   params.info = &info;
   *status = session->calls.ToGLGrabFrame(session->handle, &params);
   *index = params.textureIndex;
   if (newFrame != nullptr) {
      *newFrame = info.isNewFrame != 0;
   }
   return *status == nvfbc::kSuccess;
}

/* Creates the handle, capture session and GL set-up; false (stop set) on any failure. */
bool setUpSession(VNCServerLinuxNvFBC *session)
{
   nvfbc::FunctionList &f = session->calls;
   nvfbc::CreateHandleParams handleParams{};
   handleParams.version = nvfbc::kCreateHandleVersion;
   // The GL context belongs to the record and is already current on this thread, so the library is
   // told to use it as it is and gets its context and framebuffer configuration.
   handleParams.externallyManagedContext = 1;
   handleParams.glxContext = VNCServerLinuxGLCtxContext(session->glContext);
   handleParams.glxFBConfig = VNCServerLinuxGLCtxFBConfig(session->glContext);
   nvfbc::Result status = f.CreateHandle(&session->handle, &handleParams);
   bool ok = status == nvfbc::kSuccess;
   if (!ok) {
      Warning("LinuxNvFBCCapture: %s: Failed to create NvFBC handle (error %d).\n", kThreadFn,
              status);
      // Teardown takes this value as nothing to destroy, so a half-made handle must not stay in
      // the field.
      session->handle = nvfbc::kNoHandle;
   }
   nvfbc::GetStatusParams statusParams{};
   if (ok) {
      statusParams.version = nvfbc::kGetStatusVersion;
      status = f.GetStatus(session->handle, &statusParams);
      if (status != nvfbc::kSuccess) {
         Warning("LinuxNvFBCCapture: %s: Failed to get NvFBC Status (error %d). %s\n", kThreadFn,
                 status, lastError(session));
         ok = false;
      } else if (!statusParams.canCreateNow) {
         Warning("LinuxNvFBCCapture: %s: Unable to create capture session on this system\n",
                 kThreadFn);
         ok = false;
      }
   }
   const uint32_t screen = static_cast<uint32_t>(session->screen);
   if (ok) {
      nvfbc::CreateCaptureSessionParams captureParams{};
      captureParams.version = nvfbc::kCreateCaptureSessionVersion;
      captureParams.captureType = nvfbc::kCaptureToGL;
      captureParams.trackingType = nvfbc::kTrackOutput;
      // The back end's screen number is used directly as an index into the library's output list,
      // so it is checked against both the reported count and the array's size.
      if (screen < statusParams.outputCount && screen < nvfbc::kMaxOutputs) {
         const nvfbc::Output &output = statusParams.outputs[screen];
         captureParams.outputId = output.id;
         captureParams.frameWidth = output.trackedWidth;
         captureParams.frameHeight = output.trackedHeight;
         captureParams.withCursor = 1;
         // Whole milliseconds between samples, with the fraction dropped: a rate of 30 gives 33,
         // and a rate of 60 gives 16.
         captureParams.samplingPeriodMs = static_cast<uint32_t>(1000.0 / session->rate);
         session->trackedWidth = output.trackedWidth;
         session->trackedHeight = output.trackedHeight;
         status = f.CreateCaptureSession(session->handle, &captureParams);
      } else {
         status = -1; // the library reports fewer outputs than the back end has screens
      }
      if (status != nvfbc::kSuccess) {
         Warning("LinuxNvFBCCapture: %s: Unable to setup capture session (error %d). %s\n",
                 kThreadFn, status, lastError(session));
         ok = false;
      }
   }
   if (!ok) {
      // During a re-creation the block of the previous session is still here. Left in place, it
      // would make teardown destroy a capture session that was not created this time; the handle,
      // if there is one, is still destroyed there.
      delete session->glSetup;
      session->glSetup = nullptr;
      session->stop.store(1);
      return false;
   }

   // From here a capture session exists: the set-up block stays so the teardown destroys it.
   delete session->glSetup;
   session->glSetup = new nvfbc::ToGLSetUpParams{};
   session->glSetup->version = nvfbc::kToGLSetUpVersion;
   session->glSetup->withTextures = 1;
   session->glSetup->withDiffMap = 1;
   session->glSetup->diffMap = &session->diffMap;
   session->glSetup->diffMapCellSize = nvfbc::kDiffMapCell16;
   status = f.ToGLSetUp(session->handle, session->glSetup);
   if (status != nvfbc::kSuccess) {
      Warning("LinuxNvFBCCapture: %s: Failed to setup GL (error %d). %s\n", kThreadFn, status,
              lastError(session));
      session->stop.store(1);
      return false;
   }

   VNCBitmask_Destroy(session->dirtyMask);
   // The mask is sized from the output just captured, so a re-creation after a resolution change
   // gets one that fits. The old mask goes away under the back-end lock, which the re-creating
   // caller takes and which the starter holds during the first set-up.
   session->dirtyMask =
       VNCBitmask_Create(session->trackedWidth, session->trackedHeight, kVNCServerLinuxBlockSize);
   if (session->dirtyMask == nullptr) {
      Warning("LinuxNvFBCCapture: %s: Failed to create NvFBC dirtyMask.\n", kThreadFn);
      session->stop.store(1);
      return false;
   }
   // Nothing has been sent from this session yet, so the whole screen counts as changed; the
   // thread's first notification relies on these bits.
   VNCBitmask_Set(session->dirtyMask);

   // Both start-up grabs return at once and force a refresh, so textures are filled even if
   // nothing on the screen moves.
   const uint32_t flags = nvfbc::kGrabNoWait | nvfbc::kGrabForceRefresh;
   uint32_t first = 0;
   uint32_t second = 0;
   if (!grab(session, flags, 0, &first, nullptr, &status)) {
      Warning("LinuxNvFBCCapture: %s: First frame grab failed (error: %d). %s\n", kThreadFn, status,
              lastError(session));
      session->stop.store(1);
      return false;
   }
   if (!grab(session, flags, 0, &second, nullptr, &status)) {
      Warning("LinuxNvFBCCapture: %s: Second frame grab failed (error %d). %s\n", kThreadFn, status,
              lastError(session));
      session->stop.store(1);
      return false;
   }
   const uint32_t *textures = session->glSetup->textures;
   // Two different slots may carry the same GL texture name. With first 0, second 1 and equal
   // names, slot 0 is kept; with different names, or the same slot twice, the second grab's slot
   // is the newest frame.
   if (second != first && first < nvfbc::kMaxTextures && second < nvfbc::kMaxTextures &&
       textures[first] == textures[second]) {
      Log("LinuxNvFBCCapture: %s: Texture not changed, using original texture at startup\n",
          kThreadFn);
      session->textureIndex = first;
   } else {
      session->textureIndex = second;
   }
   return true;
}

/* Marks the difference map's changed cells; true when the mask has blocks set. Lock held. */
bool markDifferences(VNCServerLinuxNvFBC *session)
{
   // The map is a row-major array with one byte per cell, non-zero where the 16 by 16 pixel cell
   // changed. The cell at row 2, column 3 marks the rectangle at x 48, y 32. The 16 has to agree
   // with the cell size requested in setUpSession.
   const uint8_t *cells = static_cast<const uint8_t *>(session->diffMap);
   const uint32_t columns = session->glSetup->diffMapWidth;
   const uint32_t rows = session->glSetup->diffMapHeight;
   for (uint32_t row = 0; row < rows; row++) {
      for (uint32_t col = 0; col < columns; col++) {
         if (cells[row * columns + col] != 0) {
            VNCBitmask_SetXYWH(session->dirtyMask, static_cast<int32_t>(col * 16),
                               static_cast<int32_t>(row * 16), 16, 16);
         }
      }
   }
   // Tests the whole mask and not just this frame's cells, so blocks still set from earlier frames
   // also lead to a notification.
   return !VNCBitmask_IsEmpty(session->dirtyMask);
}

void notifyScreen(VNCServerLinuxNvFBC *session)
{
   // One bit per screen, so screen 2 gives 4. The caller holds the back-end lock, which covers the
   // update of the shared inFlight word.
   const uint32_t bit = 1u << session->screen;
   vncServerLinux.inFlight |= bit;
   VNCServerLinuxNotify(bit);
}

/* Captures until stopped or failed; true when the session must be created again. */
bool captureLoop(VNCServerLinuxNvFBC *session)
{
   while (session->diffMap != nullptr && session->stop.load() == 0) {
      uint32_t index = 0;
      bool newFrame = false;
      nvfbc::Result status = nvfbc::kSuccess;
      // The return value is dropped because status carries more detail. The call returns
      // immediately if a frame is waiting, and otherwise blocks up to the timeout.
      grab(session, nvfbc::kGrabNoWaitIfNewFrameReady, kGrabTimeoutMs, &index, &newFrame, &status);
      if (status == nvfbc::kMustRecreate) {
         Log("LinuxNvFBCCapture: %s: The capture session must be recreated, exiting.\n", kThreadFn);
         return true;
      }
      if (status != nvfbc::kSuccess) {
         Log("LinuxNvFBCCapture: %s: NvFBC Capture failure (error: %d), exiting. %s\n", kThreadFn,
             status, lastError(session));
         return false;
      }
      // The grab may have blocked while a stop was requested; checking again keeps a stopped
      // session from marking and announcing another frame.
      if (session->stop.load() != 0) {
         return false;
      }
      if (newFrame) {
         // Mask, notification and texture index change in one locked section. A reader holding the
         // lock therefore never sees the new dirty blocks paired with the previous frame's
         // texture, even though the notification comes before the index.
         VNCServerLinuxLock();
         if (markDifferences(session)) {
            notifyScreen(session);
         }
         session->textureIndex = index;
         VNCServerLinuxUnlock();
      }
   }
   return false;
}

void teardown(VNCServerLinuxNvFBC *session)
{
   if (session->handle == nvfbc::kNoHandle) {
      return;
   }
   nvfbc::DestroyParams params{nvfbc::kDestroyVersion};
   nvfbc::Result status = nvfbc::kSuccess;
   // The capture session has to go before the handle it was created on. A failure is only logged,
   // so the handle is still destroyed afterwards.
   if (session->glSetup != nullptr) {
      status = session->calls.DestroyCaptureSession(session->handle, &params);
      if (status != nvfbc::kSuccess) {
         Warning("LinuxNvFBCCapture: %s: Failed to destroy capture session (error %d). %s\n",
                 kThreadFn, status, lastError(session));
      }
   }
   status = session->calls.DestroyHandle(session->handle, &params);
   if (status != nvfbc::kSuccess) {
      Warning("LinuxNvFBCCapture: %s: Failed to destroy NvFBC handle (error %d).\n", kThreadFn,
              status);
   }
   session->handle = nvfbc::kNoHandle;
}

// Thread body: context and function table first, then the set-up, the signal to the starter, and
// the capture and re-create loop. All paths reach the clean-up at the end, which is also what
// releases the GL context after a failed start.
void captureThread(void *arg)
{
   auto *session = static_cast<VNCServerLinuxNvFBC *>(arg);
   // Failure is the assumed outcome until the set-up has succeeded, so the early error paths need
   // not record anything.
   session->stop.store(1);
   session->startFailed = 1;
   gCount++;
   // The starter waits for the start event with the back-end lock held: nothing here takes it
   // before the event is signalled.
   VNCServerLinux_LockGL();
   session->glContext = VNCServerLinux_NewGLCtx(nullptr);
   VNCServerLinux_UnlockGL();
   bool ready = false;
   if (session->glContext == nullptr) {
      Warning("LinuxNvFBCCapture: %s: Failed to create a new GLX context.\n", kThreadFn);
   } else if (!VNCServerLinux_MakeGLCurrent(session->glContext, true)) {
      Warning("LinuxNvFBCCapture: %s: Failed to attach a GLX context.\n", kThreadFn);
   } else {
      session->calls = nvfbc::FunctionList{};
      // The table's version is filled in before the call that receives it; the call then supplies
      // the function pointers used by the rest of the session.
      session->calls.version = nvfbc::kFunctionListVersion;
      const nvfbc::Result status = gCreateInstance(&session->calls);
      if (status != nvfbc::kSuccess) {
         Warning("LinuxNvFBCCapture: %s: Unable to create NvFBC instance (status: %d)\n", kThreadFn,
                 status);
      } else {
         ready = true;
      }
   }
   if (ready && setUpSession(session)) {
      session->startFailed = 0;
      session->stop.store(0);
   }
   // Signalled on success and failure alike, since the starter waits without a time limit.
   MXUser_SignalEvent(session->startEvent);

   if (ready) {
      for (;;) {
         // The set-up has marked the whole mask, so the screen is announced once without waiting
         // for a change. This happens again after each successful re-creation.
         if (session->stop.load() == 0) {
            VNCServerLinuxLock();
            notifyScreen(session);
            VNCServerLinuxUnlock();
         }
         // If a set-up failed, stop is already 1: the loop returns false at once, teardown
         // destroys whatever was created, and the thread leaves.
         const bool recreate = captureLoop(session);
         teardown(session);
         if (!recreate || session->stop.load() != 0) {
            break;
         }
         Log("LinuxNvFBCCapture: %s: Now re-creating capture session.\n", kThreadFn);
         // The set-up replaces glSetup and the dirty mask, which the getters expose to other
         // threads, so it runs under the lock. Its result can be ignored because a failure sets
         // stop.
         VNCServerLinuxLock();
         setUpSession(session);
         VNCServerLinuxUnlock();
      }
   }

   // The getters may still be called until the record is dropped, so the pointers are freed and
   // cleared under the lock; afterwards they report no mask and no texture.
   VNCServerLinuxLock();
   delete session->glSetup;
   session->glSetup = nullptr;
   VNCBitmask_Destroy(session->dirtyMask);
   session->dirtyMask = nullptr;
   if (session->glContext != nullptr) {
      // The context is detached from this thread before its reference is given up.
      VNCServerLinux_MakeGLCurrent(session->glContext, false);
   }
   VNCServerLinux_LockGL();
   VNCServerLinux_DestroyGLCtx(&session->glContext);
   VNCServerLinux_UnlockGL();
   VNCServerLinuxUnlock();
   gCount--;
}

void stopCallback(void *data)
{
   auto *session = static_cast<VNCServerLinuxNvFBC *>(data);
   // The join comes first because the thread uses the record almost to its last statement; event
   // and record can be freed only after that.
   VThread_DestroyThread(session->thread);
   MXUser_DestroyEvent(session->startEvent);
   delete session;
   gCount--;
}

} // namespace

bool VNCServerLinuxNvFBC_Load()
{
   gCount.store(0);
   gLibrary = Posix_Dlopen(kLibraryName, RTLD_LAZY | RTLD_GLOBAL);
   if (gLibrary == nullptr) {
      Warning("LinuxNvFBCCapture: Unable to open '%s'\n", kLibraryName);
      return false;
   }
   gCreateInstance =
       reinterpret_cast<nvfbc::CreateInstanceFn>(dlsym(gLibrary, "NvFBCCreateInstance"));
   if (gCreateInstance == nullptr) {
      Warning("LinuxNvFBCCapture: Unable to resolve symbol 'NvFBCCreateInstance'\n");
      dlclose(gLibrary);
      gLibrary = nullptr;
      return false;
   }
   Log("LinuxNvFBCCapture: Loaded NVIDIA NvFBC\n");
   return true;
}

void VNCServerLinuxNvFBC_Unload()
{
   // Closing the library under a running capture thread would unmap code it is executing. The
   // globals stay as they are in this case, so a later call can still unload.
   if (gCount.load() > 0) {
      Warning("LinuxNvFBCCapture: Unable to unload NvFBC, refcount still high.\n");
      return;
   }
   if (gLibrary != nullptr) {
      dlclose(gLibrary);
   }
   Log("LinuxNvFBCCapture: NVIDIA NvFBC Unloaded\n");
   gLibrary = nullptr;
   gCreateInstance = nullptr;
}

VNCServerLinuxNvFBC *VNCServerLinuxNvFBC_Start(int32_t screen, double rate)
{
   auto *session = new VNCServerLinuxNvFBC;
   session->screen = screen;
   session->rate = rate;
   // The event must exist before the thread does, because the thread may signal it before this
   // function gets any further.
   session->startEvent = MXUser_CreateEvent("nvfbcStart", 1900);
   char name[32];
   Str_Snprintf(name, sizeof name, "nvfbc-cap-%d", screen);
   if (!VThread_CreateThread(captureThread, session, name, &session->thread)) {
      MXUser_DestroyEvent(session->startEvent);
      delete session;
      return nullptr;
   }
   gCount++;
   MXUser_WaitEvent(session->startEvent);
   // A failed start also goes through the queued stop: the thread is still cleaning up and needs
   // the back-end lock, which the caller holds, so joining it here would deadlock.
   if (session->startFailed != 0) {
      VNCServerLinuxNvFBC_Stop(session);
      return nullptr;
   }
   return session;
}

void VNCServerLinuxNvFBC_Stop(VNCServerLinuxNvFBC *session)
{
   session->stop.store(1);
   VNCPoll_ClientDataCallbackInt(stopCallback, session, "VNCServerLinuxNvFBC_StopCB");
}

bool VNCServerLinuxNvFBCStartAll()
{
   VNCServerLinuxState &s = vncServerLinux;
   if (gCreateInstance == nullptr) {
      return false;
   }
   // The interval is in seconds, so 0.05 gives 20 frames per second.
   const double rate = 1.0 / VNCServerLinuxFrameInterval();
   for (uint32_t i = 0; i < s.numScreens; i++) {
      // Running sessions are kept, so calling this again starts just the missing ones.
      if (s.nvfbc[i] != nullptr) {
         continue;
      }
      s.nvfbc[i] = VNCServerLinuxNvFBC_Start(static_cast<int32_t>(i), rate);
      if (s.nvfbc[i] == nullptr) {
         // Every entry below i is non-null here, either from before or from this call. Stop only
         // queues work, so the entries can be cleared at once while the lock is held.
         for (uint32_t j = 0; j < i; j++) {
            VNCServerLinuxNvFBC_Stop(s.nvfbc[j]);
            s.nvfbc[j] = nullptr;
         }
         return false;
      }
   }
   return true;
}

VNCBitmask *VNCServerLinuxNvFBC_GetDirtyMask(VNCServerLinuxNvFBC *session)
{
   return session != nullptr ? session->dirtyMask : nullptr;
}

void VNCServerLinuxNvFBC_GetTextures(VNCServerLinuxNvFBC *session, void **pixels, uint32_t *target,
                                     void **context)
{
   // Static because the caller keeps a pointer to it after the return; texture name 0 stands for
   // no texture.
   static uint32_t noTexture = 0;
   if (session == nullptr) {
      *pixels = &noTexture;
      *target = GL_TEXTURE_2D;
      *context = nullptr;
      return;
   }
   // The returned pointer leads into the set-up block, which a re-creation or the thread's end
   // deletes under the lock, so it must not be used once the lock is released.
   if (session->glSetup != nullptr && session->textureIndex < nvfbc::kMaxTextures) {
      *pixels = &session->glSetup->textures[session->textureIndex];
      *target = session->glSetup->textureTarget;
   } else {
      *pixels = &noTexture;
      *target = GL_TEXTURE_2D;
   }
   *context = VNCServerLinux_RefCountGL(session->glContext);
}

void VNCServerLinuxNvFBC_ReleaseTextures(VNCServerLinuxNvFBC *session)
{
   if (session != nullptr) {
      // The mapping's reference; the session's own stays in its field.
      VNCServerLinuxGLCtx *reference = session->glContext;
      VNCServerLinux_DestroyGLCtx(&reference);
   }
}

int32_t VNCServerLinuxNvFBC_LiveCount()
{
   return gCount.load();
}
