// Cuts a fuzz input into proxy control messages: each piece is a mode byte, a u16 length and
// that many bytes. Mode bit 0 set wraps the bytes in a well-formed header (type from bits 1-3,
// version 3 when bit 4 is set, sometimes an msgMsgChannel sub-type prefix from bits 5-7);
// clear hands the bytes over as they are.

#pragma once

#include "klcProxyMsg.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

template <class Fn> void KlcProxyFuzzMessages(const uint8_t *data, size_t size, Fn deliver)
{
   size_t at = 0;
   for (int n = 0; n < 64 && size - at >= 3; n++) {
      uint8_t mode = data[at];
      size_t len = data[at + 1] | static_cast<size_t>(data[at + 2]) << 8;
      at += 3;
      len = len < size - at ? len : size - at;
      std::vector<uint8_t> piece(data + at, data + at + len);
      at += len;
      if ((mode & 1) == 0) {
         deliver(piece.data(), static_cast<uint32_t>(piece.size()));
         continue;
      }
      uint32_t type = (mode >> 1) & 7;
      if (type == kKlcProxyMsgMsgChannel && (mode & 0x20) != 0) {
         uint32_t sub = (mode >> 6) + ((mode & 0x10) != 0 ? 3 : 0);
         piece.insert(piece.begin(), reinterpret_cast<uint8_t *>(&sub),
                      reinterpret_cast<uint8_t *>(&sub) + 4);
      }
      uint32_t total = 0;
      uint8_t *msg = KlcProxyBuildMsg((mode & 0x10) != 0 && type != kKlcProxyMsgMsgChannel
                                          ? type + 8
                                          : type,
                                      piece.data(), static_cast<uint32_t>(piece.size()), &total);
      if ((mode & 0x10) != 0) {
         uint32_t version = 3;
         memcpy(msg + 8, &version, 4);
      }
      deliver(msg, total);
      free(msg);
   }
}
