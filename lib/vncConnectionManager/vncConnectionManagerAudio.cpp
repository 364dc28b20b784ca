// The connection manager's audio fan-out: desktop audio capture's chunks, silence notices and
// mixer changes go to every connection's encoder (under the manager lock, which capture takes
// after its own), and the mixer state of instance 0 is kept for encoders created later. The
// server OS's audio-output notifications end here too, as poll callbacks that run unlocked.

#include "vncConnectionManagerInt.h"

#include "vncAudio.h"
#include "vncEncode.h"

#include <cstdlib>
#include <cstring>

namespace {

/* The device identifier of an audio instance's output record, or null when there is none. */
const char *DeviceOf(const VNCConnectionManager *m, uint32_t instance)
{
   return instance < m->audioOutputCount ? m->audioOutputs[instance].deviceId : nullptr;
}

/*
 * The audio the encoders queued while the chunk went round is written to the transports here and
 * now rather than on the next poll callback, to keep audio latency low.
 */
void WriteQueuedAudio(VNCConnectionManager *m)
{
   VNCLock_Acquire(m->eventLock, "vncConnectionMgrEncoderEvents");
   VNCEncodeEvent *event = m->audioHead;
   m->audioHead = m->audioTail = nullptr;
   VNCLock_Release(m->eventLock);
   while (event != nullptr) {
      VNCEncodeEvent *next = event->next;
      VNCConnection *c = VNCConnectionManagerFind(event->cnx);
      bool current = c == nullptr || c->encoder == nullptr ||
                     VNCEncode_CheckAsyncRequest(c->encoder, event);
      if (current) {
         VNCConnectionManagerTrace('a');
      }
      if (current && c != nullptr && c->transport != nullptr) {
         VNCTransport_WriteAudio(c->transport, event->buf, static_cast<uint32_t>(event->len));
         event->buf = nullptr;
      }
      free(event->buf);
      free(event);
      event = next;
   }
}

} // namespace

void VNCConnectionManager_NotifyRawAudio(uint32_t instance, uint32_t rate, uint32_t sampleSize,
                                         uint32_t containerSize, uint32_t channels, uint64_t,
                                         const uint8_t *data, size_t length)
{
   VNCConnectionManager *m = VNCConnectionManagerGet();
   if (m->lock == nullptr || length > UINT32_MAX) {
      return;
   }
   VNCConnectionManagerLock();
   for (uint32_t i = 0; i < m->count; i++) {
      /* A primary connection hears every output; the others only the desktop's default. */
      bool hears = m->table[i].kind == VNC_CONNECTION_PRIMARY || instance == 0;
      if (m->table[i].encoder != nullptr && hears) {
         VNCEncode_NotifyRawAudio(m->table[i].encoder, instance, rate, sampleSize, containerSize,
                                  channels, data, static_cast<uint32_t>(length));
      }
   }
   WriteQueuedAudio(m);
   VNCConnectionManagerUnlock();
}

void VNCConnectionManager_NotifySilence(uint32_t instance)
{
   VNCConnectionManager *m = VNCConnectionManagerGet();
   if (m->lock == nullptr) {
      return;
   }
   VNCConnectionManagerLock();
   for (uint32_t i = 0; i < m->count; i++) {
      if (m->table[i].encoder != nullptr) {
         VNCEncode_NotifySilence(m->table[i].encoder, instance);
      }
   }
   VNCConnectionManagerUnlock();
}

void VNCConnectionManager_NotifyAudioMixer(uint32_t instance, int32_t channelId, int32_t msgType,
                                           int32_t data, int32_t fourth)
{
   VNCConnectionManager *m = VNCConnectionManagerGet();
   if (m->lock == nullptr) {
      return;
   }
   VNCConnectionManagerLock();
   if (instance == 0) {
      if (msgType == 0) {
         m->mixerMaster = static_cast<uint32_t>(data);
      } else if (msgType == 1 && (channelId == 0 || channelId == 1)) {
         m->mixerChannel[channelId] = static_cast<uint32_t>(data);
      }
   }
   for (uint32_t i = 0; i < m->count; i++) {
      if (m->table[i].encoder != nullptr) {
         VNCEncode_NotifyAudioMixer(m->table[i].encoder, DeviceOf(m, instance), instance,
                                    static_cast<uint32_t>(channelId),
                                    static_cast<uint32_t>(msgType), static_cast<uint32_t>(data),
                                    static_cast<uint32_t>(fourth));
      }
   }
   VNCConnectionManagerUnlock();
}

void VNCConnectionManager_NotifyAllAudioMixers(void)
{
   VNCConnectionManager *m = VNCConnectionManagerGet();
   if (m->lock == nullptr) {
      return;
   }
   VNCConnectionManagerLock();
   uint32_t outputs = m->audioOutputCount != 0 ? m->audioOutputCount : 1;
   for (uint32_t i = 0; i < m->count; i++) {
      VNCEncoder *encoder = m->table[i].encoder;
      if (encoder == nullptr) {
         continue;
      }
      for (uint32_t instance = 0; instance < outputs; instance++) {
         const char *device = DeviceOf(m, instance);
         VNCEncode_NotifyAudioMixerInScale(encoder, device, instance, 0, 0, 0);
         VNCEncode_NotifyAudioMixerInScale(encoder, device, instance, 0, 1, 0);
         VNCEncode_NotifyAudioMixerInScale(encoder, device, instance, 1, 1, 0);
      }
   }
   VNCConnectionManagerUnlock();
}

void VNCConnectionManagerApplyAudioOutputs(void *)
{
   const VNCServerOS *os = VNCConnectionManagerGetServerOS();
   if (os == nullptr) {
      return;
   }
   VNCAudio_StopAudioCapture();
   os->ApplyAudioOutputs();
}

/*
 * The OS's outputs are read into a local table without the lock and stored under it, so the
 * audio thread's fan-out never sees a half-written table.
 */
void VNCConnectionManagerReinitializeAudioOutputs(void *)
{
   const VNCServerOS *os = VNCConnectionManagerGetServerOS();
   if (os == nullptr) {
      return;
   }
   VNCAudio_StopAudioCapture();
   VNCCMgrAudioOutput devices[VNC_CMGR_MAX_AUDIO_OUTPUTS] = {};
   uint32_t count = VNC_CMGR_MAX_AUDIO_OUTPUTS;
   os->GetAudioOutputs(devices, &count);
   count = count < VNC_CMGR_MAX_AUDIO_OUTPUTS ? count : VNC_CMGR_MAX_AUDIO_OUTPUTS;
   VNCConnectionManager *m = VNCConnectionManagerGet();
   VNCConnectionManagerLock();
   memcpy(m->audioOutputs, devices, sizeof devices);
   m->audioOutputCount = count;
   VNCConnectionManagerUnlock();
   VNCAudio_Reinitialize(devices, count);
   VNCConnectionManager_NotifyAllAudioMixers();
}
