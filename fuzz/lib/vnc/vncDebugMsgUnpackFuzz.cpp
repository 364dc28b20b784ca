// The exported unpack functions of the debug-state messages on any input: every message type
// either refuses it or decodes it into a message that packs, and what unpacks again packs again to
// the same bytes.
//
// protobuf-c keeps a field numbered 0 (reachable with an overlong tag, 0x80 0x00) as an unknown
// field and packs it with the tag 0x00, which it then refuses; so a repacked message that does not
// unpack again is tolerated, while one that does must be stable.

#include "vncDebugMsg.pb-c.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const ProtobufCMessageDescriptor *const kTypes[] = {
    &vncdebug_msg_client_request__descriptor,
    &vncdebug_msg_bitmask__descriptor,
    &vncdebug_msg_freq_map__descriptor,
    &vncdebug_msg_frame_state__descriptor,
    &vncdebug_msg_reg_enc_state__descriptor,
    &vncdebug_msg_reg_enc_state_adaptive__descriptor,
    &vncdebug_msg_reg_enc_state_flarn_codec__descriptor,
    &vncdebug_msg_reg_enc_state_h264__descriptor,
    &vncdebug_msg_reg_enc_state_hevc__descriptor,
    &vncdebug_msg_reg_enc_state_nvenc__descriptor,
    &vncdebug_msg_reg_enc_state_switch__descriptor,
    &vncdebug_msg_reg_enc_state_switch__entropy_sample__descriptor,
};

std::vector<uint8_t> pack(const ProtobufCMessage *msg)
{
   std::vector<uint8_t> out(protobuf_c_message_get_packed_size(msg));
   if (protobuf_c_message_pack(msg, out.data()) != out.size()) {
      abort();
   }
   return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   for (const ProtobufCMessageDescriptor *type : kTypes) {
      ProtobufCMessage *msg = protobuf_c_message_unpack(type, nullptr, size, data);
      if (msg == nullptr) {
         continue;
      }
      const std::vector<uint8_t> once = pack(msg);
      protobuf_c_message_free_unpacked(msg, nullptr);
      ProtobufCMessage *again = protobuf_c_message_unpack(type, nullptr, once.size(), once.data());
      if (again == nullptr) {
         continue;
      }
      const std::vector<uint8_t> twice = pack(again);
      protobuf_c_message_free_unpacked(again, nullptr);
      if (once != twice) {
         abort();
      }
   }
   // The typed entry points are the same functions over one descriptor each.
   VNCDebugMsgFrameState *state = vncdebug_msg_frame_state__unpack(nullptr, size, data);
   if (state != nullptr) {
      vncdebug_msg_frame_state__free_unpacked(state, nullptr);
   }
   return 0;
}
