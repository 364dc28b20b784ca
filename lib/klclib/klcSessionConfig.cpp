// Session settings: configuration keys, local features and KLCLIB_SetSessionConfig.

#include "klcSessionConfig.h"

#include "config.h"
#include "klcBandwidth.h"
#include "klcInstance.h"
#include "klcLog.h"
#include "klcSend.h"
#include "klcSession.h"

#include <cstdlib>

namespace {

// Builds a session's settings in three ordered steps and lets a caller change its bandwidth bounds
// later. Reading the keys fills session->config, the feature step combines those values with
// transport flags and open options into session->local and session->deferredAcks, and the last
// step may still overrule the bandwidth detection keys before copying the outcome to
// session->trace. The later setter instead resolves a handle, changes the bounds under the session
// lock and passes them on to the rate limiter and the detector.
constexpr int32_t kDefaultQuietPeriodMs = 5000;
constexpr int32_t kDefaultUnackedBytes = 32768;
constexpr int32_t kDefaultSeqGap = 4;
// Largest sequence gap a caller may ask for. A bigger one falls back to kDefaultSeqGap rather than
// to this bound, so 8193 becomes 4.
constexpr int32_t kMaxSeqGap = 8192;

// Joins the fixed prefix and the key, so "receiveWindow" is looked up as "klc.receiveWindow". The
// next two helpers work the same way for numbers.
bool cfgBool(bool dflt, const char *key)
{
   return Config_GetBool(dflt, "%s.%s", "klc", key);
}

int32_t cfgLong(int32_t dflt, const char *key)
{
   return Config_GetLong(dflt, "%s.%s", "klc", key);
}

double cfgDouble(double dflt, const char *key)
{
   return Config_GetDouble(dflt, "%s.%s", "klc", key);
}

void readKeys(KlcSession *session, KlcSessionConfig *c)
{
   // One snapshot serves the tests below, so a concurrent change of the flags can't give these
   // settings a mix of roles.
   uint32_t instanceFlags = session->instance->flags.load();
   c->disableBandwidthDetection = cfgBool(false, "disableBandwidthDetection");
   // A negative value, including the default -1, becomes 0, which setBandwidthDetection treats as
   // no value set. The test precedes the cast because -1 as uint64_t would be a huge limit.
   int32_t maxInFlight = cfgLong(-1, "bandwidthMaxInFlight");
   c->bandwidthMaxInFlight = maxInFlight < 0 ? 0 : static_cast<uint64_t>(maxInFlight);
   c->pseudoPacketLength = static_cast<uint32_t>(cfgLong(128, "pseudoPacketLength"));
   c->pseudoPacketLengthHighBw = static_cast<uint32_t>(cfgLong(1024, "pseudoPacketLengthHighBw"));
   if (c->pseudoPacketLength == 0) {
      c->pseudoPacketLength = 128;
   }
   if (c->pseudoPacketLengthHighBw == 0) {
      c->pseudoPacketLengthHighBw = 1024;
   }
   c->maxRemainingMsgLength = static_cast<uint32_t>(cfgLong(0, "maxRemainingMsgLength"));
   c->dispatchSendIntervalUs = cfgDouble(15000, "dispatchSendIntervalUS");
   // Raises the interval to a floor that depends on how the instance sends: a key of 500 becomes
   // 3000 with deferred sends, 1000 with a send thread alone, and stays 500 with neither. With
   // both flags the deferred floor wins.
   if ((instanceFlags & KLC_INSTANCE_FLAG_DEFER_SENDS) != 0) {
      c->dispatchSendIntervalUs = c->dispatchSendIntervalUs < 3000 ? 3000 : c->dispatchSendIntervalUs;
   } else if ((instanceFlags & KLC_INSTANCE_FLAG_SEND_THREAD) != 0) {
      c->dispatchSendIntervalUs = c->dispatchSendIntervalUs < 1000 ? 1000 : c->dispatchSendIntervalUs;
   }
   c->dispatchSendIntervalSlopUs = cfgDouble(100, "dispatchSendIntervalSlopUS");
   c->fixedTimerResUs = static_cast<uint32_t>(cfgLong(0, "fixedTimerRes")) * 1000u;
   // Client instances default to 10, stored as 10000 after the factor of 1000, and others to 0; a
   // configured key replaces either default.
   int32_t minRes = (instanceFlags & KLC_INSTANCE_FLAG_CLIENT_ROLE) != 0 ? 10 : 0;
   c->minTimerResUs = static_cast<uint32_t>(cfgLong(minRes, "minTimerRes")) * 1000u;
   c->debugTraceFlags = static_cast<uint32_t>(cfgLong(0, "debugTraceFlags"));
   c->debugTraceDumpLen = static_cast<uint32_t>(cfgLong(128, "debugTraceDumpLen"));
   c->latencyTimeoutPeriodMs = static_cast<uint32_t>(cfgLong(10000, "LatencyTimeoutPeriodMS"));
   double interval = cfgDouble(200, "channelBwMinUpdateIntervalMS");
   c->channelBwMinUpdateIntervalMs = interval < 0 ? 0 : interval > 2000 ? 2000 : interval;
   int32_t initial = cfgLong(262144, "ChannelRecvBufInitialSize");
   c->channelRecvBufInitialSize = initial < 1 ? 262144u : static_cast<uint32_t>(initial);
   char *folder = Config_GetString(nullptr, "%s.%s", "klc", "debugTraceFolder");
   c->debugTraceFolder = folder != nullptr ? folder : "";
   // The text has been copied into the config, so the returned buffer can go; free also accepts
   // the null of an unset key.
   free(folder);
   c->closeSeq = cfgBool(true, "KLCCloseSeq");
   c->reconnectTokenEnable = cfgBool(false, "KLCReconnectTokenEnable");
   c->pluginReconnectTokenDisable = cfgBool(true, "PluginReconnectTokenDisable");
   c->heartbeats = cfgBool(true, "KLCHeartbeats");
   c->receiveWindow = cfgBool(false, "receiveWindow");
   c->channelResync = cfgBool(false, "channelResync");
   c->enableRawChannels = cfgBool(true, "enableRawChannels");
   c->numDataTransports = cfgLong(2, "numDataTransports");
   c->allowZombieSessions = cfgBool(true, "allowZombieSessions");
   int64_t maxMsg = Config_GetInt64(static_cast<int64_t>(kKlcDefaultMaxRecvMessageBytes), "%s.%s",
                                    "klc", "maxRecvMessageBytes");
   // Zero and negative limits mean the default here, not unlimited.
   c->maxRecvMessageBytes = maxMsg < 1 ? kKlcDefaultMaxRecvMessageBytes : static_cast<uint64_t>(maxMsg);
}

// Works out what this side offers, from a config that readKeys must have filled. Channel resync is
// the gate: closeSeq, mpt, pauseResume, concurrent transports and deferred acknowledgements are
// switched on here only with it, while heartbeats and batching need a multi-protocol transport
// instead.
void setFeatures(KlcSession *session, const KlcSessionOptions &options)
{
   const KlcSessionConfig &c = session->config;
   KlcInstance *instance = session->instance;
   KlcSessionFeatures &f = session->local;
   uint32_t flags = session->transportBe.flags;
   bool multi = (flags & kKlcTransportFlagMultiProtocol) != 0;
   bool resync = false;
   // In the main instance either the transport flag or the key is enough for resync; elsewhere it
   // stays off whatever they say.
   if (KlcIsMainInstance(instance)) {
      resync = (flags & kKlcTransportFlagChannelResync) != 0 || c.channelResync;
   } else {
      KLC_INFO("Disabled localAllowChannelResync for KlcSession: 0x%p, instance: 0x%p, "
               "instance->name: %s.\n",
               static_cast<void *>(session), static_cast<void *>(instance), instance->name.c_str());
   }
   f.caps.channelResync = resync;
   f.caps.closeSeq = c.closeSeq && options.closeSeq != 0 && resync;
   if (resync) {
      f.mpt = true;
      f.mptVersion = options.mptVersion == 0 ? 1 : options.mptVersion;
      f.caps.pauseResume = options.pauseResume != 0;
      f.caps.concurrentTransports =
          (flags & kKlcTransportFlagConcurrent) != 0 && c.numDataTransports > 1;
   }
   f.caps.reconnectToken = c.reconnectTokenEnable;
   f.caps.pluginReconnectTokenDisable = c.pluginReconnectTokenDisable;
   f.caps.heartbeats = multi && c.heartbeats;
   f.batching = multi && options.batching != 0;
   f.caps.receiveWindow = c.receiveWindow;
   f.rawChannels = c.enableRawChannels;
   session->qosPolicyEnabled = options.enableQoSPolicy != 0;

   KlcDeferredAckParams &d = session->deferredAcks;
   d = KlcDeferredAckParams{};
   if (!resync) {
      return;
   }
   // Without caller parameters deferred acknowledgements are on, with a quiet period of 5000 ms,
   // 32768 unacked bytes and a gap of 4.
   if (options.deferredAckParams == nullptr) {
      d.enableDeferredAcks = 1;
      d.mptAckQuietPeriod = kDefaultQuietPeriodMs;
      d.mptAckUnackedBytes = kDefaultUnackedBytes;
      d.mptAckSeqGap = kDefaultSeqGap;
      return;
   }
   // Works on a copy, so the corrections below leave the caller's struct as it was.
   d = *options.deferredAckParams;
   if (d.enableDeferredAcks == 0) {
      d.mptAckQuietPeriod = 0;
      d.mptAckSeqGap = 0;
      d.mptAckUnackedBytes = 0;
      return;
   }
   // A period of 0 is accepted. The warning comes before the assignment because it prints the
   // rejected value.
   if (d.mptAckQuietPeriod < 0) {
      KLC_WARN("%s: Invalid value of %d for MPTAckQuietPeriod, using default value of %d "
               "instead\n",
               __func__, d.mptAckQuietPeriod, kDefaultQuietPeriodMs);
      d.mptAckQuietPeriod = kDefaultQuietPeriodMs;
   }
   if (d.mptAckSeqGap > kMaxSeqGap) {
      KLC_WARN("%s: Invalid value of %d for MPTAckSeqGap, using default value of %d instead\n",
               __func__, d.mptAckSeqGap, kDefaultSeqGap);
      d.mptAckSeqGap = kDefaultSeqGap;
   }
}

// Applies the rules from weakest to strongest: the transport flag overrides the keys, then a
// multi-protocol session overrides both and gets detection back. In that last case
// bandwidthMaxInFlight still keeps the value the transport supplied.
void setBandwidthDetection(KlcSession *session)
{
   KlcSessionConfig &c = session->config;
   bool multi = KlcSessionIsMultiProtocol(session);
   if ((session->transportBe.flags & kKlcTransportFlagNoBwd) != 0) {
      c.disableBandwidthDetection = true;
      c.bandwidthMaxInFlight = session->transportBe.maxInFlight;
   } else if (c.disableBandwidthDetection && c.bandwidthMaxInFlight == 0) {
      KLC_INFO("Bandwidth detection disabled but no value set for max in-flight defaulting to "
               "%lu.",
               static_cast<unsigned long>(c.bandwidthMaxInFlight));
   }
   if (multi && c.disableBandwidthDetection) {
      KLC_WARN("%s: Should not disable bandwidth detection when ENABLE_MULTI_PROTOCOL is on. "
               "Ignoring the DISABLE_BANDWIDTH_DETECTION flag!\n",
               __func__);
      c.disableBandwidthDetection = false;
   }
   // KlcDebugTraceSessionStart skips the bandwidth trace kinds by this flag, so it is copied after
   // the last override and must be set before the trace files are opened.
   session->trace.bwDetectionDisabled = c.disableBandwidthDetection;
   session->trace.dumpLen = c.debugTraceDumpLen;
}

} // namespace

