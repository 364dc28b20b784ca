// The inert bandwidth detector: RTT answers, bounds and byte counts, no estimate.

#include "klcBandwidth.h"

#include "klcSend.h"
#include "klcSession.h"
#include "klcWire.h"

#include <algorithm>

namespace {
constexpr double kMinRttSeconds = 0.001;
}

KlcBandwidthDetection *KlcBandwidthDetection_Init(KlcSession *session)
{
   auto *bwd = new KlcBandwidthDetection();
   bwd->session = session;
   return bwd;
}

void KlcBandwidthDetection_Uninit(KlcBandwidthDetection *bwd)
{
   delete bwd;
}

bool KlcBandwidthDetection_Start(KlcBandwidthDetection *bwd)
{
   bwd->started = true;
   return true;
}

void KlcBandwidthDetection_Stop(KlcBandwidthDetection *bwd)
{
   bwd->started = false;
}

void KlcBandwidthDetection_SetProperty(KlcBandwidthDetection *bwd, uint32_t property, double value)
{
   switch (property) {
   case kKlcBwdPropMinRate:
      bwd->minRate = std::max(value, kKlcBwdMinBwFloor);
      break;
   case kKlcBwdPropMaxRate:
      bwd->maxRate = value;
      break;
   default:
      bwd->peerProbe = value != 0;
      break;
   }
}

double KlcBandwidthDetection_GetImmediateBandwidth(const KlcBandwidthDetection *, uint32_t)
{
   return 0;
}

double KlcBandwidthDetection_GetSmoothedRTT(const KlcBandwidthDetection *)
{
   return kMinRttSeconds;
}

void KlcBandwidthDetection_OnBytesSent(KlcBandwidthDetection *bwd, uint64_t bytes)
{
   bwd->bytesSent += bytes;
}

void KlcBandwidthDetection_OnBytesAcked(KlcBandwidthDetection *bwd, uint64_t bytes)
{
   bwd->bytesAcked += bytes;
}

void KlcBandwidthDetection_OnRttRecv(KlcSession *session)
{
   size_t size = 0;
   uint8_t *answer = KlcBuildRTTAck(&size);
   KlcQueueCtrlMessage(session, answer, size, kKlcQueuePinned);
}

void KlcBandwidthDetection_OnRttAcked(KlcSession *) {}

uint64_t KlcGetBytesToSend(KlcSession *, uint32_t)
{
   return UINT64_MAX;
}

bool KlcBandwidthDetection_IsBwdChannel(const KlcBandwidthDetection *, uint32_t)
{
   return false;
}
