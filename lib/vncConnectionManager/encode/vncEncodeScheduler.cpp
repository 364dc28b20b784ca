// The frame scheduler: the state-change decision, the leaky buckets against the bandwidth cap,
// the frame-rate limits with the optional PID controller, client acknowledgements, network
// statistics and the decision trace.

#include "vncEncodeInt.h"

#include "log.h"
#include "vncConnectionManagerInt.h"
#include "vncUtil.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Applied last in UpdateFrameRate, so it wins over the other limits and keeps the frame period
// there at half a second or less.
constexpr double kMinFPS = 2.0;

void Trace(const char *name, int64_t value)
{
   const VNCServerOS *os = VNCConnectionManagerGetServerOS();
   if (os != nullptr && os->TraceEvent != nullptr) {
      os->TraceEvent(name, 5, 0x10000, "Frame Count", value);
   }
}

double ConfiguredMaxFPS(const VNCEncoder *encoder)
{
   return encoder->dyn.maxFPS > 0 ? encoder->dyn.maxFPS : 30.0;
}

// One-shot timer body. The armed flag is cleared first because this timer has already been
// delivered; left set, Arm could take it for a pending timer with nearly the same target and
// return without arming a new one. Passing 0 adds no update flags and just repeats the decision.
void ScheduleCallback(VNCEncoder *encoder, double, double)
{
   encoder->schedTimerArmed = false;
   VNCEncodeNoteStateChange(encoder, 0);
}

// Brings a bucket up to now, then adds new bytes. The level may go negative, which is credit for a
// later burst, but no lower than one window's worth. With window 0.5, cap 1000 and level 200, an
// idle second gives max(-800, -500) = -500, and 300 new bytes then give -200.
void Drain(VNCLeakyBucket *b, double bytes, double now)
{
   b->queued = std::max(b->queued - (now - b->time) * b->cap, -b->window * b->cap) + bytes;
   b->time = now;
}

// The state leaves idle before the event is posted, so VNCEncodeNoteStateChange starts no second
// request until VNCEncode_NotifyNetworkStats sets it back. The new sequence number travels with
// the event, and VNCEncode_CheckAsyncRequest uses it to recognise an outdated one.
void RequestNetworkStats(VNCEncoder *encoder, const char *letter, double now)
{
   encoder->reqState = kVNCReqNetStatsRequested;
   encoder->reqSeq++;
   VNCEncodeEventRequestNetworkStats(encoder->cnx, encoder->reqSeq);
   VNCEncodeSchedulerDebug(encoder, letter, now);
}

double Clamp(double v, double lo, double hi)
{
   return std::min(hi, std::max(lo, v));
}

// Moves socketQueueFPS by one controller step. Several pressure signals are reduced to the
// largest, where a positive value asks for a lower rate, and reason remembers which signal won.
// The step relies on maxFPS having just been limited by UpdateFrameRate, since that value bounds
// the result.
void PidStep(VNCEncoder *encoder, double t)
{
   double w = kVNCBucketWindow;
   const char *reason = "G - PID:global bandwidth";
   // queued / cap is the backlog in seconds, and dividing by the window gives it in windows. Full
   // credit (-1) maps to -0.25, an empty bucket to 0.25 and one window of backlog to 0.75. A
   // bucket without a cap counts like an empty one.
   double g = encoder->bucket.cap > 0 && w > 0
                  ? (encoder->bucket.queued / encoder->bucket.cap / w + 0.5) * 0.5
                  : 0.25;
   if (g <= -1) {
      g = -1;
      reason = "-";
   }
   for (uint32_t i = 0; i < encoder->screenCount; i++) {
      const VNCLeakyBucket &b = encoder->screenBuckets[i];
      double gi = b.cap > 0 && w > 0 ? (b.queued / b.cap / w + 0.5) * 0.5 : 0.25;
      if (gi > g) {
         g = gi;
         reason = "H - PID:per-head bandwidth";
      }
   }
   double f = encoder->socketQueueFPS;
   if (encoder->throttle < 0) {
      double inv = 1 / f;
      // Turns slack into a value from -1 up to 0. At 20 fps the period is 0.05, so a throttle of
      // -0.01 gives 0.05 / (0.01 - 0.05) + 1 = -0.25. Limiting the slack to half a period keeps
      // the denominator away from zero and the result at -1 or above.
      double h = inv / (std::min(-encoder->throttle, 0.5 * inv) - inv) + 1;
      if (h > g) {
         g = h;
         reason = "T - PID:throttle(-)";
      }
   } else if (encoder->throttle > g) {
      g = encoder->throttle;
      reason = "T - PID:throttle(+)";
   }
   // Zero at about 10.67 outstanding updates, -1 with none and 1 from about 21.3 upwards.
   double j = Clamp((encoder->updatesOutstanding - 10.6667) / 10.6667, -1, 1);
   double error = g;
   if (j > g) {
      error = j;
      reason = "F - PID:frames";
   }
   double since = t - encoder->pidLastStep;
   double maxRate = ConfiguredMaxFPS(encoder);
   // The step length is bounded on both sides, so calls in quick succession still count as one
   // configured frame period and a long pause does not become one huge step. With a configured
   // rate of 30 and socketQueueFPS at 10, 0.01 s since the last step gives 0.033 and 0.5 s gives
   // 0.1.
   double l = 1 / maxRate > since ? 1 / maxRate : std::min(1 / encoder->socketQueueFPS, since);
   double e = -error;
   double p = Clamp(e, -0.1, 0.1);
   // The integral is clamped as well as its input, so a long spell of pressure cannot build up a
   // term that takes equally long to undo. Its share of the output stays within 0.03 either way.
   encoder->pidIntegral = Clamp(encoder->pidIntegral + l * p, -0.1, 0.1);
   double i = 0.3 * encoder->pidIntegral;
   double d = l > 0 ? (e - encoder->pidPrevError) / l : 0;
   // The derivative share is cut off at 0.03 in both directions, which keeps a sudden jump of the
   // error from dominating the output.
   double dTerm = d < -0.1 ? -0.03 : d > 0.1 ? 0.03 : 0.3 * d;
   double q = p + i + dTerm;
   // The trace names the winning signal just when the controller pushes the rate down.
   if (q < 0) {
      VNCEncodeSchedulerDebug(encoder, reason, t);
   }
   encoder->pidPrevError = e;
   encoder->pidLastStep = t;
   double qClamped = Clamp(q, -0.15, 0.15);
   // With a step of one configured period the rate moves by at most 0.15 fps. The ceiling sits 1%
   // above the current limit, for example 30.3 for 30, so this value can follow when the other
   // limits rise. The configured minimum is the outer bound and wins over that ceiling.
   encoder->socketQueueFPS =
       std::max(static_cast<double>(encoder->dyn.minFPS),
                std::min(1.01 * encoder->maxFPS, encoder->socketQueueFPS + l * qClamped * maxRate));
   encoder->maxFPS = std::min(encoder->maxFPS, encoder->socketQueueFPS);
}

