/*
 * A session's bandwidth detector, in its inert form: it answers the peer's RTT probes, keeps the
 * session's floor and ceiling and counts the bytes sent and acknowledged, but measures nothing:
 * the bandwidth is unknown (0), the pass budget unlimited, and it sends no probes of its own.
 */
#pragma once

#include <cstdint>

struct KlcSession;

constexpr double kKlcBwdMinBwFloor = 20000; // bytes per second

enum : uint32_t { kKlcBwdPropMinRate = 0, kKlcBwdPropMaxRate = 1, kKlcBwdPropPeerProbe = 2 };
// Query flags of the immediate bandwidth.
enum : uint32_t { kKlcBwdMultiplier = 1, kKlcBwdFloor = 2, kKlcBwdCeiling = 4 };

struct KlcBandwidthDetection {
   KlcSession *session = nullptr;
   bool started = false;
   bool peerProbe = false;
   double minRate = kKlcBwdMinBwFloor;
   double maxRate = 0;
   uint64_t bytesSent = 0;
   uint64_t bytesAcked = 0;
};

KlcBandwidthDetection *KlcBandwidthDetection_Init(KlcSession *session);
void KlcBandwidthDetection_Uninit(KlcBandwidthDetection *bwd);
bool KlcBandwidthDetection_Start(KlcBandwidthDetection *bwd);
void KlcBandwidthDetection_Stop(KlcBandwidthDetection *bwd);
void KlcBandwidthDetection_SetProperty(KlcBandwidthDetection *bwd, uint32_t property, double value);
// Bytes per second; 0 while unknown.
double KlcBandwidthDetection_GetImmediateBandwidth(const KlcBandwidthDetection *bwd,
                                                   uint32_t flags);
// Seconds, at least 0.001.
double KlcBandwidthDetection_GetSmoothedRTT(const KlcBandwidthDetection *bwd);
void KlcBandwidthDetection_OnBytesSent(KlcBandwidthDetection *bwd, uint64_t bytes);
void KlcBandwidthDetection_OnBytesAcked(KlcBandwidthDetection *bwd, uint64_t bytes);
// An RTT request arrived: queue the answer (session lock held).
void KlcBandwidthDetection_OnRttRecv(KlcSession *session);
void KlcBandwidthDetection_OnRttAcked(KlcSession *session);
// The byte budget of one dispatch pass; UINT64_MAX means no limit.
uint64_t KlcGetBytesToSend(KlcSession *session, uint32_t trigger);
// Whether channelId is the bandwidth probe channel (none here).
bool KlcBandwidthDetection_IsBwdChannel(const KlcBandwidthDetection *bwd, uint32_t channelId);
