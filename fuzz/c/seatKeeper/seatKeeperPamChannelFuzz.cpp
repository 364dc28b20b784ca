// The login worker's channel messages on any packet: a packet that decodes encodes back to the
// same bytes, and one that does not leaves the message untouched.

#include "pamChannel.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   PamMessage message = {PamMessageKind::kClose, {"untouched"}};
   if (!pamDecode(data, size, &message)) {
      if (message.kind != PamMessageKind::kClose || message.fields.size() != 1 ||
          message.fields[0] != "untouched") {
         abort();
      }
      return 0;
   }
   std::string packet;
   if (!pamEncode(message, &packet) || packet.size() != size ||
       memcmp(packet.data(), data, size) != 0) {
      abort();
   }
   long long value = 0;
   for (const std::string &field : message.fields) {
      pamFieldInt(field, -1000, 1000, &value);
   }
   return 0;
}
