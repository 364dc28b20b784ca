// The Klc channel object: references and destruction under the session lock.

#include "klcChannel.h"

#include "klcListener.h"
#include "klcLog.h"
#include "klcSession.h"

void KlcAddRefChannel(KlcChannel *channel, uint32_t tag, const char *)
{
   KlcAddRefObject(channel, tag);
}

void KlcReleaseChannel(KlcChannel *channel, uint32_t tag, const char *caller)
{
   if (KlcDropRefIfNotLast(channel, tag)) {
      return;
   }
   KlcSession *session = channel->session;
   MXUser_AcquireRecLock(session->lock);
   if (!KlcDropRef(channel, tag)) {
      MXUser_ReleaseRecLock(session->lock);
      return;
   }
   KlcRemoveTokenFromHandleMapping(channel->tokenHandle, caller);
   if (KlcListLinked(&channel->link)) {
      KlcListRemove(&channel->link);
   }
   MXUser_ReleaseRecLock(session->lock);
   KlcListener *listener = channel->listener;
   delete channel;
   if (listener != nullptr) {
      KlcReleaseListener(listener, kKlcTagChildChannel, __func__);
   }
   KlcReleaseSession(session, kKlcTagChildChannel, __func__);
}

KlcStatus KLCLIB_AddRefChannel(KlcChannelHandle handle)
{
   return KlcResolve<KlcChannel>(handle, kKlcMagicChannel, kKlcTagExternal, __func__) != nullptr
              ? KLC_STATUS_SUCCESS
              : KLC_STATUS_FAILURE;
}

KlcStatus KLCLIB_ReleaseChannel(KlcChannelHandle handle)
try {
   auto *channel =
       KlcResolve<KlcChannel>(handle, kKlcMagicChannel, kKlcTagGetHandleFromToken, __func__);
   if (channel == nullptr) {
      return KLC_STATUS_FAILURE;
   }
   bool held = KlcTryDropExternalRef(channel);
   KlcReleaseChannel(channel, kKlcTagGetHandleFromToken, __func__);
   return held ? KLC_STATUS_SUCCESS : KLC_STATUS_FAILURE;
} catch (...) {
   return KLC_STATUS_PROTOCOL_ERROR;
}
