// KLCLIB_GetIntf: the versioned interface table for plug-ins and proxies.

#include "klcIntf.h"

#include "klcLog.h"

#include <cstddef>

// Fills a caller-supplied table of function pointers for a requested interface version.
// KLCLIB_GetIntf checks the arguments, turns the version into an index into kSteps and runs each
// step from v1.0 up to that index, so later steps can replace entries written by earlier ones.
// Before a step runs, the caller's size field must cover it, so a table built for an older version
// is not written past its end. The assertions pin the layout that callers compiled against:
// members may be appended, but not moved.
static_assert(offsetof(KlcIntf, size) == 0, "table head");
static_assert(offsetof(KlcIntf, versionMajor) == 8, "table head");
static_assert(offsetof(KlcIntf, versionMinor) == 10, "table head");
static_assert(offsetof(KlcIntf, CreateListener) == 16, "1.0");
static_assert(offsetof(KlcIntf, ActivateListener) == 24, "1.0");
static_assert(offsetof(KlcIntf, CloseListener) == 32, "1.0");
static_assert(offsetof(KlcIntf, AddRefListener) == 40, "1.0");
static_assert(offsetof(KlcIntf, ReleaseListener) == 48, "1.0");
static_assert(offsetof(KlcIntf, GetListenerSessionId) == 56, "1.0");
static_assert(offsetof(KlcIntf, OpenChannel) == 64, "1.0");
static_assert(offsetof(KlcIntf, AcceptChannel) == 72, "1.0");
static_assert(offsetof(KlcIntf, RejectChannel) == 80, "1.0");
static_assert(offsetof(KlcIntf, ResumeChannel) == 88, "1.0");
static_assert(offsetof(KlcIntf, CloseChannel) == 96, "1.0");
static_assert(offsetof(KlcIntf, AddRefChannel) == 104, "1.0");
static_assert(offsetof(KlcIntf, ReleaseChannel) == 112, "1.0");
static_assert(offsetof(KlcIntf, GetChannelId) == 120, "1.0");
static_assert(offsetof(KlcIntf, GetChannelName) == 128, "1.0");
static_assert(offsetof(KlcIntf, GetChannelSessionId) == 136, "1.0");
static_assert(offsetof(KlcIntf, Send) == 144, "1.0");
static_assert(offsetof(KlcIntf, RecvComplete) == 152, "1.0");
static_assert(offsetof(KlcIntf, GetConnectSessionId) == 160, "1.0");
// The first member of each later version sits exactly at the size of the version before. A table
// of the older size therefore ends just before it.
static_assert(offsetof(KlcIntf, GetChannelPriority) == KLC_INTF_SIZE_V1_0, "1.1");
static_assert(offsetof(KlcIntf, GetCurrentProcessSessionId) == KLC_INTF_SIZE_V1_1, "1.2");
static_assert(offsetof(KlcIntf, GetInfo) == 184, "1.2");
static_assert(offsetof(KlcIntf, RecvBuffer) == KLC_INTF_SIZE_V1_2, "1.3");
static_assert(offsetof(KlcIntf, CancelRecvBuffer) == 200, "1.3");
static_assert(offsetof(KlcIntf, SetFeatureName) == KLC_INTF_SIZE_V1_3, "1.4");
static_assert(offsetof(KlcIntf, CreateListenerEx) == KLC_INTF_SIZE_V1_4, "1.5");
static_assert(offsetof(KlcIntf, GetPlatformIdFromKlcSessionId) == 224, "1.5");
static_assert(offsetof(KlcIntf, OpenMsgChannel) == KLC_INTF_SIZE_V1_5, "2.0");
static_assert(offsetof(KlcIntf, CloseMsgChannel) == 240, "2.0");
static_assert(offsetof(KlcIntf, SendMsgChannel) == 248, "2.0");
static_assert(offsetof(KlcIntf, GetMsgChannelInfo) == 256, "2.0");
static_assert(offsetof(KlcIntf, CompareSerializedIdToKlcSessionId) == 264, "2.0");
static_assert(sizeof(KlcIntf) == KLC_INTF_SIZE_V2_0, "2.0");

