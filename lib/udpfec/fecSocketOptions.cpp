/*
 * Fills an options block with defaults and checks one before use. The check evaluates its whole
 * table of conditions first and then walks it, so a single call logs all failed conditions instead
 * of stopping at the first. Neither function keeps state or touches anything but the block passed
 * in and the log.
 */
#include "fecSocketOptions.h"

#include "fecMessageHmac.h"
#include "log.h"

void FECSocketOptionsStatic_CreateDefault(FECSocketOptionsStatic *o)
{
   o->maxLowLevelPacketSize = 1200;
   o->maxWindowSize = 512;
   o->keepAliveSeconds = 3600;
   o->hmacAlgo = FEC_HMAC_SHA1;
   o->dscpV4 = -1;
   o->dscpV6 = -1;
   o->localPort = 0;
}

bool FECSocketOptionsStatic_IsValid(const FECSocketOptionsStatic *o)
{
   // In the power-of-two row, 512 & 511 is 0 and passes, while 48 & 47 is 32 and fails. Zero would
   // pass that row, so the range row before it is what rejects it.
   const struct {
      bool ok;
      const char *text;
   } checks[] = {
       {o->maxLowLevelPacketSize > 0, "maxLowLevelPacketSize > 0"},
       {o->maxLowLevelPacketSize <= kFECMaxPacketSize, "maxLowLevelPacketSize <= MAX_PACKET_SIZE"},
       // Room for trailer, header, chunk header and one byte.
       {o->maxLowLevelPacketSize >= 49, "maxLowLevelPacketSize >= 49"},
       {o->maxWindowSize >= 1 && o->maxWindowSize <= kFECMaxWindowSize,
        "maxWindowSize: between [1, 512] inclusive"},
       {(o->maxWindowSize & (o->maxWindowSize - 1)) == 0, "maxWindowSize: is power of 2"},
       {o->hmacAlgo < kFECHmacAlgoCount, "HMAC Hash algorithm: must be a valid SSLThumbprintType"},
       {o->dscpV4 >= -1 && o->dscpV4 <= 63, "dscpV4: -1 or between [0, 63]"},
       {o->dscpV6 >= -1 && o->dscpV6 <= 63, "dscpV6: -1 or between [0, 63]"},
   };
   bool valid = true;
   for (const auto &c : checks) {
      if (!c.ok) {
         Log("Verifying socket option integrity: check [%s] is false.\n", c.text);
         valid = false;
      }
   }
   return valid;
}
