// The debug dump of a session's bandwidth detector: one line per field, the detector's own and
// its estimator's, at the info level.

#include "klcBandwidth.h"

#include "klcLog.h"
#include "log.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

// Keeps the dump short, since the history can hold thousands of events; the ones beyond it are
// reported as a single count.
constexpr uint32_t kDumpedEvents = 16;
// Width of the name column, colon included. The longest label,
// initialEventSendTimeAvgWeightThreshold with its colon, takes 39 characters, so the values stay
// aligned.
constexpr int kNameColumn = 40;

// One dump line: the tag, 2 x depth + 2 blanks, the field name and its value.
void dumpLine(const char *tag, int depth, const char *name, const char *fmt, ...) VLK_PRINTF(4, 5);

// Formats the value first and then pads the label, because the column width applies to the name
// and its colon together.
void dumpLine(const char *tag, int depth, const char *name, const char *fmt, ...)
{
   // vsnprintf cuts a longer value at 255 characters and still terminates it, so a long RTT
   // history loses its tail but cannot overrun the buffer.
   char value[256];
   va_list args;
   va_start(args, fmt);
   vsnprintf(value, sizeof value, fmt, args);
   va_end(args);
   const std::string label = std::string(name) + ":";
   // The empty string padded to a width yields the indentation: depth 1 gives 4 blanks. The minus
   // sign pads the label on the right.
   Log("KLC: >>> [%s] %*s%-*s %s\n", tag, 2 * depth + 2, "", kNameColumn, label.c_str(), value);
}

} // namespace

// Takes tag and depth from the enclosing function, so it works only where both names are in scope.
#define DUMP_LINE(name, ...) dumpLine(tag, depth, name, __VA_ARGS__)

