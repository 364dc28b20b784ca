/*
 * The bandwidth probe channel of a session: channel 1, "klcprobe", which both peers create
 * locally (state open, no open exchange) once the peer is known to support probing. A burst puts
 * msgCount messages of msgLen bytes 0xCA on it, one per periodMs, from a periodic host poll
 * callback that stops itself on the tick after the last message; starting a burst cancels the
 * previous timer. Whatever arrives on the channel is handed straight back. The state lives in the
 * session's bandwidth detector and is guarded by the session lock.
 */
#pragma once

#include <cstdint>

struct KlcBandwidthDetection;
struct KlcChannel;
struct KlcListener;

constexpr uint32_t kKlcProbeChannelId = 1;
constexpr uint8_t kKlcProbeFill = 0xCA;

struct KlcProbe {
   uint32_t msgCount = 1;
   uint32_t periodMs = 100;
   uint32_t msgLen = 65536;
   bool peerSupport = false;
   uint32_t toSend = 0; // messages left in the current burst
   KlcListener *listener = nullptr;
   KlcChannel *channel = nullptr;
   bool timerArmed = false; // the periodic callback is registered (holds a session reference)
};

// Creates the probe listener and channel (session lock held; takes the instance lock).
void KlcProbeInit(KlcBandwidthDetection *bwd);
// Starts a burst; without peer support or a channel it only clears the burst. Releases the
// session lock around the host poll calls.
void KlcProbeStart(KlcBandwidthDetection *bwd);
// Removes the burst timer (session lock released around the host poll call).
void KlcProbeStop(KlcBandwidthDetection *bwd);
// Ends the burst, closes and releases the channel and the listener (session lock held).
void KlcProbeUninit(KlcBandwidthDetection *bwd);
// The probe channel exists, the peer supports probing and nothing waits on the channel.
bool KlcProbeIdle(const KlcBandwidthDetection *bwd);