// Recomputes the frame-rate limit and the time of the next frame. Fire calls it before overwriting
// lastMapRequest and clearing firstPendingTime, because both are read here as values of the
// previous frame.
void UpdateFrameRate(VNCEncoder *encoder, double t)
{
   double p = 1 / encoder->maxFPS;
   // m is the moment this frame was due: there was damage, a frame period had passed and the
   // change was pending. b is how much later than that the network or a block let it go. A
   // positive b means the frame was held up; a negative one is slack, counted up to one period.
   double m = std::max(encoder->firstDamageTime,
                       std::max(encoder->lastMapRequest + p, encoder->firstPendingTime));
   double b = std::max(encoder->nextPossibleTime - m, std::max(encoder->unblockTime - m, -p));
   encoder->throttle = 0.8 * encoder->throttle + 0.2 * b;
   // Leaves a quarter of the client's time free: an average of 0.01 s per frame allows 75 fps.
   encoder->clientRenderMaxFPS = 0.75 / encoder->avgClientFrameTime;
   // Allows 32 / 3, about 10.67, updates per round trip, the level at which the frame term in
   // PidStep is zero. A round trip of 0.1 s gives 106.7 fps. From 0.5 s on the result stays at
   // 21.333, the value the formula has there, so there is no jump.
   encoder->rttMaxFPS = encoder->rttEstimate >= 0.5 ? 21.333 : 32 / (3 * encoder->rttEstimate);
   double configured = ConfiguredMaxFPS(encoder);
   encoder->maxFPS = std::min({configured, encoder->clientRenderMaxFPS, encoder->rttMaxFPS});
   if (encoder->dyn.pidController != 0) {
      PidStep(encoder, t);
   }
   if (encoder->dyn.cpuController != 0) {
      encoder->maxFPS = std::min(encoder->maxFPS, configured);
   }
   // A reported refresh rate of 0 sets no limit.
   if ((encoder->clientCaps64 >> 19 & 1) != 0 && encoder->maxClientRefreshRate != 0) {
      encoder->maxFPS =
          std::min(encoder->maxFPS, static_cast<double>(encoder->maxClientRefreshRate));
   }
   encoder->maxFPS = std::max(encoder->maxFPS, kMinFPS);

   // Frame credit grows by the frames earned since the last request and pays 0.98 for this one. At
   // 20 fps with no credit, a frame after 0.05 s leaves 0.02. A frame after 0.025 s leaves -0.48,
   // which puts the next one at least 0.024 s away.
   double c = (t - encoder->lastMapRequest) * encoder->maxFPS + (encoder->frameCredit - 0.98);
   // The credit is bounded so that a long idle time cannot release a long burst and a debt cannot
   // delay the next frame by more than three periods. Above 1 it loses a tenth each time, and 2.7
   // is that same rule applied to the upper bound of 3.
   if (c < -3) {
      encoder->frameCredit = -3;
   } else if (c > 3) {
      encoder->frameCredit = 2.7;
   } else {
      encoder->frameCredit = c > 1 ? c * 0.9 : c;
   }
   if (b > 0.001) {
      VNCEncodeSchedulerDebug(encoder, "W", t);
      // After a frame that was held up by more than a millisecond, saved credit is dropped and the
      // next frame waits a full period, so the burst does not land on a network that was just
      // busy. A credit of -1 or lower already waits at least that long in the formula below.
      if (encoder->frameCredit > -1) {
         encoder->frameCredit = -1;
         encoder->nextFrameTime = t + 1 / encoder->maxFPS;
         return;
      }
   }
   encoder->nextFrameTime = t + std::max(0.0, -encoder->frameCredit / encoder->maxFPS);
}

