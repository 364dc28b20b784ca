/* The interface table's layout as a separately built C plug-in sees it. */
#include "klcIntf.h"

#include <stddef.h>

_Static_assert(offsetof(KlcIntf, versionMajor) == 8, "head");
_Static_assert(offsetof(KlcIntf, CreateListener) == 16, "1.0");
_Static_assert(offsetof(KlcIntf, OpenChannel) == 64, "1.0");
_Static_assert(offsetof(KlcIntf, Send) == 144, "1.0");
_Static_assert(offsetof(KlcIntf, GetConnectSessionId) == 160, "1.0");
_Static_assert(offsetof(KlcIntf, GetChannelPriority) == KLC_INTF_SIZE_V1_0, "1.1");
_Static_assert(offsetof(KlcIntf, GetCurrentProcessSessionId) == KLC_INTF_SIZE_V1_1, "1.2");
_Static_assert(offsetof(KlcIntf, RecvBuffer) == KLC_INTF_SIZE_V1_2, "1.3");
_Static_assert(offsetof(KlcIntf, SetFeatureName) == KLC_INTF_SIZE_V1_3, "1.4");
_Static_assert(offsetof(KlcIntf, CreateListenerEx) == KLC_INTF_SIZE_V1_4, "1.5");
_Static_assert(offsetof(KlcIntf, OpenMsgChannel) == KLC_INTF_SIZE_V1_5, "2.0");
_Static_assert(offsetof(KlcIntf, CompareSerializedIdToKlcSessionId) == 264, "2.0");
_Static_assert(sizeof(KlcIntf) == KLC_INTF_SIZE_V2_0, "2.0");

/* The size a C plug-in allocates for the newest table. */
size_t klcIntfLayoutSize(void);
size_t klcIntfLayoutSize(void)
{
   return sizeof(KlcIntf);
}