// Does not test the log level itself; KlcBandwidthDetection_DumpInfo does so before calling.
// Configured values and live state are mixed, in a fixed order.
void KlcBweEstimator::Dump(const char *tag, int depth) const
{
   const KlcBweConfig &c = config_;
   DUMP_LINE("state", "%d", static_cast<int>(state_));
   DUMP_LINE("eventHistorySize", "%u", c.eventHistorySize);
   DUMP_LINE("eventCount", "%u", events_.Size());
   DUMP_LINE("ackedIndex", "%u", ackedIndex_);
   // What is still open of the event at ackedIndex after a partial acknowledgement, not the total
   // in flight; 0 means that event is untouched.
   DUMP_LINE("bytesUnacked", "%u", bytesUnacked_);
   // Oldest first: entries below ackedIndex are acknowledged and still belong to the measuring
   // window.
   for (uint32_t i = 0; i < events_.Size() && i < kDumpedEvents; i++) {
      const Event &e = events_[i];
      char name[32];
      snprintf(name, sizeof name, "events[%u]", i);
      DUMP_LINE(name, "bytes %u startedIdle %s backlogged %s start %.6f", e.bytes,
                e.startedIdle ? "true" : "false", e.backlogged ? "true" : "false", e.start);
   }
   // With 20 events, 16 are listed and this line says "4 more".
   if (events_.Size() > kDumpedEvents) {
      DUMP_LINE("events", "%u more", events_.Size() - kDumpedEvents);
   }
   DUMP_LINE("slowEventCount", "%u", slowEventCount_);
   DUMP_LINE("stableEventCountThreshold", "%u", c.stableEventCountThreshold);
   DUMP_LINE("probeIntervalUs", "%u", c.probeIntervalUs);
   DUMP_LINE("rateReduceProbeIntervalUs", "%u", c.rateReduceProbeIntervalUs);
   DUMP_LINE("minAverageEventTimeSize", "%u", c.minAverageEventTimeSize);
   // 0 means that no probe deadline is armed.
   DUMP_LINE("probeDeadlineUs", "%" PRIu64, probeDeadlineUs_);
   DUMP_LINE("avgEventBytes", "%.0f", avgEventBytes_);
   DUMP_LINE("baselineEventBytes", "%.0f", baselineEventBytes_);
   DUMP_LINE("rate", "%.2f", rate_);
   DUMP_LINE("targetRate", "%.2f", targetRate_);
   DUMP_LINE("probeStartRate", "%.2f", probeStartRate_);
   DUMP_LINE("minRate", "%.2f", minRate_);
   DUMP_LINE("maxRate", "%.2f", maxRate_);
   DUMP_LINE("fixedBandwidthRate", "%.2f", c.fixedRate);
   // The live countdown, not the configured value: it falls by one for each averaged event and
   // stays at 0.
   DUMP_LINE("initialEventSendTimeAvgWeightThreshold", "%u", avgWeightCountdown_);
   // Negative until the first large enough event has been averaged.
   DUMP_LINE("avgEventTime", "%.6f", avgEventTime_);
   DUMP_LINE("baselineEventTime", "%.6f", baselineEventTime_);
   DUMP_LINE("probeRateReduction", "%.2f", c.probeRateReduction);
   DUMP_LINE("maxEventSendTimeIncrease", "%u", c.maxEventSendTimeIncrease);
   DUMP_LINE("bigJumpCount", "%u", static_cast<unsigned>(bigJumpCount_));
   DUMP_LINE("maxEventSendTimeIncreaseThreshold", "%u",
             static_cast<unsigned>(c.maxEventSendTimeIncreaseThreshold));
   DUMP_LINE("firstBigJumpTime", "%.6f", firstBigJumpTime_);
   DUMP_LINE("initialProbeEventCount", "%u", c.initialProbeEventCount);
   DUMP_LINE("initialEventsLeft", "%u", initialEventsLeft_);
   DUMP_LINE("lastMaxMsgsOutLog", "%.6f", lastHistoryFullLog_);
   DUMP_LINE("rttIntervalUS", "%u", c.rttIntervalUs);
   // 0 means that no RTT request is outstanding.
   DUMP_LINE("rttSendTimeUS", "%" PRIu64, rttSendTimeUs_);
   DUMP_LINE("rttHistorySize", "%u", c.rttHistorySize);
   DUMP_LINE("rttIndex", "%u", static_cast<unsigned>(rttIndex_));
   std::string history;
   // Slots without a sample yet print as kKlcBweRttUnset. The second bound keeps the loop inside
   // the array whatever the configured size.
   for (uint32_t i = 0; i < c.rttHistorySize && i < kKlcBweMaxRttHistory; i++) {
      history += (i == 0 ? "" : " ") + std::to_string(rttHistory_[i]);
   }
   DUMP_LINE("rttHistory", "%s", history.c_str());
   DUMP_LINE("bandwidthMultiplier", "%.2f", c.bandwidthMultiplier);
   DUMP_LINE("bandwidthProbeMultiplier", "%.2f", c.bandwidthProbeMultiplier);
   DUMP_LINE("lowBwProbeRate", "%.2f", lowBwProbeRate_);
   DUMP_LINE("lowBwProbeMsgLen", "%u", c.lowBwProbeMsgLen);
   DUMP_LINE("lowBwProbeMsgCount", "%u", c.lowBwProbeMsgCount);
   DUMP_LINE("lowBwProbeSendPeriodMs", "%u", c.lowBwProbeSendPeriodMs);
   DUMP_LINE("lowBwProbeMinPeriodMs", "%u", c.lowBwProbeMinPeriodMs);
   DUMP_LINE("nextLowBwProbeUs", "%" PRIu64, nextLowBwProbeUs_);
   DUMP_LINE("lowBwProbeEnabled", "%s", c.lowBwProbeEnabled ? "true" : "false");
   DUMP_LINE("minProbePeriodBytesToSend", "%u", c.minProbePeriodBytesToSend);
   DUMP_LINE("statsLogPeriodUs", "%u", c.statsLogPeriodUs);
   DUMP_LINE("extraAckAllowance", "%" PRIu64, extraAckAllowance_);
   DUMP_LINE("ackedTotal", "%" PRIu64, ackedTotal_);
}

void KlcBandwidthDetection_DumpInfo(const KlcBandwidthDetection *bwd, const char *tag, int indent)
{
   // Testing the level here spares the formatting of every line when the info level is off.
   if (bwd == nullptr || !KlcLogActive(kKlcLogInfo)) {
      return;
   }
   dumpLine(tag, indent, "mode", "%d", static_cast<int>(bwd->mode));
   dumpLine(tag, indent, "session", "%p", static_cast<void *>(bwd->session));
   dumpLine(tag, indent, "started", "%s", bwd->started ? "true" : "false");
   dumpLine(tag, indent, "peerProbeSupport", "%s", bwd->probe.peerSupport ? "true" : "false");
   dumpLine(tag, indent, "probeChannel", "%p", static_cast<void *>(bwd->probe.channel));
   // Same indentation, so the estimator's fields continue the detector's list.
   bwd->est.Dump(tag, indent);
}
