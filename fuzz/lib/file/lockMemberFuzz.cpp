// Lock member records: any 512 bytes parse or are refused without harm; a record formatted from
// parsed values parses to the same values.

#include "fileLock.h"
#include "fileLockInt.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fl = vlk::filelock;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   char buffer[FILELOCK_DATA_SIZE];
   memset(buffer, 0, sizeof buffer);
   memcpy(buffer, data, size < sizeof buffer ? size : sizeof buffer);
   fl::LockValues values;
   std::string fields[fl::kMaxFields];
   size_t count = 0;
   if (!fl::parseMemberRecord(buffer, sizeof buffer, &values, fields, &count)) {
      return 0;
   }
   if (values.executionID.find(' ') != std::string::npos || values.machineID.empty()) {
      abort();
   }
   fl::LockValues own = values;
   if (!own.hasLocationChecksum) {
      own.locationChecksum = "1";
   }
   char again[FILELOCK_DATA_SIZE];
   if (!fl::formatMemberRecord(own, again, sizeof again)) {
      return 0; // the fields do not fit one record
   }
   fl::LockValues reread;
   if (!fl::parseMemberRecord(again, sizeof again, &reread, fields, &count) ||
       reread.machineID != own.machineID || reread.executionID != own.executionID ||
       reread.ticket != own.ticket || reread.lockType != own.lockType ||
       reread.locationChecksum != own.locationChecksum) {
      abort();
   }
   return 0;
}
