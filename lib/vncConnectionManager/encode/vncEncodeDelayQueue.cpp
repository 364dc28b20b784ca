// The per-encoder queue of delayed callbacks on one poll-loop timer.

#include "vncEncodeInt.h"

#include "hostinfo.h"
#include "vlkAssert.h"
#include "vncConnectionManagerInt.h"
#include "vncPoll.h"

#include <algorithm>
#include <atomic>

namespace {

std::atomic<double (*)(void)> gClock{nullptr};

void *CnxData(const VNCEncoder *encoder)
{
   return reinterpret_cast<void *>(static_cast<uintptr_t>(encoder->cnx));
}

void Reschedule(VNCEncoder *encoder)
{
   VNCEncodeDelayQueue *q = &encoder->delay;
   if (q->count == 0) {
      return;
   }
   uint32_t earliest = 0;
   for (uint32_t i = 1; i < q->count; i++) {
      if (q->entries[i].due < q->entries[earliest].due) {
         earliest = i;
      }
   }
   double target = std::max(q->lastRun + 0.001, q->entries[earliest].due);
   if (q->timerScheduled) {
      if (q->timerTime <= target + 0.001) {
         return;
      }
      if (!VNCPoll_RemoveDelayedClientData(VNCConnectionManagerSanitizeEncoderCallback,
                                           CnxData(encoder)) &&
          q->timerScheduled) {
         return; /* it is firing right now */
      }
   }
   q->timerScheduled = true;
   q->timerTime = target;
   double delay = std::max(0.0, target - VNCEncodeNow());
   if (delay > 3600.0) {
      delay = std::min(delay, 4611686018427.0);
      VNCEncodeLog(encoder, "long delay for %s\n", q->entries[earliest].name);
   }
   VNCPoll_DelayedClientDataInt(VNCConnectionManagerSanitizeEncoderCallback,
                                static_cast<int64_t>(delay * 1000 * 1000), CnxData(encoder),
                                "VNCConnectionManagerSanitizeEncoderCallback");
}

} // namespace

double VNCEncodeNow(void)
{
   double (*clock)(void) = gClock.load();
   if (clock != nullptr) {
      return clock();
   }
   return static_cast<double>(Hostinfo_SystemTimerNS()) * 1e-9;
}

void VNCEncodeSetClock(double (*clock)(void))
{
   gClock.store(clock);
}

void VNCEncodeInitDelayQueue(VNCEncoder *) {}

void VNCEncodeAddDelayedCallbackInt(VNCEncoder *encoder, VNCEncodeDelayedFn fn, const char *name,
                                    double due, double period)
{
   VNCEncodeDelayQueue *q = &encoder->delay;
   VERIFY(q->count < VNC_ENCODE_DELAY_QUEUE_SIZE);
   q->entries[q->count++] = {due, period, fn, name};
   Reschedule(encoder);
}

void VNCEncodeRemoveDelayedCallback(VNCEncoder *encoder, VNCEncodeDelayedFn fn)
{
   VNCEncodeDelayQueue *q = &encoder->delay;
   for (uint32_t i = 0; i < q->count; i++) {
      if (q->entries[i].fn == fn) {
         q->entries[i] = q->entries[--q->count];
         return;
      }
   }
}

void VNCEncodeShutdownDelayQueue(VNCEncoder *encoder)
{
   VNCEncodeDelayQueue *q = &encoder->delay;
   if (q->timerScheduled && VNCPoll_RemoveDelayedClientData(
                                VNCConnectionManagerSanitizeEncoderCallback, CnxData(encoder))) {
      q->timerScheduled = false;
   }
   q->count = 0;
}

void VNCEncode_NotifyCallback(VNCEncoder *encoder)
{
   VNCLock_Acquire(encoder->lock, __func__);
   VNCEncodeDelayQueue *q = &encoder->delay;
   double now = VNCEncodeNow();
   q->timerScheduled = false;
   q->lastRun = now;
   VNCEncodeDelayEntry due[VNC_ENCODE_DELAY_QUEUE_SIZE];
   uint32_t n = 0;
   for (uint32_t i = 0; i < q->count;) {
      if (q->entries[i].due < now + 0.001) {
         due[n++] = q->entries[i];
         if (q->entries[i].period > 0) {
            q->entries[i].due += q->entries[i].period;
            i++;
         } else {
            q->entries[i] = q->entries[--q->count];
         }
      } else {
         i++;
      }
   }
   for (uint32_t i = 0; i < n; i++) {
      due[i].fn(encoder, now, due[i].due);
   }
   Reschedule(encoder);
   VNCLock_Release(encoder->lock);
}
