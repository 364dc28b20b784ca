// The encoder's side of desktop audio: the audio encoders' hooks into this encoder (its audio
// output event, its display-channel sends, its bandwidth estimate, the screen source's mixer),
// their re-making whenever the negotiated kind, the client's audio capabilities or its pause
// change, and the audio entry points the connection manager calls.
//
// Client capabilities: 32-bit word bit 17 mixer messages, bit 19 multi-instance mixer messages;
// 64-bit set bit 13 multi-instance audio data, bit 16 silence notification, bit 20 incremental
// audio, bit 23 audio volume level forward (with the configuration's mixer scale option).

#include "vncEncodeInt.h"

#include "vncConnectionManagerInt.h"
#include "vncEncodeEvent.h"

#include <cmath>
#include <cstdlib>

namespace {

VNCEncoder *encoderOf(void *ctx)
{
   return static_cast<VNCEncoder *>(ctx);
}

bool failed(void *ctx)
{
   return encoderOf(ctx)->error;
}

void writeAudioOutput(void *ctx, uint8_t *data, uint32_t length)
{
   VNCEncodeEventWriteAudioOutput(encoderOf(ctx)->cnx, data, length);
}

void send(void *ctx, const uint8_t *data, uint32_t length)
{
   VNCEncodeSendSmall(encoderOf(ctx), data, length);
}

double bandwidth(void *ctx)
{
   // No estimate yet: the bit rate is not held back.
   const double bw = encoderOf(ctx)->bwEstimate;
   return bw > 0 ? bw : 1e12;
}

bool supportsMixerScale(void *)
{
   const VNCServerOS *os = VNCConnectionManagerGetServerOS();
   return os != nullptr && os->SupportsAudioMixerScale != nullptr && os->SupportsAudioMixerScale();
}

bool getChannelVolume(void *, const char *, int32_t channel, int32_t *volume)
{
   const VNCServerOS *os = VNCConnectionManagerGetServerOS();
   double v = 0;
   if (os == nullptr || os->GetAudioChannelVolume == nullptr || channel < 0 ||
       !os->GetAudioChannelVolume(0, static_cast<uint32_t>(channel), &v) || !std::isfinite(v)) {
      return false;
   }
   *volume = static_cast<int32_t>(std::lround(std::fmin(std::fmax(v, -1e9), 1e9)));
   return true;
}

bool getMute(void *, const char *, int32_t *mute)
{
   const VNCServerOS *os = VNCConnectionManagerGetServerOS();
   bool m = false;
   if (os == nullptr || os->GetAudioMute == nullptr || !os->GetAudioMute(0, &m)) {
      return false;
   }
   *mute = m ? 1 : 0;
   return true;
}

void lock(VNCEncoder *encoder, const char *site)
{
   VNCLock_Acquire(encoder->lock, site);
}

void unlock(VNCEncoder *encoder)
{
   VNCLock_Release(encoder->lock);
}

} // namespace

void VNCEncodeAudioAttach(VNCEncoder *encoder)
{
   VNCEncodeAudio &a = encoder->audio;
   a.host = {encoder,      failed, writeAudioOutput, send,   bandwidth, supportsMixerScale,
             getChannelVolume, getMute,          nullptr};
   a.lock = encoder->lock;
   a.incrementalAudio = true;
   VNCEncodeAudioRenegotiate(encoder);
}

void VNCEncodeAudioRenegotiate(VNCEncoder *encoder)
{
   VNCEncodeAudio &a = encoder->audio;
   if (a.lock == nullptr) {
      return; // not attached yet
   }
   VNCEncodeDestroyAudioEncoder(&a);
   const uint64_t caps64 = encoder->clientCaps64;
   a.caps.mixer = (encoder->clientCaps >> 17 & 1) != 0;
   a.caps.mixerMulti = (encoder->clientCaps >> 19 & 1) != 0;
   a.caps.multiAudio = (caps64 >> 13 & 1) != 0;
   a.caps.silence = (caps64 >> 16 & 1) != 0;
   a.caps.incremental = (caps64 >> 20 & 1) != 0;
   a.caps.volumeForward = encoder->config.audioMixerScale != 0 && (caps64 >> 23 & 1) != 0;
   a.audioType = encoder->audioCodecKind;
   a.clientPaused = encoder->audioPaused;
   VNCEncodeCreateAudioEncoder(&a);
}

void VNCEncodeAudioDetach(VNCEncoder *encoder)
{
   VNCEncodeDestroyAudioEncoder(&encoder->audio);
}

void VNCEncode_NotifyRawAudio(VNCEncoder *encoder, uint32_t instance, uint32_t rate,
                              uint32_t sampleSize, uint32_t containerSize, uint32_t channels,
                              const uint8_t *data, uint32_t length)
{
   lock(encoder, "VNCEncode_NotifyRawAudio");
   VNCEncodeAudio_NotifyRawAudio(&encoder->audio, instance, rate, sampleSize, containerSize,
                                 channels, data, length);
   unlock(encoder);
}

void VNCEncode_NotifySilence(VNCEncoder *encoder, uint32_t instance)
{
   lock(encoder, "VNCEncode_NotifySilence");
   VNCEncodeAudio_NotifySilence(&encoder->audio, instance);
   unlock(encoder);
}

void VNCEncode_NotifyAudioMixer(VNCEncoder *encoder, const char *deviceId, uint32_t instance,
                                uint32_t channel, uint32_t type, uint32_t value, uint32_t fourth)
{
   lock(encoder, "VNCEncode_NotifyAudioMixer");
   VNCEncodeAudio_NotifyMixer(&encoder->audio, deviceId, instance, static_cast<int32_t>(channel),
                              static_cast<int32_t>(type), static_cast<int32_t>(value),
                              static_cast<int32_t>(fourth));
   unlock(encoder);
}

void VNCEncode_NotifyAudioMixerInScale(VNCEncoder *encoder, const char *deviceId,
                                       uint32_t instance, uint32_t channel, uint32_t type,
                                       uint32_t fourth)
{
   lock(encoder, "VNCEncode_NotifyAudioMixerInScale");
   VNCEncodeAudio_NotifyMixerInScale(&encoder->audio, deviceId, instance,
                                     static_cast<int32_t>(channel), static_cast<int32_t>(type),
                                     static_cast<int32_t>(fourth));
   unlock(encoder);
}
