// The connection manager's diagnostics: the trace ring of capture steps (one letter a step), the
// state dump, and the capture statistics of both capture types (request intervals and capture
// durations). Dumps are limited by the host's capture-statistics settings: without "always",
// only so many ring dumps are written after the last connection was created.

#include "vncConnectionManagerInt.h"

#include "log.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// The trace position wraps at this size, so it stays within 0 to 2047.
constexpr uint32_t kRingSize = 2048;
constexpr uint32_t kSamples = 128;
constexpr double kMaxMs = 999;

// Slots fill from index 0 and unused ones stay 0; `count` keeps rising past the array size until
// the samples are cleared.
struct Samples {
   double ms[kSamples];
   uint32_t count;
   double max;
};

// Times are in seconds as VNCEncodeNow gives them; a zero `lastRequest` or `measuredRequest` means
// no request has been recorded since the reset.
struct CaptureStats {
   bool on;
   double lastDump;
   double lastRequest;
   double measuredRequest;
   Samples intervals;
   Samples durations;
};

struct Diag {
   char ring[kRingSize + 1];
   uint32_t pos;
   double lastDump;
   CaptureStats stats[VNC_CMGR_CAPTURE_TYPES];
};

Diag gDiag;

double IntervalSeconds()
{
   // The setting is in milliseconds, and dividing by 1000.0 keeps the fraction: 1500 gives 1.5.
   // With 0, no time-based dump is held back.
   return VNCConnectionManagerGet()->cmgrConfig.captureStatsInterval / 1000.0;
}

void Add(Samples *s, double seconds)
{
   double ms = std::min(seconds * 1000, kMaxMs);
   // The newest sample overwrites the oldest once the array is full: with `count` at 128, the
   // 129th goes to slot 0.
   s->ms[s->count % kSamples] = ms;
   s->count++;
   s->max = std::max(s->max, ms);
}

std::string Line(const char *head, const Samples &s)
{
   std::string line = head;
   char item[16];
   for (double ms : s.ms) {
      // A zero marks the first unused slot. After a wrap the values appear in slot order, not in
      // order of time.
      if (ms == 0) {
         break;
      }
      snprintf(item, sizeof item, " %3.0f", ms);
      line += item;
   }
   return line;
}

void ClearSamples(CaptureStats *st)
{
   st->intervals = Samples{};
   st->durations = Samples{};
}

/* A state with samples dumps every 128 requests or once the dump interval has passed. */
void OfferStatsDump(uint32_t type, double now)
{
   CaptureStats &st = gDiag.stats[type];
   uint32_t count = st.intervals.count;
   if (!st.on || (count == 0 && st.durations.count == 0)) {
      return;
   }
   // A full batch goes out at once, while 127 intervals wait for the time limit. With durations
   // but no intervals, only time decides, because 0 % 128 would otherwise pass as a full batch.
   if ((count == 0 || count % kSamples != 0) && now - st.lastDump < IntervalSeconds()) {
      return;
   }
   const char *name = type == 0 ? "SW" : "HW";
   char head[96];
   Log("---------------\n");
   snprintf(head, sizeof head, "Capture request interval (%s) max %3.0f (ms):", name,
            st.intervals.max);
   Log("%s\n", Line(head, st.intervals).c_str());
   // The spaces before the colon line this row's values up with those of the interval row.
   snprintf(head, sizeof head, "Capture duration (%s) max %3.0f (ms)        :", name,
            st.durations.max);
   Log("%s\n", Line(head, st.durations).c_str());
   ClearSamples(&st);
   st.lastDump = now;
}

} // namespace

void VNCConnectionManagerDiagReset(void)
{
   // This also turns statistics off for both types until the next subscription.
   gDiag = Diag{};
}

void VNCConnectionManagerTrace(char letter)
{
   gDiag.ring[gDiag.pos] = letter;
   gDiag.pos = (gDiag.pos + 1) % kRingSize;
}

