// A stand-in for NVIDIA's frame-buffer capture library, built as "libnvidia-fbc.so.1" for the
// X11 back-end tests: it exports NvFBCCreateInstance and answers every call from a script the
// test sets; capture-loop grabs wait (up to their time-out) for frames the test pushes.

#include "fakeNvFbcControl.h"
#include "nvFbcCalls.h"

#include <GL/gl.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

// Capture calls arrive through the function list that NvFBCCreateInstance fills, while tests steer
// through the FakeNvFbc_ exports; both sides share the globals below under one mutex. A client
// creates a handle, a capture session and the GL set-up, makes its start-up grabs, and then loops
// on grabs that each take one pushed frame or wait for one. Set-up calls answer 1 to a wrong
// struct version and otherwise return the scripted result. Set the script before that sequence
// starts, since doing so clears counters and queued frames. C linkage and default visibility let
// the exports be looked up by plain name.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Owns its cells, stored row after row, so the pusher's buffer may go away once the push returns.
struct Frame {
   std::vector<uint8_t> cells;
   uint32_t columns;
   uint32_t rows;
   uint32_t textureIndex;
};

struct Session {
   uint32_t output = 0;
   bool captureSession = false;
   void **diffMapSlot = nullptr;
   // The client reads this storage directly through the pointer toGLSetUp gave it, so grabs
   // rewrite it in place and must not resize it.
   std::vector<uint8_t> diffMap;
   // Counts over the life of the handle, not of a capture session: a session created anew on the
   // same handle continues with the second scripted answer.
   int startupGrabs = 0;
};

// Guards all the state below. A waiting grab releases it, which is what lets a test push frames
// meanwhile.
std::mutex gMutex;
std::condition_variable gFrameReady;
// Until a test sets a script, the library works with a single 640x480 output.
FakeNvFbcScript gScript = fakeNvFbcWorkingScript(1, 640, 480);
FakeNvFbcCounters gCounters{};
std::map<nvfbc::Handle, Session> gSessions;
std::map<uint32_t, std::deque<Frame>> gFrames; // by output index
nvfbc::Handle gNextHandle = 1;
// Used up by one loop grab; 0 means that no failure is pending.
int32_t gFailNext = 0;
uint32_t gLastTextures[nvfbc::kMaxTextures];

const char *lastError(nvfbc::Handle /*handle*/)
{
   return "scripted failure";
}

nvfbc::Result createHandle(nvfbc::Handle *handle, nvfbc::CreateHandleParams *params)
{
   std::lock_guard<std::mutex> hold(gMutex);
   if (params->version != nvfbc::kCreateHandleVersion) {
      return 1;
   }
   // Noted before the scripted failure, so a test can check the arguments of a refused call too.
   // handlesCreated counts successes only.
   gCounters.externallyManaged = params->externallyManagedContext;
   gCounters.glxContextGiven = params->glxContext != nullptr && params->glxFBConfig != nullptr;
   if (gScript.createHandleResult != 0) {
      return gScript.createHandleResult;
   }
   *handle = gNextHandle++;
   gSessions[*handle] = Session{};
   gCounters.handlesCreated++;
   return 0;
}

nvfbc::Result destroyHandle(nvfbc::Handle handle, nvfbc::DestroyParams * /*params*/)
{
   std::lock_guard<std::mutex> hold(gMutex);
   // Also frees the diff map, so the client's pointer to it ends here. The session goes even if
   // the script reports a failure.
   gSessions.erase(handle);
   gCounters.handlesDestroyed++;
   return gScript.destroyHandleResult;
}

nvfbc::Result getStatus(nvfbc::Handle /*handle*/, nvfbc::GetStatusParams *params)
{
   std::lock_guard<std::mutex> hold(gMutex);
   if (params->version != nvfbc::kGetStatusVersion) {
      return 1;
   }
   if (gScript.getStatusResult != 0) {
      return gScript.getStatusResult;
   }
   params->canCreateNow = gScript.canCreate;
   params->outputCount = gScript.outputCount;
   for (uint32_t i = 0; i < gScript.outputCount && i < 4; i++) {
      // Ids are the index plus 100: output 1 is announced as 101, and createCaptureSession turns
      // that back into 1.
      params->outputs[i].id = 100 + i;
      params->outputs[i].trackedWidth = gScript.outputWidth[i];
      params->outputs[i].trackedHeight = gScript.outputHeight[i];
   }
   return 0;
}