/* Steps 17 and 18; returns true when the frame may fire (wait in *wait, reason in *reason). */
bool Blocked(VNCEncoder *encoder, double t, double lat)
{
   // A true result makes VNCEncodeNoteStateChange stop before Fire. Here the estimate says earlier
   // data will still be on its way when this frame would be ready, so a fresh measurement is
   // requested first, unless the last one is at most 50 ms old.
   if (encoder->networkDoneTime > t + lat && t - encoder->lastNetStatsTime > 0.05) {
      RequestNetworkStats(encoder, "N - get new network stats", t);
      return true;
   }
   const char *letter = nullptr;
   // Up to 10 sends and 32 updates may be outstanding, this frame included. With a synchronous bit
   // set, or with a cursor image pending and no server push, a single outstanding update is enough
   // to hold the frame.
   if (encoder->sendsOutstanding + 1 > 10) {
      letter = "s - sendsOutstanding";
   } else if (encoder->updatesOutstanding + 1 > 32) {
      letter = "a - updatesPending";
   } else if (encoder->updatesOutstanding > 0 &&
              (encoder->synchronous != 0 ||
               (!VNCEncodeServerPushSupported(encoder) &&
                (encoder->updateFlags & kVNCUpdateCursorImage) != 0))) {
      letter = "A - AllowAsync";
   }
   if (letter != nullptr) {
      VNCEncodeSchedulerDebug(encoder, letter, t);
      encoder->blocked = true;
      return true;
   }
   // The end of a block is noted once, at the first check that passes. UpdateFrameRate uses the
   // time to count the block as throttling.
   if (encoder->blocked) {
      encoder->blocked = false;
      encoder->unblockTime = t;
   }
   return false;
}

// Returns the seconds until the frame may fire: the largest of several lower bounds, with *reason
// naming the one that won. The starting value is zero or negative as long as lastMapRequest is not
// in the future, so with no other bound the frame can go at once.
double Wait(VNCEncoder *encoder, double t, bool interactive, double lat, const char **reason)
{
   double wait = encoder->lastMapRequest - t;
   *reason = nullptr;
   // Draining with 0 bytes just brings the levels up to t; without it the backlog below would be
   // as old as the last send.
   Drain(&encoder->bucket, 0, t);
   for (uint32_t i = 0; i < encoder->screenCount; i++) {
      Drain(&encoder->screenBuckets[i], 0, t);
   }
   if (encoder->bucket.cap > 0) {
      // The backlog in seconds less the time this frame spends in mapping and encoding, since the
      // bucket keeps draining meanwhile. 5000 bytes at a cap of 100000 with lat 0.01 give a wait
      // of 0.04 s.
      double q = encoder->bucket.queued / encoder->bucket.cap - lat;
      if (q > wait) {
         wait = q;
         *reason = "b - bwcap global";
      }
   }
   for (uint32_t i = 0; i < encoder->screenCount; i++) {
      const VNCLeakyBucket &b = encoder->screenBuckets[i];
      if (b.cap <= 0) {
         continue;
      }
      double q = b.queued / b.cap - lat;
      if (q > wait) {
         wait = q;
         *reason = "B - bwcap per head";
      }
   }
   if (encoder->updatesOutstanding > 0) {
      double d = encoder->clientRenderTime - lat;
      double s = t - encoder->lastAckTime;
      // The client's reported render time, less our own latency and the time since its last
      // acknowledgement, says how far behind it is. This bound tolerates a further 150 ms; in
      // interactive mode the stricter one without that allowance applies too.
      double l2 = d - (0.15 + s);
      if (interactive) {
         double l1 = d - s;
         if (l1 > wait) {
            wait = l1;
            *reason = "L - lateness 1";
         }
      } else {
         // Outside interactive mode up to a round trip of queued data is tolerated. The lateness
         // values were computed before this line, so the larger latency affects just the network
         // test below.
         lat = std::max(lat, encoder->rttEstimate);
      }
      if (l2 > wait) {
         wait = l2;
         *reason = "l - lateness 2";
      }
   } else if (!interactive) {
      lat = std::max(lat, encoder->rttEstimate);
   }
   double q = encoder->networkDoneTime - t - lat;
   if (q > wait) {
      wait = q;
      *reason = "Q - ns queuedBytes";
   }
   // Stored before the frame-rate limit is considered. UpdateFrameRate reads it as the time the
   // network and client allowed; with the rate limit included, the limiter would mistake its own
   // delay for throttling.
   encoder->nextPossibleTime = t + wait;
   double f = encoder->nextFrameTime - t;
   if (f > wait) {
      wait = f;
      *reason = "> - exceeds maxfps";
   }
   return wait;
}

