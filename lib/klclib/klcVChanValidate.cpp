// The inert channel validation hooks and the allow-list entry point.

#include "klcVChanValidate.h"

#include "klcLog.h"
#include "klclib.h"

bool VChanValidate_Init(KlcVChanLogFn)
{
   return true;
}

void VChanValidate_Uninit() {}

bool VChanValidate_IsEnabled()
{
   return false;
}

bool VChanValidate_Allow(const char *, uint32_t, uint64_t)
{
   return true;
}

bool VChanValidate_IsFileSignedByVelkor(const char *)
{
   return false;
}

void VChanValidate_UpdatePeerAllowList(KlcVChanLogFn, const char *) {}

void VChanValidate_DumpVChanAllowList(int, const char *) {}

KlcStatus KLCLIB_UpdatePeerAllowList(const char *allowList)
{
   VChanValidate_UpdatePeerAllowList(KlcLog_VChanValidate, allowList);
   return KLC_STATUS_SUCCESS;
}