nvfbc::Result createCaptureSession(nvfbc::Handle handle, nvfbc::CreateCaptureSessionParams *params)
{
   std::lock_guard<std::mutex> hold(gMutex);
   if (params->version != nvfbc::kCreateCaptureSessionVersion ||
       params->captureType != nvfbc::kCaptureToGL || params->trackingType != nvfbc::kTrackOutput) {
      return 1;
   }
   gCounters.lastSamplingPeriodMs = params->samplingPeriodMs;
   gCounters.lastOutputId = params->outputId;
   gCounters.lastFrameWidth = params->frameWidth;
   gCounters.lastFrameHeight = params->frameHeight;
   if (gScript.createSessionResult != 0) {
      return gScript.createSessionResult;
   }
   Session &s = gSessions[handle];
   // Expects an id handed out by getStatus; the result indexes the scripted sizes and the frame
   // queues.
   s.output = params->outputId - 100;
   s.captureSession = true;
   gCounters.sessionsCreated++;
   return 0;
}

nvfbc::Result destroyCaptureSession(nvfbc::Handle handle, nvfbc::DestroyParams * /*params*/)
{
   std::lock_guard<std::mutex> hold(gMutex);
   gSessions[handle].captureSession = false;
   gCounters.sessionsDestroyed++;
   return gScript.destroySessionResult;
}

nvfbc::Result toGLSetUp(nvfbc::Handle handle, nvfbc::ToGLSetUpParams *params)
{
   std::lock_guard<std::mutex> hold(gMutex);
   if (params->version != nvfbc::kToGLSetUpVersion || params->diffMap == nullptr) {
      return 1;
   }
   gCounters.glSetUps++;
   gCounters.lastCellSize = params->diffMapCellSize;
   if (gScript.glSetUpResult != 0) {
      return gScript.glSetUpResult;
   }
   Session &s = gSessions[handle];
   const uint32_t cell = params->diffMapCellSize != 0 ? params->diffMapCellSize : 16;
   // Rounded up so that a partial cell at the edge counts: with 16-pixel cells, 640x480 gives 40
   // by 30, and a height of 1080 gives 68.
   params->diffMapWidth = (gScript.outputWidth[s.output] + cell - 1) / cell;
   params->diffMapHeight = (gScript.outputHeight[s.output] + cell - 1) / cell;
   s.diffMap.assign(static_cast<size_t>(params->diffMapWidth) * params->diffMapHeight, 0);
   s.diffMapSlot = params->diffMap;
   *params->diffMap = s.diffMap.data();
   // Real textures need a current GL context on the calling thread. Without them, the scripted
   // names are passed on unchecked.
   if (gScript.makeTextures) {
      glGenTextures(nvfbc::kMaxTextures, params->textures);
      for (uint32_t t : params->textures) {
         glBindTexture(GL_TEXTURE_2D, t); // a name becomes a texture when first bound
      }
      glBindTexture(GL_TEXTURE_2D, 0);
      // Waits until the textures exist, so their names are ready for use when the call returns.
      glFinish();
   } else {
      memcpy(params->textures, gScript.textures, sizeof params->textures);
   }
   memcpy(gLastTextures, params->textures, sizeof gLastTextures);
   params->textureTarget = gScript.textureTarget;
   return 0;
}

