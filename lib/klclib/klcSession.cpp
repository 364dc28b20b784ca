// The Klc session object: creation, references and destruction.

#include "klcSession.h"

#include "klcInstance.h"
#include "klcLog.h"
#include "vlkAssert.h"

KlcSession *KlcNewSession(KlcInstance *instance, int32_t sessionId, uint32_t transportFlags,
                          const KlcSessionEvents *events, void *clientData)
{
   auto *session = new KlcSession(clientData);
   KlcListInit(&session->link, session);
   KlcListInit(&session->channels);
   KlcListInit(&session->openChans);
   session->lock = MXUser_CreateRecLock("klcSession", kKlcSessionLockRank);
   session->sessionId = sessionId;
   session->transportFlags = transportFlags;
   if (events != nullptr) {
      session->events = *events;
   }
   session->instance = instance;
   KlcAddRefInstance(instance, kKlcTagChildSession, __func__);
   if (!KlcAddTokenToHandleMapping(kKlcHandleSession, session, static_cast<uint32_t>(sessionId),
                                   nullptr)) {
      KlcReleaseInstance(instance, kKlcTagChildSession, __func__);
      MXUser_DestroyRecLock(session->lock);
      delete session;
      return nullptr;
   }
   KlcInstanceLock guard(instance);
   KlcListInsertTail(&instance->sessions, &session->link);
   return session;
}

void KlcAddRefSession(KlcSession *session, uint32_t tag, const char *)
{
   KlcAddRefObject(session, tag);
}

void KlcReleaseSession(KlcSession *session, uint32_t tag, const char *caller)
{
   if (!KlcDropRef(session, tag)) {
      return;
   }
   KlcInstance *instance = session->instance;
   KlcRemoveTokenFromHandleMapping(session->tokenHandle, caller);
   {
      KlcInstanceLock guard(instance);
      if (KlcListLinked(&session->link)) {
         KlcListRemove(&session->link);
      }
   }
   if (session->events.onDestroy != nullptr) {
      session->events.onDestroy(KlcHandleOf(session), session->clientData);
   }
   MXUser_DestroyRecLock(session->lock);
   delete session;
   KlcReleaseInstance(instance, kKlcTagChildSession, __func__);
}

KlcSession *KlcFindSessionFromInstanceAndSessionId(KlcInstance *instance, int32_t sessionId)
{
   uint32_t current = 0;
   bool alsoCurrent =
       sessionId < 0 && ((static_cast<uint32_t>(-static_cast<int64_t>(sessionId)) & 2u) != 0);
   if (alsoCurrent) {
      KlcGetCurrentSessionId(&current);
   }
   KlcSession *found = nullptr;
   KlcListForEach<KlcSession>(&instance->sessions, [&](KlcSession *s) {
      if (found == nullptr && (s->sessionId == sessionId ||
                               (alsoCurrent && static_cast<uint32_t>(s->sessionId) == current))) {
         found = s;
      }
   });
   if (found != nullptr) {
      KlcAddRefSession(found, kKlcTagFindSessionFromId, __func__);
   }
   return found;
}

KlcStatus KLCLIB_AddRefSession(KlcSessionHandle handle)
{
   return KlcResolve<KlcSession>(handle, kKlcMagicSession, kKlcTagExternal, __func__) != nullptr
              ? KLC_STATUS_SUCCESS
              : KLC_STATUS_FAILURE;
}

KlcStatus KLCLIB_GetConnectSessionId(KlcSessionHandle handle, uint32_t *sessionId)
{
   if (sessionId == nullptr) {
      return KLC_STATUS_INVALID_ARG;
   }
   auto *session =
       KlcResolve<KlcSession>(handle, kKlcMagicSession, kKlcTagGetHandleFromToken, __func__);
   if (session == nullptr) {
      return KLC_STATUS_FAILURE;
   }
   *sessionId = static_cast<uint32_t>(session->sessionId);
   KlcReleaseSession(session, kKlcTagGetHandleFromToken, __func__);
   return KLC_STATUS_SUCCESS;
}
