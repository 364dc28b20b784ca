/*
 * Network quality of a client's established Klc session: a timer reads the session's RTT, RTT
 * variance and loss, scores them 0..100 with weights and tells the owner when the score or the
 * transport changes.
 */

#include "flarnClientInt.h"

#include "config.h"
#include "klclib.h"
#include "log.h"

#include <cmath>

namespace {

constexpr uint32_t kTransportTcp = 1;
constexpr uint32_t kTransportTolm = 2;
constexpr uint32_t kStateGood = 1, kStateOk = 2, kStatePoor = 3;
constexpr uint32_t kMaxIndicators = 3;
constexpr uint32_t kKlcSessionEstablished = 2;
constexpr int64_t kUsPerSec = 1000000;

const char *transportName(uint32_t t)
{
   static const char *const kNames[] = {"NONE", "TCP", "TOLM"};
   return t < 3 ? kNames[t] : "UNKNOWN";
}

const char *stateName(uint32_t s)
{
   static const char *const kNames[] = {"NONE", "GOOD", "OK", "POOR"};
   return s < 4 ? kNames[s] : "UNKNOWN";
}

/* One indicator: its weighted score; *extreme set (and nothing counted) past the extreme. */
int evaluateIndicator(NetworkStatsDetectState *s, uint32_t slot, double raw, int32_t weight,
                      double low, double high, const double *extremeValue, bool *extreme,
                      double *stored)
{
   int score = 0;
   if (raw < 0 || low < 0 || high <= 0 || high <= low || s->indicatorCount >= kMaxIndicators) {
      Log("[FlarnSocketClient-NetStats] %s: Invalid range for indicator: %d, rawValue: %.2f, "
          "lowBound: %.2f, highBound: %.2f\n",
          __func__, static_cast<int>(slot), raw, low, high);
   } else {
      *stored = raw;
      if (extreme == nullptr || (!*extreme && raw < *extremeValue)) {
         if (raw >= high) {
            score = 0;
         } else if (raw <= low) {
            score = 100;
         } else {
            score = static_cast<int>(100 - (raw - low) * 100 / (high - low));
         }
         s->indicatorCount++;
      } else {
         *extreme = true;
      }
   }
   s->scores[slot] = static_cast<uint8_t>(score);
   return static_cast<int>(static_cast<int64_t>(score) * weight / 100);
}

void pollCb(void *clientData);

bool arm(FlarnClientContext *ctx)
{
   if (!FlarnSocketPollCallback(ctx->pollClass, pollCb, ctx, false,
                                static_cast<int64_t>(ctx->netStats.periodSec) * kUsPerSec)) {
      return false;
   }
   ctx->netStats.running = true;
   return true;
}

/* FlarnSocketClientStartNetworkStatsDetectPollCB */
bool startPolling(FlarnClientContext *ctx, const char *caller)
{
   NetworkStatsDetectState &s = ctx->netStats;
   if (s.running) {
      Log("[FlarnSocketClient-NetStats] %s: Network Stats Notification is already running. "
          "clientContext: 0x%p\n",
          caller, static_cast<void *>(ctx));
      return false;
   }
   if (ctx->callbacks.networkStatsCb == nullptr || !s.enabled) {
      Log("[FlarnSocketClient-NetStats] %s: Network Stats Notification is not enabled. "
          "clientContext: 0x%p\n",
          caller, static_cast<void *>(ctx));
      return false;
   }
   return arm(ctx);
}

void pollCb(void *clientData)
{
   auto *ctx = static_cast<FlarnClientContext *>(clientData);
   if (!FlarnSocketClientFindContextMapEntry(ctx)) {
      return;
   }
   FlarnClientLock lock(ctx);
   if (!ctx->netStats.running) {
      return;
   }
   KlcSessionInfo info{};
   uint32_t size = sizeof info;
   const uint32_t id = ctx->klcSessionId;
   KlcStatus status = KLC_STATUS_FAILURE;
   {
      /* Klc takes its own locks: the context lock is not held across the query. */
      FlarnClientUnlocked unlocked(ctx);
      status = KLCLIB_GetInfo(KLC_INFO_SESSION, 0, &id, sizeof id, &info, &size);
   }
   if (status != KLC_STATUS_SUCCESS) {
      Log("[FlarnSocketClient-NetStats] %s: Failed to call KLCLIB_GetInfo for klcSessionId: %d, "
          "clientContext: 0x%p\n",
          __func__, static_cast<int>(id), static_cast<void *>(ctx));
   } else if (info.state == kKlcSessionEstablished && ctx->netStats.running) {
      uint32_t transport = info.activeTransport != 0 ? info.activeTransport : kTransportTcp;
      if (FlarnSocketClientEvaluateNetworkStats(&ctx->netStats, transport, info.rtt, info.jitter,
                                                info.packetLoss)) {
         FlarnSocketClientNetworkStatsDetect_NotifyNetworkStats(ctx);
      }
   }
   if (ctx->netStats.running) {
      arm(ctx);
   }
}

} // namespace

