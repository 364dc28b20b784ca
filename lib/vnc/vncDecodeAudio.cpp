// Audio messages on the display channel: the framing of full and incremental audio data and the
// mixer messages.

#include "vncDecodeInt.h"

#include "log.h"

#include <atomic>

namespace {

constexpr uint32_t kAudioHeader = 36;

// Each unsupported-mixer case is logged once per process.
std::atomic<bool> loggedChannel{false};
std::atomic<bool> loggedType{false};
std::atomic<bool> loggedChannelMulti{false};
std::atomic<bool> loggedTypeMulti{false};

// A mixer message as the server writes it: channel id at 4, message type at 8, data at 12 and 16.
bool mixerSupported(VNCDecoder *dec, const uint8_t *item, std::atomic<bool> &channelLogged,
                    std::atomic<bool> &typeLogged)
{
   const uint32_t channel = VNCDecodeGet32(item + 4);
   const uint32_t type = VNCDecodeGet32(item + 8);
   const int32_t data = (int32_t)VNCDecodeGet32(item + 12);
   if (channel > 1) {
      if (!channelLogged.exchange(true)) {
         VNCDecodeLog(dec, VLK_LOG_INFO,
                      "Ignoring audio mixer message for an unsupported channelId=%d, msgType=%d, "
                      "data=%d",
                      (int)channel, (int)type, data);
      }
      return false;
   }
   if (type >= 3) {
      if (!typeLogged.exchange(true)) {
         VNCDecodeLog(dec, VLK_LOG_INFO,
                      "Ignoring audio mixer message for an unsupported msgType=%d, channelId=%d, "
                      "data=%d.",
                      (int)type, (int)channel, data);
      }
      return false;
   }
   return true;
}

void readAudioPayload(VNCDecoder *dec, uint8_t * /*item*/, uint32_t /*length*/)
{
   VNCDecodeReadNextMessage(dec);
}

} // namespace

void VNCDecodeReadAudioHeader(VNCDecoder *dec, uint8_t *item, uint32_t /*length*/)
{
   VNCDecodeReadMoreChecked(dec, readAudioPayload, kAudioHeader + (uint64_t)VNCDecodeGet32(item + 4));
}

void VNCDecodeReadAudioHeaderMulti(VNCDecoder *dec, uint8_t *item, uint32_t /*length*/)
{
   VNCDecodeReadMoreChecked(dec, readAudioPayload,
                            kAudioHeader + 1 + (uint64_t)VNCDecodeGet32(item + 4));
}

void VNCDecodeReadIncrementalAudioData(VNCDecoder *dec, uint8_t * /*item*/, uint32_t /*length*/)
{
   VNCDecodeReadNextMessage(dec);
}

void VNCDecodeReadIncrementalAudioDataMulti(VNCDecoder *dec, uint8_t * /*item*/,
                                            uint32_t /*length*/)
{
   VNCDecodeReadNextMessage(dec);
}

void VNCDecodeReadAudioMixerInfo(VNCDecoder *dec, uint8_t *item, uint32_t /*length*/)
{
   if (mixerSupported(dec, item, loggedChannel, loggedType) && dec->cb.audioMixer != nullptr) {
      dec->cb.audioMixer(dec->userData, VNCDecodeGet32(item + 8), VNCDecodeGet32(item + 4),
                         VNCDecodeGet32(item + 12), VNCDecodeGet32(item + 16));
   }
   VNCDecodeReadNextMessage(dec);
}

void VNCDecodeReadAudioMixerInfoMulti(VNCDecoder *dec, uint8_t *item, uint32_t /*length*/)
{
   if (mixerSupported(dec, item, loggedChannelMulti, loggedTypeMulti) &&
       dec->cb.audioMixerMulti != nullptr) {
      dec->cb.audioMixerMulti(dec->userData, item[20], VNCDecodeGet32(item + 8),
                              VNCDecodeGet32(item + 4), VNCDecodeGet32(item + 12),
                              VNCDecodeGet32(item + 16));
   }
   VNCDecodeReadNextMessage(dec);
}