// Requests the map of the next frame. A timer still pending would only repeat a decision that has
// now been taken, so it is removed first.
void Fire(VNCEncoder *encoder, double t)
{
   if (encoder->schedTimerArmed) {
      VNCEncodeSchedulerDebug(encoder, "x - fire frame before scheduler callback", t);
      VNCEncodeRemoveDelayedCallback(encoder, ScheduleCallback);
      encoder->schedTimerArmed = false;
   }
   Trace("VNCEncode.MapRequested", static_cast<int64_t>(encoder->framesSent));
   VNCEncodeSchedulerDebug(encoder, "[ - map requested", t);
   // Must precede the assignments below, which overwrite the previous request time and the pending
   // time it reads.
   UpdateFrameRate(encoder, t);
   if (encoder->firstPendingTime > 0) {
      double sched = t - encoder->firstPendingTime;
      encoder->schedAvg = 0.8 * encoder->schedAvg + 0.2 * sched;
      encoder->schedMax = std::max(encoder->schedMax, sched);
   }
   encoder->firstPendingTime = 0;
   // While the state is not idle, later state changes just record their flags, so one frame
   // request is in progress at a time.
   encoder->reqState = kVNCReqMapRequested;
   encoder->reqSeq++;
   encoder->lastMapRequest = t;
   encoder->mapRequestTime = t;
   VNCEncodeEventRequestMap(encoder->cnx, encoder->reqSeq);
}

void Arm(VNCEncoder *encoder, double target, const char *reason, double t)
{
   if (encoder->schedTimerArmed) {
      // A target within a millisecond of the pending one keeps the existing timer, which avoids
      // removing and adding callbacks on nearly every state change.
      if (std::fabs(target - encoder->schedTimerTime) <= 0.001) {
         return;
      }
      VNCEncodeSchedulerDebug(encoder,
                              encoder->schedTimerTime > target ? "v - reduce scheduler timeout"
                                                               : "^ - increase scheduler timeout",
                              t);
      VNCEncodeRemoveDelayedCallback(encoder, ScheduleCallback);
   }
   if (reason != nullptr) {
      VNCEncodeSchedulerDebug(encoder, reason, t);
   }
   VNCEncodeTriggerScheduleCallback(encoder, target);
}

void PrintStats(VNCEncoder *encoder, double now, double)
{
   // Without new frames there is no print, and the period does not count towards statsPrintCount.
   if (encoder->framesSent == encoder->framesAtLastStats) {
      return;
   }
   encoder->framesAtLastStats = encoder->framesSent;
   encoder->statsPrints++;
   for (uint32_t i = 0; i < encoder->screenCount; i++) {
      int32_t times[kVNCEncodeTimeHistory];
      // The times are taken before the log-level test, so the call does not depend on whether the
      // line is printed.
      uint32_t n = VNCEncodeAsync_TakeEncodeTimes(encoder, i, times, kVNCEncodeTimeHistory);
      if (encoder->dyn.encoderLogLevel <= 1 || n == 0) {
         continue;
      }
      void *line = Log_BufBegin();
      Log_BufAppend(line, "VNCENCODE %d Screen %u Enc. times (ms): ", static_cast<int>(encoder->cnx),
                    i);
      for (uint32_t k = 0; k < n; k++) {
         Log_BufAppend(line, " %2u", static_cast<unsigned>(std::max(0, times[k])));
      }
      Log_BufEndLevel(line, VLK_LOG_INFO);
   }
   // Equal when VNCEncode_NotifyNetworkStats limited the estimate to the bucket's cap.
   bool capped = encoder->effectiveBw == encoder->bucket.cap;
   VNCEncodeLog(encoder,
                "rtt: %4.0fms (max rtt: %4.0fms) BW %6dkbps%s Sent %6dkbps FPS [%.1f] FBChange "
                "[%.1f] actStateChange %5.1f maxFPS %4.1f socketQueue %4.1f client %4.1f rttFPS "
                "%4.1f\n",
                encoder->rttEstimate * 1000, encoder->rttMax * 1000,
                static_cast<int>(encoder->effectiveBw * 8 / 1000), capped ? "(CAPPED)" : "        ",
                static_cast<int>(encoder->sentBwAvg * 8 / 1000),
                VNCTimestampHistory_CalculateRate(&encoder->frameHistory, now, 2.0),
                VNCTimestampHistory_CalculateRate(&encoder->fbChangeHistory, now, 2.0),
                encoder->avgStateChangeInterval > 0 ? 1 / encoder->avgStateChangeInterval : 0,
                encoder->maxFPS, encoder->socketQueueFPS, encoder->clientRenderMaxFPS,
                encoder->rttMaxFPS);
   // Ends the trace at the write position so that it prints as a string. Setting the index back to
   // 0 below starts the next interval with an empty trace.
   encoder->trace[encoder->traceIndex] = '\0';
   VNCEncodeLog(encoder,
                "encMax %5.1f encAvg %5.1f client %5.1f schedMax %3.1f schedAvg %3.1f mapMax "
                "%3.1f mapAvg %3.1f lastFrame %5u sched: %s\n",
                encoder->encMax * 1000, encoder->encAvg * 1000, encoder->avgClientFrameTime * 1000,
                encoder->schedMax * 1000, encoder->schedAvg * 1000, encoder->mapMax * 1000,
                encoder->mapAvg * 1000, static_cast<unsigned>(encoder->framesSent), encoder->trace);
   encoder->traceIndex = 0;
   // The maxima cover one print interval; the averages carry on across prints.
   encoder->encMax = encoder->schedMax = encoder->mapMax = 0;
   // Called after statsPrints went up, so this callback is removed once the configured number of
   // prints is reached.
   VNCEncodeCheckEnableSchedulerStats(encoder);
}

} // namespace