void FlarnSocketClientNetworkStatsDetectLoadConfig(NetworkStatsDetectState *s)
{
   s->enabled = Config_GetLong(1, "klc.NetworkStatsCheckEnabled") != 0;
   if (!s->enabled) {
      return;
   }
   auto byte = [](int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); };
   s->periodSec = Config_GetLong(15, "klc.NetworkStatsCheckPeriodSec");
   if (s->periodSec < 1) {
      s->periodSec = 1;
   }
   s->addRttvToRtt = Config_GetLong(0, "klc.NetworkStatsAddRttvToRtt") != 0;
   s->tcpGood = byte(Config_GetLong(85, "klc.NetworkStatsQualityScoreTcpThresholdGood"));
   s->tcpPoor = byte(Config_GetLong(40, "klc.NetworkStatsQualityScoreTcpThresholdPoor"));
   s->tolmGood = byte(Config_GetLong(75, "klc.NetworkStatsQualityScoreTolmThresholdGood"));
   s->tolmPoor = byte(Config_GetLong(45, "klc.NetworkStatsQualityScoreTolmThresholdPoor"));
   s->tcpRttLow = Config_GetDouble(2, "klc.NetworkStatsTcpRttMSLow");
   s->tcpRttHigh = Config_GetDouble(400, "klc.NetworkStatsTcpRttMSHigh");
   s->tcpRttWeight = Config_GetLong(100, "klc.NetworkStatsTcpRttMSWeightPercent");
   s->tolmRttLow = Config_GetDouble(2, "klc.NetworkStatsTolmRttMSLow");
   s->tolmRttHigh = Config_GetDouble(400, "klc.NetworkStatsTolmRttMSHigh");
   s->tolmRttExtreme = Config_GetDouble(250, "klc.NetworkStatsTolmRttMSExtreme");
   s->tolmRttWeight = Config_GetLong(34, "klc.NetworkStatsTolmRttMSWeightPercent");
   s->lossLow = Config_GetDouble(0.1, "klc.NetworkStatsTolmPkLossPercentLow");
   s->lossHigh = Config_GetDouble(15, "klc.NetworkStatsTolmPkLossPercentHigh");
   s->lossExtreme = Config_GetDouble(25, "klc.NetworkStatsTolmPkLossPercentExtreme");
   s->lossWeight = Config_GetLong(33, "klc.NetworkStatsTolmPkLossPercentWeightPercent");
   s->rttvLow = Config_GetDouble(1, "klc.NetworkStatsTolmRttvMSLow");
   s->rttvHigh = Config_GetDouble(30, "klc.NetworkStatsTolmRttvMSHigh");
   s->rttvWeight = Config_GetLong(33, "klc.NetworkStatsTolmRttvMSWeightPercent");
   const int64_t tolmWeight =
       static_cast<int64_t>(s->tolmRttWeight) + s->lossWeight + s->rttvWeight;
   if (s->tcpRttWeight != 100 || tolmWeight != 100) {
      s->enabled = false;
      Log("[FlarnSocketClient-NetStats] %s: Incorrect weight configured. Total TCP weight: %u%%. "
          "Total TOLM weight: %u%%.\n",
          __func__, static_cast<unsigned>(s->tcpRttWeight), static_cast<unsigned>(tolmWeight));
      return;
   }
   Log("[FlarnSocketClient-NetStats] %s: period %ds, addRttv %d, TCP good/poor %u/%u, TOLM "
       "good/poor %u/%u, TCP rtt %.2f-%.2fms (%d%%), TOLM rtt %.2f-%.2fms extreme %.2f (%d%%), "
       "loss %.2f-%.2f%% extreme %.2f (%d%%), rttv %.2f-%.2fms (%d%%)\n",
       __func__, s->periodSec, s->addRttvToRtt ? 1 : 0, s->tcpGood, s->tcpPoor, s->tolmGood,
       s->tolmPoor, s->tcpRttLow, s->tcpRttHigh, s->tcpRttWeight, s->tolmRttLow, s->tolmRttHigh,
       s->tolmRttExtreme, s->tolmRttWeight, s->lossLow, s->lossHigh, s->lossExtreme, s->lossWeight,
       s->rttvLow, s->rttvHigh, s->rttvWeight);
}