nvfbc::Result grabFrame(nvfbc::Handle handle, nvfbc::GrabFrameParams *params)
{
   // A unique_lock, because the wait below has to release the mutex and take it again.
   std::unique_lock<std::mutex> hold(gMutex);
   if (params->version != nvfbc::kGrabFrameVersion) {
      return 1;
   }
   // Grabs without this flag are answered at once from the script. They touch neither the diff
   // map, the frame queue nor loopGrabs.
   if ((params->flags & nvfbc::kGrabNoWaitIfNewFrameReady) == 0) {
      // Start-up grabs: the first and then the second of the script.
      Session &s = gSessions[handle];
      if (s.startupGrabs++ == 0) {
         params->textureIndex = gScript.firstGrabIndex;
         return gScript.firstGrabResult;
      }
      params->textureIndex = gScript.secondGrabIndex;
      return gScript.secondGrabResult;
   }
   gCounters.loopGrabs++;
   if (gFailNext != 0) {
      const int32_t result = gFailNext;
      gFailNext = 0;
      return result;
   }
   Session &s = gSessions[handle];
   auto &queue = gFrames[s.output];
   // The predicate is checked again after each wake-up, since a push for another output wakes this
   // grab too. A failure set during the wait ends it, but with an empty queue this call reports no
   // new frame and the next loop grab returns the failure.
   gFrameReady.wait_for(hold, std::chrono::milliseconds(params->timeoutMs),
                        [&] { return !queue.empty() || gFailNext != 0; });
   // A time-out is a success without a new frame; the texture index and the diff map keep their
   // values.
   if (queue.empty()) {
      if (params->info != nullptr) {
         params->info->isNewFrame = 0;
      }
      return 0;
   }
   Frame frame = std::move(queue.front());
   queue.pop_front();
   std::fill(s.diffMap.begin(), s.diffMap.end(), 0);
   const uint32_t columns =
       static_cast<uint32_t>(s.diffMap.empty() ? 0 : (gScript.outputWidth[s.output] + 15) / 16);
   for (uint32_t r = 0; r < frame.rows; r++) {
      for (uint32_t c = 0; c < frame.columns && c < columns; c++) {
         // Pushed cells land at the top left of the map. With 40 map columns and a frame 3 cells
         // wide, row 1, column 2 moves from index 5 to index 42; cells outside the map are
         // dropped.
         const size_t at = static_cast<size_t>(r) * columns + c;
         if (at < s.diffMap.size()) {
            s.diffMap[at] = frame.cells[static_cast<size_t>(r) * frame.columns + c];
         }
      }
   }
   params->textureIndex = frame.textureIndex;
   if (params->info != nullptr) {
      params->info->isNewFrame = 1;
   }
   return 0;
}

} // namespace

FAKE_EXPORT nvfbc::Result NvFBCCreateInstance(nvfbc::FunctionList *list)
{
   std::lock_guard<std::mutex> hold(gMutex);
   if (list->version != nvfbc::kFunctionListVersion) {
      return 1;
   }
   // Counted even when the script then fails the call, in which case the list's function pointers
   // stay unset.
   gCounters.instances++;
   if (gScript.createInstanceResult != 0) {
      return gScript.createInstanceResult;
   }
   list->GetLastErrorStr = lastError;
   list->CreateHandle = createHandle;
   list->DestroyHandle = destroyHandle;
   list->GetStatus = getStatus;
   list->CreateCaptureSession = createCaptureSession;
   list->DestroyCaptureSession = destroyCaptureSession;
   list->ToGLSetUp = toGLSetUp;
   list->ToGLGrabFrame = grabFrame;
   return 0;
}

FAKE_EXPORT void FakeNvFbc_SetScript(const FakeNvFbcScript *script)
{
   std::lock_guard<std::mutex> hold(gMutex);
   // Sessions, handle numbering and the last texture names survive a new script. Set it while no
   // grab is waiting, because a waiting grab holds a reference to its queue in gFrames.
   gScript = *script;
   gCounters = FakeNvFbcCounters{};
   gFrames.clear();
   gFailNext = 0;
}

FAKE_EXPORT void FakeNvFbc_PushFrame(uint32_t output, const uint8_t *cells, uint32_t columns,
                                     uint32_t rows, uint32_t textureIndex)
{
   std::lock_guard<std::mutex> hold(gMutex);
   // Takes the output's index, not its id, and reads columns times rows bytes from cells.
   gFrames[output].push_back(
       Frame{std::vector<uint8_t>(cells, cells + static_cast<size_t>(columns) * rows), columns,
             rows, textureIndex});
   // Wakes all waiters, as a single wake-up could go to a grab on another output.
   gFrameReady.notify_all();
}

FAKE_EXPORT void FakeNvFbc_FailNextGrab(int32_t result)
{
   std::lock_guard<std::mutex> hold(gMutex);
   // Meant for the next loop grab on any output; start-up grabs leave it pending.
   gFailNext = result;
   gFrameReady.notify_all();
}

FAKE_EXPORT void FakeNvFbc_Counters(FakeNvFbcCounters *out)
{
   std::lock_guard<std::mutex> hold(gMutex);
   *out = gCounters;
}

FAKE_EXPORT void FakeNvFbc_Textures(uint32_t *names)
{
   std::lock_guard<std::mutex> hold(gMutex);
   // The caller's array needs room for kMaxTextures names.
   memcpy(names, gLastTextures, sizeof gLastTextures);
}