void KlcReadSessionConfig(KlcSession *session, const KlcSessionOptions &options)
{
   readKeys(session, &session->config);
   setFeatures(session, options);
   setBandwidthDetection(session);
   const KlcSessionConfig &c = session->config;
   KLC_INFO("Session settings: disableBandwidthDetection: %d, bandwidthMaxInFlight: %lu, "
            "pseudoPacketLength: %u, pseudoPacketLengthHighBw: %u, maxRemainingMsgLength: %u, "
            "dispatchSendIntervalUS: %.0f, dispatchSendIntervalSlopUS: %.0f, fixedTimerRes: %u, "
            "minTimerRes: %u, debugTraceFlags: 0x%x, LatencyTimeoutPeriodMS: %u, "
            "channelBwMinUpdateIntervalMS: %.0f, ChannelRecvBufInitialSize: %u, channelResync: "
            "%d, closeSeq: %d, mptVersion: %u\n",
            c.disableBandwidthDetection, static_cast<unsigned long>(c.bandwidthMaxInFlight),
            c.pseudoPacketLength, c.pseudoPacketLengthHighBw, c.maxRemainingMsgLength,
            c.dispatchSendIntervalUs, c.dispatchSendIntervalSlopUs, c.fixedTimerResUs,
            c.minTimerResUs, c.debugTraceFlags, c.latencyTimeoutPeriodMs,
            c.channelBwMinUpdateIntervalMs, c.channelRecvBufInitialSize,
            session->local.caps.channelResync, session->local.caps.closeSeq,
            session->local.mptVersion);
}