bool VNCConnectionManagerCaptureStatsAllowed(void)
{
   const VNCConnectionManager *m = VNCConnectionManagerGet();
   // With a limit of 3, ring dumps pass at counts 0, 1 and 2, then stop. Statistics dumps obey the
   // same check but don't raise the count.
   return m->cmgrConfig.captureStatsAlways != 0 ||
          m->captureStatsDumps < m->cmgrConfig.captureStatsLogLimit;
}

void VNCConnectionManagerDumpTrace(bool forced)
{
   VNCConnectionManager *m = VNCConnectionManagerGet();
   if (!VNCConnectionManagerCaptureStatsAllowed()) {
      return;
   }
   double now = VNCEncodeNow();
   // `forced` skips only the interval; the log limit and the empty-ring check still apply. An
   // early return keeps the collected letters for a later dump.
   if ((!forced && now - gDiag.lastDump < IntervalSeconds()) || gDiag.pos == 0) {
      return;
   }
   m->captureStatsDumps++;
   gDiag.ring[gDiag.pos] = '\0';
   Log("VNCConnectionMgr: cmgr: %s\n", gDiag.ring);
   gDiag.pos = 0;
   gDiag.lastDump = now;
}

void VNCConnectionManagerDumpState(void)
{
   VNCConnectionManager *m = VNCConnectionManagerGet();
   // The limit may suppress the ring here, but the state lines below are logged regardless.
   VNCConnectionManagerDumpTrace(true);
   Log("cmgr nrConnections %u, in-progress operations:\n", m->count);
   double now = VNCEncodeNow();
   for (uint32_t t = 0; t < VNC_CMGR_CAPTURE_TYPES; t++) {
      const VNCCMgrCapture &cap = m->capture[t];
      if (cap.mapped == 0 && cap.pending == 0) {
         continue;
      }
      Log("captureState[%u] mapped %lld capturePending %lld\n", t,
          static_cast<long long>(cap.mapped), static_cast<long long>(cap.pending));
      if (cap.pending != 0) {
         Log("capture pending since %.3f seconds ago\n", now - cap.captureStart);
      }
   }
}

void VNCConnectionManagerCaptureStatsSubscribed(uint32_t type)
{
   if (type < VNC_CMGR_CAPTURE_TYPES && VNCConnectionManagerCaptureStatsAllowed()) {
      CaptureStats &st = gDiag.stats[type];
      st.on = true;
      // The first interval runs from the subscription, so a dump isn't due immediately.
      st.lastDump = VNCEncodeNow();
   }
}

void VNCConnectionManagerCaptureStatsUnsubscribed(uint32_t type)
{
   if (type < VNC_CMGR_CAPTURE_TYPES && gDiag.stats[type].on) {
      CaptureStats &st = gDiag.stats[type];
      st.on = false;
      ClearSamples(&st);
   }
}

void VNCConnectionManagerCaptureStatsRequested(uint32_t type)
{
   if (type >= VNC_CMGR_CAPTURE_TYPES) {
      return;
   }
   double now = VNCEncodeNow();
   if (VNCConnectionManagerCaptureStatsAllowed()) {
      // A request of either type offers both, so samples of an idle type still get written once
      // their time has passed.
      for (uint32_t t = 0; t < VNC_CMGR_CAPTURE_TYPES; t++) {
         OfferStatsDump(t, now);
      }
      VNCConnectionManagerDumpTrace(false);
   }
   CaptureStats &st = gDiag.stats[type];
   if (!st.on) {
      return;
   }
   // The first request has no predecessor, so 129 requests make 128 intervals. As dumps are
   // offered before recording, the 130th request triggers the full-batch dump.
   if (st.lastRequest != 0) {
      Add(&st.intervals, now - st.lastRequest);
   }
   st.lastRequest = now;
   st.measuredRequest = now;
}

void VNCConnectionManagerCaptureStatsFinished(uint32_t type)
{
   if (type < VNC_CMGR_CAPTURE_TYPES && gDiag.stats[type].on &&
       gDiag.stats[type].measuredRequest != 0) {
      CaptureStats &st = gDiag.stats[type];
      // The duration runs from the latest recorded request of this type, so it includes any wait
      // before the capture began.
      Add(&st.durations, VNCEncodeNow() - st.measuredRequest);
   }
}
