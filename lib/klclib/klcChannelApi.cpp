// Channel entry points of the public API. Until sessions carry channels every call that needs
// an open channel answers 4 (invalid state); the message-channel placeholders answer 1 and 0.

#include "klclib.h"

KlcStatus KLCLIB_OpenChannel(KlcListenerHandle, const char *, KlcSessionHandle,
                             const KlcChannelEvents *, uint32_t, uint32_t, uint32_t, const void *,
                             uint32_t, void *, uint32_t *)
{
   return KLC_STATUS_INVALID_STATE;
}

KlcStatus KLCLIB_OpenChannelV12(KlcListenerHandle, const char *, KlcSessionHandle,
                                const KlcChannelEvents *, uint32_t, uint32_t, uint32_t,
                                const void *, uint32_t, void *, uint32_t *)
{
   return KLC_STATUS_INVALID_STATE;
}

KlcStatus KLCLIB_AcceptChannel(KlcOpenChan *, uint32_t, const KlcChannelEvents *, const void *,
                               uint32_t, void *, uint32_t *)
{
   return KLC_STATUS_INVALID_STATE;
}

KlcStatus KLCLIB_RejectChannel(KlcOpenChan *, uint32_t, const void *, uint32_t)
{
   return KLC_STATUS_INVALID_STATE;
}

KlcStatus KLCLIB_ResumeChannel(KlcChannelHandle, const void *, uint32_t)
{
   return KLC_STATUS_INVALID_STATE;
}

KlcStatus KLCLIB_CloseChannel(KlcChannelHandle, uint32_t)
{
   return KLC_STATUS_INVALID_STATE;
}

KlcStatus KLCLIB_GetChannelId(KlcChannelHandle, uint32_t *)
{
   return KLC_STATUS_INVALID_STATE;
}

KlcStatus KLCLIB_GetChannelName(KlcChannelHandle, char **, uint32_t *)
{
   return KLC_STATUS_INVALID_STATE;
}

KlcStatus KLCLIB_GetChannelSessionId(KlcChannelHandle, int32_t *)
{
   return KLC_STATUS_INVALID_STATE;
}

KlcStatus KLCLIB_GetChannelPriority(KlcChannelHandle, uint32_t *)
{
   return KLC_STATUS_INVALID_STATE;
}

KlcStatus KLCLIB_Send(KlcChannelHandle, uint32_t, uint32_t, const void *, uint32_t, void *,
                      uint32_t *)
{
   return KLC_STATUS_INVALID_STATE;
}

KlcStatus KLCLIB_RecvComplete(KlcChannelHandle, void *)
{
   return KLC_STATUS_INVALID_STATE;
}

KlcStatus KLCLIB_RecvBuffer(KlcChannelHandle, void *, uint32_t, uint32_t)
{
   return KLC_STATUS_INVALID_STATE;
}

KlcStatus KLCLIB_CancelRecvBuffer(KlcChannelHandle)
{
   return KLC_STATUS_INVALID_STATE;
}

KlcStatus KLCLIB_SetFeatureName(void *, KlcChannelHandle, const char *)
{
   return KLC_STATUS_INVALID_STATE;
}

KlcStatus KLCLIB_GetInfo(uint32_t, uint32_t, const void *, uint32_t, void *, uint32_t *)
{
   return KLC_STATUS_INVALID_STATE;
}

int32_t KLCLIB_GetPlatformIdFromKlcSessionId(const uint32_t *)
{
   return -128;
}

KlcStatus KLCLIB_OpenMsgChannel(KlcSessionHandle, const char *, void *, void **)
{
   return KLC_STATUS_FAILURE;
}

KlcStatus KLCLIB_CloseMsgChannel(void *)
{
   return KLC_STATUS_FAILURE;
}

KlcStatus KLCLIB_SendMsgChannel(void *, const void *, uint32_t)
{
   return KLC_STATUS_FAILURE;
}

KlcStatus KLCLIB_GetMsgChannelInfo(void *, void *, uint32_t *)
{
   return KLC_STATUS_FAILURE;
}

int32_t KLCLIB_CompareSerializedIdToKlcSessionId(const void *, uint32_t, const uint32_t *)
{
   return 0;
}
