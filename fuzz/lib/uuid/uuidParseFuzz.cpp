// Fuzzes the UUID text parsers and the firmware-table walker. Input: a selector byte, then the
// text or the table bytes.

#include "uuid.h"

#include "uuidInt.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size == 0) {
      return 0;
   }
   uint8_t uuid[16];
   if (data[0] % 2 == 0) {
      std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
      if (UUID_ConvertToBin(uuid, text.c_str())) {
         char spaced[UUID_MAXLEN];
         UUID_ConvertToTextBuf(uuid, spaced, sizeof spaced);
         uint8_t again[16];
         if (!UUID_ConvertToBin(again, spaced) || !UUID_Equal(uuid, again)) {
            abort();
         }
      }
      UUID_ConvertPackedToBin(uuid, text.c_str());
      UUID_ConvertPackedToUUIDRFC4122(uuid, text.c_str());
   } else {
      // An exact-size heap copy, so any read past the table is caught.
      std::vector<uint8_t> table(data + 1, data + size);
      long count = (data[0] >> 1) % 4 == 0 ? -1 : long(data[0] >> 3);
      UUIDFindInFirmwareTable(table.data(), table.data() + table.size(), count, uuid);
   }
   return 0;
}