bool FlarnSocketClientEvaluateNetworkStats(NetworkStatsDetectState *s, uint32_t transport,
                                           double rttSec, double rttvSec, double lossPct)
{
   const uint32_t previous = s->transportType;
   s->rtt = s->packetLoss = s->rttv = 0;
   s->scores[0] = s->scores[1] = s->scores[2] = 0;
   s->total = 0;
   s->indicatorCount = 0;
   s->transportType = transport;
   const double rttMs = rttSec * 1000.0;
   const double rttvMs = rttvSec * 1000.0;
   bool extreme = false;
   int total = 0;
   if (transport == kTransportTolm) {
      const double raw = s->addRttvToRtt ? rttMs + rttvMs / 2 : rttMs;
      double ignored = 0;
      total += evaluateIndicator(s, 0, raw, s->tolmRttWeight, s->tolmRttLow, s->tolmRttHigh,
                                 &s->tolmRttExtreme, &extreme, &ignored);
      s->rtt = rttMs;
      total += evaluateIndicator(s, 1, lossPct, s->lossWeight, s->lossLow, s->lossHigh,
                                 &s->lossExtreme, &extreme, &s->packetLoss);
      if (!extreme) {
         total += evaluateIndicator(s, 2, rttvMs, s->rttvWeight, s->rttvLow, s->rttvHigh, nullptr,
                                    nullptr, &s->rttv);
      }
   } else {
      total += evaluateIndicator(s, 0, rttMs, s->tcpRttWeight, s->tcpRttLow, s->tcpRttHigh, nullptr,
                                 nullptr, &s->rtt);
   }
   s->total = static_cast<uint16_t>(total);
   if (extreme) {
      s->indicatorCount = 0;
      s->total = 0;
      s->qualityScore = 0;
      s->qualityState = kStatePoor;
      return true;
   }
   if (s->indicatorCount == 0) {
      return false;
   }
   if (s->total == s->qualityScore && transport == previous) {
      return false;
   }
   const uint8_t good = transport == kTransportTcp ? s->tcpGood : s->tolmGood;
   const uint8_t poor = transport == kTransportTcp ? s->tcpPoor : s->tolmPoor;
   s->qualityScore = static_cast<uint8_t>(s->total > 255 ? 255 : s->total);
   s->qualityState = s->total >= good ? kStateGood : (s->total <= poor ? kStatePoor : kStateOk);
   return true;
}

void FlarnSocketClientNetworkStatsDetect_Start(FlarnClientContext *ctx)
{
   FlarnSocketClientNetworkStatsDetect_Stop(ctx);
   ctx->netStats = NetworkStatsDetectState{};
   if (ctx->callbacks.networkStatsCb != nullptr) {
      FlarnSocketClientNetworkStatsDetectLoadConfig(&ctx->netStats);
   }
   if (startPolling(ctx, __func__)) {
      Log("[FlarnSocketClient-NetStats] %s: Network Stats Notification started. clientContext: "
          "0x%p\n",
          __func__, static_cast<void *>(ctx));
   }
}

void FlarnSocketClientNetworkStatsDetect_Resume(FlarnClientContext *ctx)
{
   if (!ctx->netStats.running && startPolling(ctx, __func__)) {
      Log("[FlarnSocketClient-NetStats] %s: Network Stats Notification resumed. clientContext: "
          "0x%p\n",
          __func__, static_cast<void *>(ctx));
   }
}

void FlarnSocketClientNetworkStatsDetect_Stop(FlarnClientContext *ctx)
{
   NetworkStatsDetectState &s = ctx->netStats;
   if (!s.running) {
      return;
   }
   FlarnSocketPollCallbackRemove(ctx->pollClass, pollCb, ctx, false);
   s.running = false;
   s.qualityScore = 0;
   s.scores[0] = s.scores[1] = s.scores[2] = 0;
   s.total = 0;
   s.indicatorCount = 0;
   s.transportType = 0;
   s.qualityState = 0;
   s.rtt = s.packetLoss = s.rttv = 0;
   Log("[FlarnSocketClient-NetStats] %s: Network Stats Notification is stopped. clientContext: "
       "0x%p\n",
       __func__, static_cast<void *>(ctx));
}

void FlarnSocketClientNetworkStatsDetect_NotifyNetworkStats(FlarnClientContext *ctx)
{
   const NetworkStatsDetectState &s = ctx->netStats;
   FlarnSocketClientNetworkStatsCb cb = ctx->callbacks.networkStatsCb;
   if (cb == nullptr || !s.enabled) {
      return;
   }
   Log("[FlarnSocketClient-NetStats] %s: Backend: %s. qualityState: %s. qualityScore: %d. "
       "indicatorCount: %d. rtt: %.2fms (score: %d), pkloss: %.2f%% (score: %d), rttv: %.2fms "
       "(score: %d)\n",
       __func__, transportName(s.transportType), stateName(s.qualityState), s.qualityScore,
       s.indicatorCount, s.rtt, s.scores[0], s.packetLoss, s.scores[1], s.rttv, s.scores[2]);
   const NetworkQualityReport report{s.transportType, s.qualityState, s.rtt, s.packetLoss, s.rttv};
   const uint32_t id = ctx->klcSessionId;
   void *data = ctx->callbacks.clientData;
   FlarnClientUnlocked unlocked(ctx);
   cb(id, data, report);
}