// Reads the dynamic configuration through ConfiguredMaxFPS, so that has to be filled in
// beforehand. The averages start above zero because UpdateFrameRate divides by the client frame
// time and the round trip.
void VNCEncodeSchedulerInit(VNCEncoder *encoder, double now)
{
   encoder->lastMapRequest = now;
   encoder->nextFrameTime = now;
   encoder->frameCredit = 1.0;
   // Starts at no more than 20 fps, whatever the configuration allows, until measurements arrive.
   encoder->maxFPS = std::min(ConfiguredMaxFPS(encoder), 20.0);
   encoder->socketQueueFPS = encoder->maxFPS;
   encoder->avgClientFrameTime = 0.01;
   encoder->avgStateChangeInterval = 0.05;
   encoder->lastAckTime = now;
   encoder->rttEstimate = 0.03;
   encoder->effectiveBw = 125000;
   encoder->lastLargeNetChange = now;
   // Infinity stands for an unknown network state. It makes Blocked ask for statistics before the
   // first frame, and the reply replaces it with a finite time.
   encoder->networkDoneTime = INFINITY;
   // The last drain is placed one window in the past, so a cap set before the first Drain finds a
   // full window of credit there.
   encoder->bucket = {kVNCBucketWindow, 0, 0, now - kVNCBucketWindow};
   for (VNCLeakyBucket &b : encoder->screenBuckets) {
      b = {kVNCBucketWindow, 0, 0, now - kVNCBucketWindow};
   }
}

// Adds the first character of message to the trace; the rest of the text serves readers of the
// code. A letter equal to the last one is left out, so repeated decisions do not fill the buffer.
void VNCEncodeSchedulerDebug(VNCEncoder *encoder, const char *message, double now)
{
   double elapsed = now - encoder->traceLastTime;
   auto put = [encoder](char c) {
      encoder->trace[encoder->traceIndex] = c;
      encoder->traceIndex = (encoder->traceIndex + 1) % kVNCTraceSize;
   };
   // One dot stands for 20 ms without an entry, ten at most, so 0.05 s shows as two dots.
   // Forgetting the last letter lets the same one appear again after the gap.
   if (elapsed > 0.02) {
      int dots = std::min(10, static_cast<int>(elapsed / 0.02));
      for (int i = 0; i < dots; i++) {
         put('.');
      }
      encoder->traceLast = '\0';
   }
   encoder->traceLastTime = now;
   if (message[0] != encoder->traceLast) {
      put(message[0]);
      encoder->traceLast = message[0];
   }
}