// Checks the arguments before resolving the handle, so those early returns hold no reference to
// give back. The function-level try turns an exception into a status, so none crosses the API
// boundary.
KlcStatus KLCLIB_SetSessionConfig(KlcSessionHandle handle, uint32_t type, const void *value,
                                  uint64_t len)
try {
   if (value == nullptr) {
      KLC_ERROR("Failed to set session user config, invalid value\n");
      return KLC_STATUS_INVALID_ARG;
   }
   if (len != sizeof(double)) {
      KLC_ERROR("KLCLIB_SetSessionConfig failed. Invalid len %zd for configtype %d\n",
                static_cast<size_t>(len), static_cast<int>(type));
      return KLC_STATUS_INVALID_ARG;
   }
   if (type > KLC_SESSION_CONFIG_BURST_INTERVAL) {
      KLC_ERROR("KLCLIB_SetSessionConfig failed. Invalid configtype %d\n", static_cast<int>(type));
      return KLC_STATUS_INVALID_ARG;
   }
   auto *session =
       KlcResolve<KlcSession>(handle, kKlcMagicSession, kKlcTagGetHandleFromToken, __func__);
   if (session == nullptr) {
      return KLC_STATUS_FAILURE;
   }
   double v = *static_cast<const double *>(value);
   {
      // The guard's block closes before the reference is dropped below, so the lock is released
      // while the session is still held.
      KlcSessionLock guard(session);
      switch (type) {
      case KLC_SESSION_CONFIG_MIN_BANDWIDTH:
         // Rates are in bytes per second: the log line multiplies by 8 and divides by 1000, so
         // 125000 prints as 1000 kbps.
         session->minBw = v < session->minBwFloor ? session->minBwFloor : v;
         if (session->bwd != nullptr) {
            KlcBandwidthDetection_SetProperty(session->bwd, kKlcBwdPropMinRate, session->minBw);
         }
         KLC_INFO("Session (0x%p | 0x%p) min BW set to %.0f kbps\n", static_cast<void *>(session),
                  static_cast<void *>(handle), session->minBw * 8 / 1000);
         break;
      case KLC_SESSION_CONFIG_MAX_BANDWIDTH:
         session->maxBw = v;
         // Below 1 the value is stored unclamped and minBw is left alone. Otherwise the floor
         // comes first, so minBw can't be pulled under it: with a floor of 100000, minBw 150000
         // and v 50000, maxBw becomes 100000 and minBw follows to 100000.
         if (v >= 1) {
            if (session->maxBw < session->minBwFloor) {
               session->maxBw = session->minBwFloor;
            }
            if (session->minBw > session->maxBw) {
               session->minBw = session->maxBw;
            }
         }
         session->maxBwCeil = session->maxBw;
         KlcInitSendRateLimiter(session);
         if (session->bwd != nullptr) {
            KlcBandwidthDetection_SetProperty(session->bwd, kKlcBwdPropMaxRate, session->maxBw);
         }
         KLC_INFO("Session (0x%p | 0x%p) max BW set to %.0f kbps. Send bucket max = %.0fKB\n",
                  static_cast<void *>(session), static_cast<void *>(handle),
                  session->maxBw * 8 / 1000, session->sendBucketMax / 1000);
         break;
      // Takes whatever the range check let through besides the two bounds, so a new type numbered
      // below KLC_SESSION_CONFIG_BURST_INTERVAL would land here unless it gets its own case.
      default:
         session->burstIntervalMs = v < 0 ? 0 : v;
         KlcInitSendRateLimiter(session);
         KLC_INFO("Session (0x%p | 0x%p) max BW burst interval set to %.0f msec.\n",
                  static_cast<void *>(session), static_cast<void *>(handle),
                  session->burstIntervalMs);
         break;
      }
   }
   KlcReleaseSession(session, kKlcTagGetHandleFromToken, __func__);
   return KLC_STATUS_SUCCESS;
} catch (...) {
   return KLC_STATUS_PROTOCOL_ERROR;
}