namespace {

// One version step: its smallest size, its name and the members it writes.
struct Step {
   // Compared with table->size, which the caller sets and this code only reads.
   uint64_t minSize;
   const char *name;
   // The plug-in id is needed by the listener-creating entries, which are looked up per plug-in;
   // the other steps ignore it.
   void (*fill)(uint32_t pluginId, KlcIntf *t);
};

// Order matters: for major version 1 the index equals the minor version, and 2.0 must stay last
// because it is found as the final element.
const Step kSteps[] = {
    {KLC_INTF_SIZE_V1_0, "v1.0",
     [](uint32_t id, KlcIntf *t) {
        // The older listener signature, left in place for 1.0 and 1.1 callers. Both forms share
        // the single 8-byte slot at offset 16.
        t->CreateListener.v11 = KLCLIB_CreateListenerV11ForPlugin(id);
        t->ActivateListener = KLCLIB_ActivateListener;
        t->CloseListener = KLCLIB_CloseListener;
        t->AddRefListener = KLCLIB_AddRefListener;
        t->ReleaseListener = KLCLIB_ReleaseListener;
        t->GetListenerSessionId = KLCLIB_GetListenerSessionId;
        // Callers below 1.3 keep this older form; the v1.3 step overwrites it.
        t->OpenChannel = KLCLIB_OpenChannelV12;
        t->AcceptChannel = KLCLIB_AcceptChannel;
        t->RejectChannel = KLCLIB_RejectChannel;
        t->ResumeChannel = KLCLIB_ResumeChannel;
        t->CloseChannel = KLCLIB_CloseChannel;
        t->AddRefChannel = KLCLIB_AddRefChannel;
        t->ReleaseChannel = KLCLIB_ReleaseChannel;
        t->GetChannelId = KLCLIB_GetChannelId;
        t->GetChannelName = KLCLIB_GetChannelName;
        t->GetChannelSessionId = KLCLIB_GetChannelSessionId;
        t->Send = KLCLIB_Send;
        t->RecvComplete = KLCLIB_RecvComplete;
        t->GetConnectSessionId = KLCLIB_GetConnectSessionId;
     }},
    {KLC_INTF_SIZE_V1_1, "v1.1",
     [](uint32_t, KlcIntf *t) { t->GetChannelPriority = KLCLIB_GetChannelPriority; }},
    {KLC_INTF_SIZE_V1_2, "v1.2",
     [](uint32_t id, KlcIntf *t) {
        // Replaces the v11 pointer in the same slot, so a caller asking for 1.2 or later must call
        // it with the full signature.
        t->CreateListener.full = KLCLIB_CreateListenerForPlugin(id);
        t->GetCurrentProcessSessionId = KLCLIB_GetCurrentProcessSessionId;
        t->GetInfo = KLCLIB_GetInfo;
     }},
    {KLC_INTF_SIZE_V1_3, "v1.3",
     [](uint32_t, KlcIntf *t) {
        t->OpenChannel = KLCLIB_OpenChannel;
        t->RecvBuffer = KLCLIB_RecvBuffer;
        t->CancelRecvBuffer = KLCLIB_CancelRecvBuffer;
     }},
    {KLC_INTF_SIZE_V1_4, "v1.4",
     [](uint32_t, KlcIntf *t) { t->SetFeatureName = KLCLIB_SetFeatureName; }},
    {KLC_INTF_SIZE_V1_5, "v1.5",
     [](uint32_t id, KlcIntf *t) {
        t->CreateListenerEx = KLCLIB_CreateListenerExForPlugin(id);
        t->GetPlatformIdFromKlcSessionId = KLCLIB_GetPlatformIdFromKlcSessionId;
     }},
    {KLC_INTF_SIZE_V2_0, "v2.0",
     [](uint32_t, KlcIntf *t) {
        t->OpenMsgChannel = KLCLIB_OpenMsgChannel;
        t->CloseMsgChannel = KLCLIB_CloseMsgChannel;
        t->SendMsgChannel = KLCLIB_SendMsgChannel;
        t->GetMsgChannelInfo = KLCLIB_GetMsgChannelInfo;
        t->CompareSerializedIdToKlcSessionId = KLCLIB_CompareSerializedIdToKlcSessionId;
     }},
};

} // namespace

// Returns success only when all steps up to the requested version were written. A caller must go
// by the status, since a late failure leaves the table partly filled.
KlcStatus KLCLIB_GetIntf(uint32_t pluginId, const KlcIntfVersion *version, KlcIntf *table)
{
   if (version == nullptr || table == nullptr || KLCLIB_GetIntfForPlugin(pluginId) == nullptr) {
      KLC_ERROR("Failed to get klc interface, invalid args\n");
      return KLC_STATUS_INVALID_ARG;
   }
   // Tested before the version fields are written, so a table too small for 1.0 is left untouched.
   if (table->size < KLC_INTF_SIZE_V1_0) {
      KLC_ERROR("Failed to get klc interface, not enough memory\n");
      return KLC_STATUS_INVALID_ARG;
   }
   if (version->major == 0 || version->major > 2) {
      KLC_ERROR("Failed to get klc interface, unsupported major version, requested version = "
                "%u.%u\n",
                version->major, version->minor);
      return KLC_STATUS_INVALID_ARG;
   }
   // The accepted versions are 1.0 to 1.5 and 2.0. This bound also keeps the minor version a valid
   // index into kSteps.
   if ((version->major == 1 && version->minor > 5) ||
       (version->major == 2 && version->minor != 0)) {
      KLC_ERROR("Failed to get klc interface, unsupported minor version, requested version = "
                "%u.%u\n",
                version->major, version->minor);
      return KLC_STATUS_INVALID_ARG;
   }
   // Version 1.3 gives 3 and runs four steps; version 2.0 gives 6 and runs all seven.
   size_t last = version->major == 2 ? VLK_ARRAYSIZE(kSteps) - 1 : version->minor;
   table->versionMajor = version->major;
   table->versionMinor = version->minor;
   for (size_t i = 0; i <= last; i++) {
      // For example, a request for 2.0 with a size of 208 passes v1.0 to v1.3, then fails at v1.4,
      // which needs 216. The entries up to v1.3 and the version fields stay written.
      if (table->size < kSteps[i].minSize) {
         KLC_ERROR("Failed to get klc interface, not enough memory for %s\n", kSteps[i].name);
         return KLC_STATUS_INVALID_ARG;
      }
      kSteps[i].fill(pluginId, table);
   }
   return KLC_STATUS_SUCCESS;
}
