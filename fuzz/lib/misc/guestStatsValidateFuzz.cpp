// Fuzzes guest statistics validation: any bytes, in an exact-size heap copy so that a read past
// the record's end is caught. Messages are formatted to exercise their arguments.

#include "guestStats.h"

#include "str.h"

#include <cstdint>
#include <cstring>
#include <memory>

namespace {

void sink(uint32_t, const char *fmt, va_list args) VLK_PRINTF(2, 0);

void sink(uint32_t, const char *fmt, va_list args)
{
   char line[256];
   Str_Vsnprintf(line, sizeof line, fmt, args);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   GuestStats_InitTransport(sink);
   std::unique_ptr<uint8_t[]> copy(new uint8_t[size == 0 ? 1 : size]);
   memcpy(copy.get(), data, size);
   GuestStats_ValidateData(copy.get(), size);
   return 0;
}