// The central decision: records the reasons, checks what a frame needs, then waits, arms the timer
// or fires. VNCEncode_NotifyNetworkStats calls it with encoder->lock held. The result is the
// request state after the decision.
uint32_t VNCEncodeNoteStateChange(VNCEncoder *encoder, uint32_t reasons)
{
   double t = VNCEncodeNow();
   bool interactive = VNCEncodeInteractiveMode(encoder, t, 4.0);
   if (reasons != 0) {
      encoder->updateFlags |= reasons | kVNCUpdateScheduled;
   }
   // Gaps of half a second or more are pauses and stay out of the average. With an average of
   // 0.05, a gap of 0.15 moves it to 0.06.
   if (t - encoder->lastStateChange < 0.5) {
      encoder->avgStateChangeInterval =
          0.9 * encoder->avgStateChangeInterval + 0.1 * (t - encoder->lastStateChange);
   }
   encoder->lastStateChange = t;
   // The flags are already recorded at this point, so a change arriving during a request is not
   // lost; it is considered at the next decision in the idle state.
   if (encoder->reqState != kVNCReqIdle) {
      return encoder->reqState;
   }
   // The loop runs once. A break means no frame now, yet control still reaches the refresh of the
   // network statistics at the end.
   do {
      if (encoder->videoPaused) {
         break;
      }
      if (encoder->error || encoder->handshakeInProgress || encoder->screenCount == 0) {
         VNCEncodeSchedulerDebug(encoder, "p - operation in progress (1)", t);
         break;
      }
      // The stream has to be initialised before the capabilities, token and mouse messages below
      // can go out. Without firstTopology the decision does not do that itself and waits.
      if (!encoder->firstTopology) {
         if (!encoder->streamInitialized) {
            VNCEncodeSchedulerDebug(encoder, "p - operation in progress (2)", t);
            break;
         }
      } else if (!encoder->streamInitialized) {
         VNCEncodeInitStream(encoder);
         encoder->streamInitialized = true;
      }
      if (encoder->capsPending) {
         VNCEncodeSendCapabilities(encoder);
         encoder->capsPending = false;
      }
      if (encoder->reconnectToken != nullptr && (encoder->clientCaps >> 14 & 1) != 0) {
         VNCEncodeSendReconnectToken(encoder);
      }
      // The flag stays set until the client has the capability and the mouse state is known, so
      // the message is delayed, not dropped.
      if (encoder->mouseModePending && (encoder->clientCaps & 1) != 0 && encoder->mouseKnown) {
         VNCEncodeSendMouseMode(encoder);
         encoder->mouseModePending = false;
      }
      if (!encoder->clientRequestedUpdate) {
         VNCEncodeSchedulerDebug(encoder, "c - !clientRequestedUpdate", t);
         break;
      }
      // A client with this capability gets no frame until VNCEncodeNoteClientAck has seen its
      // first acknowledgement.
      if (!encoder->clientInitialized && VNCEncodeHasCap(encoder, VNC_CAP_CLIENT_INITIALIZED_CAP)) {
         VNCEncodeSchedulerDebug(encoder, "i - !clientInitialized", t);
         break;
      }
      if (VNCEncodeAsync_RegionEncodersInvalid(encoder)) {
         VNCEncodeAsync_ValidateRegionEncoders(encoder);
         break;
      }
      if (encoder->captureType < 0 || !encoder->async->captureValid) {
         VNCEncodeSchedulerDebug(encoder, "d - captureType invalid", t);
         break;
      }
      if ((encoder->updateFlags &
           (kVNCUpdateFbImage | kVNCUpdateFbImageQuality | kVNCUpdateScheduled)) == 0) {
         break;
      }
      // Set once and kept until Fire clears it, so it marks the start of the whole wait and not
      // the latest change.
      if (encoder->firstPendingTime == 0) {
         encoder->firstPendingTime = t;
      }
      // The expected time from the request to the encoded data. Blocked and Wait subtract it so
      // that a frame can start while earlier data is still draining.
      double lat = encoder->encAvg + encoder->mapAvg;
      if (Blocked(encoder, t, lat)) {
         break;
      }
      const char *reason = nullptr;
      double wait = Wait(encoder, t, interactive, lat, &reason);
      // Waits of a millisecond or less are not worth a timer, so the frame goes now.
      if (wait > 0.001) {
         Arm(encoder, t + wait, reason, t);
         break;
      }
      Fire(encoder, t);
   } while (false);
   // Reached when nothing was requested above. It keeps the measurements at most about 0.1 s old
   // while state changes come in.
   if (encoder->reqState == kVNCReqIdle && t - encoder->lastNetStatsTime > 0.1) {
      RequestNetworkStats(encoder, "n - get new network stats", t);
   }
   return encoder->reqState;
}

// Records the reasons and leaves the decision to the timer callback. If a timer is already armed,
// its run picks up the new flags, even if it is due later.
void VNCEncodeDeferredStateChange(VNCEncoder *encoder, uint32_t reasons)
{
   encoder->updateFlags |= reasons | kVNCUpdateScheduled;
   if (!encoder->schedTimerArmed) {
      VNCEncodeTriggerScheduleCallback(encoder, VNCEncodeNow());
   }
}

// Replaces a pending timer, so at most one ScheduleCallback is outstanding and schedTimerTime
// describes it.
void VNCEncodeTriggerScheduleCallback(VNCEncoder *encoder, double time)
{
   if (encoder->schedTimerArmed) {
      VNCEncodeRemoveDelayedCallback(encoder, ScheduleCallback);
   }
   encoder->schedTimerArmed = true;
   encoder->schedTimerTime = time;
   VNCEncodeAddDelayedCallbackInt(encoder, ScheduleCallback, "VNCEncodeScheduleCallback", time, 0);
}

void VNCEncodeUpdateQueueEstimate(VNCEncoder *encoder, double bytes, double now)
{
   Drain(&encoder->bucket, bytes, now);
}

// Screens beyond the array are ignored. A call with 0 bytes drains the bucket without counting a
// frame.
void VNCEncodeUpdatePerHeadQueueEstimate(VNCEncoder *encoder, uint32_t screen, double bytes,
                                         double now)
{
   if (screen >= VNC_SERVEROS_MAX_SCREENS) {
      return;
   }
   Drain(&encoder->screenBuckets[screen], bytes, now);
   if (bytes != 0) {
      encoder->screenFrameCounts[screen]++;
   }
}

