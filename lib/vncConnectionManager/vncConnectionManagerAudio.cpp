// The connection manager's audio fan-out: desktop audio capture's chunks, silence notices and
// mixer changes go to every connection's encoder (under the manager lock, which capture takes
// after its own), and the mixer state of instance 0 is kept for encoders created later.

#include "vncConnectionManagerInt.h"

#include "vncEncode.h"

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
      if (m->table[i].encoder != nullptr) {
         VNCEncode_NotifyRawAudio(m->table[i].encoder, instance, rate, sampleSize, containerSize,
                                  channels, data, static_cast<uint32_t>(length));
      }
   }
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
         VNCEncode_NotifyAudioMixer(m->table[i].encoder, nullptr, instance,
                                    static_cast<uint32_t>(channelId),
                                    static_cast<uint32_t>(msgType), static_cast<uint32_t>(data),
                                    static_cast<uint32_t>(fourth));
      }
   }
   VNCConnectionManagerUnlock();
}