void VNCEncodeNoteUpdate(VNCEncoder *encoder, uint32_t bytes, uint32_t rects, double now)
{
   if (rects > 0) {
      encoder->updatesOutstanding++;
      encoder->updatesSent++;
      // New data queues behind what is still in flight. With 1000000 bytes/s, 50000 bytes and an
      // earlier end at now + 0.02, the new end is now + 0.07. An unknown end counts from now, and
      // without a bandwidth estimate the end becomes unknown.
      double base =
          std::isfinite(encoder->networkDoneTime) ? std::max(now, encoder->networkDoneTime) : now;
      encoder->networkDoneTime =
          encoder->bwEstimate > 0 ? bytes / encoder->bwEstimate + base : INFINITY;
   }
   // The bytes are charged to the bucket even when no rectangle was sent, because they use
   // bandwidth all the same.
   VNCEncodeUpdateQueueEstimate(encoder, bytes, now);
}

void VNCEncodeCalculateBandwidthCap(VNCEncoder *encoder)
{
   const VNCHostDynamicConfig &d = encoder->dyn;
   double maxBw = d.maxBandwidth;
   uint32_t rate = d.maxBandwidthKbpsPerMegaPixelSlope;
   // Without a slope every bucket gets the flat maximum. A value of 0 there means no limit, as
   // Wait skips buckets without a cap.
   if (rate == 0) {
      encoder->bucket.cap = maxBw;
      for (VNCLeakyBucket &b : encoder->screenBuckets) {
         b.cap = maxBw;
      }
      return;
   }
   rate = std::max(rate, 100u);
   if (encoder->captureType == 1) {
      rate = static_cast<uint32_t>(rate * 1.2);
   }
   // Kilobits per second from the area plus a fixed part, converted to bytes per second. 1920 x
   // 1080 at slope 1000 with 200 fixed gives 2073.6 + 200 = 2273.6 kbit/s, or 284200 bytes/s.
   float c = ((static_cast<float>(encoder->width) * static_cast<float>(encoder->height) / 1e6f) *
                  static_cast<float>(rate) +
              static_cast<float>(d.fixedRateKbps)) *
             1000.0f * 0.125f;
   // The minimum is tested first, so it wins even if the configured maximum is lower.
   double cap = d.minBandwidth > c ? d.minBandwidth : c > maxBw ? maxBw : c;
   encoder->bucket.cap = cap;
   VNCEncodeLog(encoder, "global bandwidth cap is %1.0f kbits/sec\n", cap * 8 / 1000);
   // The fixed part is split evenly with integer division: 200 over three screens is 66 each.
   uint32_t share = encoder->screenCount > 0 ? d.fixedRateKbps / encoder->screenCount : 0;
   for (uint32_t i = 0; i < encoder->screenCount; i++) {
      const VNCServerOSScreen &s = encoder->screens[i];
      float w = static_cast<float>(VNCEncodeSpan(s.left, s.right));
      float h = static_cast<float>(VNCEncodeSpan(s.top, s.bottom));
      float ci = ((w * h / 1e6f) * static_cast<float>(rate) + static_cast<float>(share)) * 1000.0f *
                 0.125f;
      encoder->screenBuckets[i].cap = std::min<double>(ci, maxBw);
      VNCEncodeLog(encoder, "   screen %u bandwidth cap is %1.0f kbits/sec\n", i,
                   encoder->screenBuckets[i].cap * 8 / 1000);
   }
}

void VNCEncode_NotifyNetworkStats(VNCEncoder *encoder, const VNCTransportNetworkStats *stats)
{
   VNCLock_Acquire(encoder->lock, __func__);
   double now = VNCEncodeNow();
   // Advancing the number makes a request event that is still queued with the old one outdated, so
   // VNCEncode_CheckAsyncRequest turns it down.
   encoder->reqSeq++;
   encoder->reqState = kVNCReqIdle;
   encoder->lastNetStatsTime = now;
   // The floors keep the divisions by bandwidth here and by the round trip in UpdateFrameRate away
   // from zero.
   double bw = std::max(stats->bandwidth, 1.0);
   double rtt = std::max(stats->rtt, 0.001);
   // A queue of 100000 bytes at 500000 bytes/s is done at now + 0.2. With an empty queue the end
   // is moved to now unless it already lies in the past.
   if (stats->queuedBytes > 0) {
      encoder->networkDoneTime = stats->queuedBytes / bw + now;
   } else {
      encoder->networkDoneTime = std::min(now, encoder->networkDoneTime);
   }
   if (std::fabs(stats->bandwidth - encoder->prevBw) > 0.25 * encoder->prevBw ||
       std::fabs(stats->rtt - encoder->prevRtt) > 0.25 * encoder->prevRtt) {
      encoder->lastLargeNetChange = now;
   }
   encoder->prevBw = stats->bandwidth;
   encoder->prevRtt = stats->rtt;
   double minBw = encoder->dyn.minBandwidth;
   double maxBw = encoder->dyn.maxBandwidth > 0 ? encoder->dyn.maxBandwidth : INFINITY;
   double cap = encoder->bucket.cap > 0 ? encoder->bucket.cap : INFINITY;
   // The configured minimum replaces a lower measurement, so one poor reading does not stall
   // sending. The estimate drives networkDoneTime; the effective value is also held to the cap in
   // this case.
   if (minBw > bw) {
      encoder->bwEstimate = minBw;
      encoder->effectiveBw = std::min(minBw, cap);
   } else {
      encoder->bwEstimate = std::min(maxBw, bw);
      encoder->effectiveBw =
          minBw > encoder->bwEstimate ? minBw : std::min(encoder->bwEstimate, cap);
   }
   encoder->rttEstimate = rtt;
   encoder->rttMax = std::max(encoder->rttMax, rtt);
   // The state is idle again, so changes recorded during the request are considered right away,
   // still under the lock.
   VNCEncodeNoteStateChange(encoder, 0);
   VNCLock_Release(encoder->lock);
}

bool VNCEncode_CheckAsyncRequest(VNCEncoder *encoder, const VNCEncodeEvent *event)
{
   uint32_t running;
   switch (event->type) {
   case VNC_ENCODE_EVENT_REQUEST_NETWORK_STATS:
      running = kVNCReqNetStatsRunning;
      break;
   case VNC_ENCODE_EVENT_REQUEST_CAPTURE_TYPE:
      running = kVNCReqCaptureTypeRunning;
      break;
   case VNC_ENCODE_EVENT_REQUEST_MAP:
      running = kVNCReqMapRunning;
      break;
   default:
      return true;
   }
   VNCLock_Acquire(encoder->lock, __func__);
   // An event counts when no newer request or reply has moved the number on. Moving it on again
   // here means the same event cannot be accepted twice. A false result tells the receiver to drop
   // the event; other event types pass without the lock.
   bool current = event->sequence == encoder->reqSeq;
   if (current) {
      encoder->reqState = running;
      encoder->reqSeq++;
   }
   VNCLock_Release(encoder->lock);
   return current;
}

void VNCEncodeNoteClientAck(VNCEncoder *encoder, bool clientTimes, double decode, double render)
{
   double now = VNCEncodeNow();
   if (clientTimes) {
      encoder->avgClientFrameTime = 0.9 * encoder->avgClientFrameTime + 0.1 * decode;
   }
   // A surplus acknowledgement must not take the counter below zero.
   if (encoder->updatesOutstanding > 0) {
      encoder->updatesOutstanding--;
   }
   encoder->clientRenderTime = render;
   encoder->lastAckTime = now;
   // With nothing outstanding the network has delivered everything, so an estimate in the future
   // is pulled back to now.
   if (encoder->updatesOutstanding == 0) {
      encoder->networkDoneTime = std::min(encoder->networkDoneTime, now);
   }
   if (encoder->clientInitialized) {
      // The scheduled bit alone does not cause a new decision here; an actual reason has to be
      // pending.
      if ((encoder->updateFlags & ~kVNCUpdateScheduled) != 0) {
         VNCEncodeNoteStateChange(encoder, 0);
      }
      return;
   }
   VNCEncodeLog(encoder, "initialized by first ack\n");
   // Set before the state change below, which would otherwise stop at its own check for a client
   // with the initialisation capability.
   encoder->clientInitialized = true;
   VNCEncodeAsync_InvalidateRegionEncoders(encoder);
   VNCEncodeSchedulerDebug(encoder, "g -- first client ack", now);
   VNCEncode_UpdateMultiAudio(encoder);
   VNCEncodeNoteStateChange(encoder, kVNCUpdateFbImage);
}

// Each bit can be held for its own reason. Blocked tests the whole word, so asynchronous frames
// resume once the last bit is cleared.
void VNCEncodeSetSynchronous(VNCEncoder *encoder, uint32_t bits, bool set)
{
   if (set) {
      encoder->synchronous |= bits;
   } else {
      encoder->synchronous &= ~bits;
   }
}

void VNCEncodeCheckEnableSchedulerStats(VNCEncoder *encoder)
{
   bool enable =
       encoder->dyn.statsAlways != 0 || encoder->statsPrints < encoder->dyn.statsPrintCount;
   // Acting just on a change keeps the periodic callback from being added twice.
   if (enable == encoder->statsEnabled) {
      return;
   }
   encoder->statsEnabled = enable;
   if (enable) {
      // A configured period of 0 is raised to 1 ms.
      double period = std::max(1u, encoder->dyn.statsPeriodMs) / 1000.0;
      VNCEncodeAddDelayedCallbackInt(encoder, PrintStats, "VNCEncodePrintSchedulerStats",
                                     VNCEncodeNow() + 0.5, period);
   } else {
      VNCEncodeRemoveDelayedCallback(encoder, PrintStats);
   }
}
