// A peer's channel request and the raw-channel parameters of its TLV blob.

#include "klcOpenChan.h"

#include "klcCtrl.h"
#include "klcInstance.h"
#include "klcListener.h"
#include "klcLog.h"
#include "klcSend.h"
#include "klcSession.h"
#include "klcTlv.h"
#include "vlkAssert.h"

namespace {

// Reads the raw protocol and its parameters; user data becomes the request's initial data.
void unpackRawRequest(KlcOpenChan *req, const uint8_t *blob, uint32_t len)
{
   uint8_t protocol = 0;
   // The protocol stays invalid until every parameter has been read; only the last line sets it. A
   // TCP request with a nonce but no serial number thus keeps its nonce yet still counts as
   // invalid, so check rawProtocol before using the parameters.
   req->rawProtocol = kKlcRawInvalid;
   if (!KlcTlv_ReadVal8(blob, len, KLC_TLV_RAW_PROTOCOL, &protocol)) {
      KLC_WARN("Missing raw channel protocol");
      return;
   }
   if (protocol == kKlcRawTolm) {
      KLC_INFO("%s: %s raw channel requested, name: %s", __func__, "Tolm", req->name.c_str());
      if (!KlcTlv_ReadVal16(blob, len, KLC_TLV_RAW_TOLM_PORT, &req->tolmPort)) {
         KLC_WARN("Missing tolm port number");
         return;
      }
   } else if (protocol == kKlcRawTcp) {
      KLC_INFO("%s: %s raw channel requested, name: %s", __func__, "Tcp", req->name.c_str());
      if (!KlcTlv_ReadVal32(blob, len, KLC_TLV_RAW_TCP_NONCE, &req->tcpNonce)) {
         KLC_WARN("Missing nonce for TCP raw channel");
         return;
      }
      if (!KlcTlv_ReadVal8(blob, len, KLC_TLV_RAW_TCP_SERIAL, &req->tcpSerialNo)) {
         KLC_WARN("Missing serialNo for TCP raw channel");
         return;
      }
   } else {
      KLC_WARN("Invalid raw channel type: %d", protocol);
      return;
   }
   req->rawProtocol = protocol;
}

} // namespace

// Returns an unlinked request holding one reference, tag kKlcTagCreation, owned by the caller.
// Name and initial data are copied, so the buffers behind data are not needed afterwards. A bad
// raw blob does not make creation fail; it shows only in rawProtocol.
KlcOpenChan *KlcCreateOpenChan(KlcSession *session, KlcListener *listener, uint32_t channelId,
                               uint32_t priority, uint16_t timeout, uint32_t flags,
                               const KlcOpenChanData &data)
{
   auto *req = new KlcOpenChan();
   KlcListInit(&req->link, req);
   req->session = session;
   KlcAddRefSession(session, kKlcTagChildOpenChan, __func__);
   if (listener != nullptr) {
      req->listener = listener;
      KlcAddRefListener(listener, kKlcTagChildOpenChan, __func__);
   }
   req->channelId = channelId;
   req->priority = priority;
   req->timeout = timeout;
   req->flags = flags;
   req->name.assign(data.name, data.nameLen);

   const uint8_t *initial = data.initialData;
   uint32_t initialLen = data.initialDataLen;
   if ((flags & kKlcChannelFlagRaw) != 0) {
      if (KlcTlv_Valid_Header(initial, initialLen)) {
         unpackRawRequest(req, initial, initialLen);
         // Pointer and length are passed by address, so the copy further down works with what this
         // call leaves in them.
         KlcTlv_Destroy_TLV(&initial, &initialLen);
      } else {
         if (KlcLogActive(kKlcLogWarn)) {
            Warning("KLC: Incorrect TLV format");
         }
         KLC_WARN("Missing raw channel protocol");
         req->rawProtocol = kKlcRawInvalid;
         // Bytes that do not parse as a TLV blob are dropped, so they cannot pass for user data.
         initial = nullptr;
         initialLen = 0;
      }
   }
   if (initialLen != 0) {
      req->initialData.assign(initial, initial + initialLen);
   }
   KLC_DEBUG("OpenChan created (0x%p), name: %s, channelId: %u, priority: %u, timeout: %u, "
             "sessionId: %d\n",
             static_cast<void *>(req), req->name.c_str(), channelId, priority, timeout,
             session->sessionId);
   return req;
}

void KlcAddRefOpenChan(KlcOpenChan *request, uint32_t tag)
{
   KlcAddRefObject(request, tag);
}

void KlcReleaseOpenChan(KlcOpenChan *request, uint32_t tag)
{
   if (!KlcDropRef(request, tag)) {
      return;
   }
   KLC_DEBUG("OpenChan destroyed (0x%p), name: %s, channelId: %u, priority: %u, timeout: %u, "
             "sessionId: %d\n",
             static_cast<void *>(request), request->name.c_str(), request->channelId,
             request->priority, request->timeout, request->session->sessionId);
   // Both pointers are saved because the request is deleted before its references are dropped. The
   // session goes last: its lock is needed for unlinking, and this reference keeps it alive until
   // then.
   KlcSession *session = request->session;
   KlcListener *listener = request->listener;
   if (KlcListLinked(&request->link)) {
      KlcSessionLock guard(session);
      KlcUncacheOpenChan(request);
   }
   delete request;
   if (listener != nullptr) {
      KlcReleaseListener(listener, kKlcTagChildOpenChan, __func__);
   }
   KlcReleaseSession(session, kKlcTagChildOpenChan, __func__);
}

// Needs the session lock, as it changes the session's list and count together. The test keeps the
// count from going below zero. The request itself survives, because the list's reference passes to
// the caller.
void KlcUncacheOpenChan(KlcOpenChan *request)
{
   KlcSession *session = request->session;
   KlcListRemove(&request->link);
   if (session->openChanCount > 0) {
      session->openChanCount--;
   }
}

void KlcOpenChanTimeoutCb(void *clientData)
{
   auto *req = static_cast<KlcOpenChan *>(clientData);
   KlcSession *session = req->session;
   // Releasing the request below may drop its reference on the session, yet the session is still
   // used for dispatching, so the callback holds one of its own until the end.
   KlcAddRefSession(session, kKlcTagFuncOpenChanTimeoutCb, __func__);
   bool cached = false;
   bool answered = false;
   {
      KlcSessionLock guard(session);
      // Still being linked means nobody else has taken the request out of the cache. Only then
      // does this callback inherit the cache's reference; otherwise releasing it would drop a
      // reference twice.
      if (KlcListLinked(&req->link)) {
         KlcUncacheOpenChan(req);
         cached = true;
         // An answer is queued only on an established session and only once. Setting the flag
         // under the lock keeps the request from being answered a second time.
         if (session->state == kKlcSessionEstablished && !req->answered) {
            req->answered = true;
            KlcCtrlQueueOpenChanAck(session, req->channelId, kKlcWireOpenTimedOut, nullptr, 0);
            answered = true;
         }
      }
   }
   KLC_INFO("Open channel timed out, instance: %s, sessionId: %d, name: %s\n",
            session->instance->name.c_str(), session->sessionId, req->name.c_str());
   if (cached) {
      // Released after the lock scope has ended, since the last release may itself take the
      // session lock or drop session references.
      KlcReleaseOpenChan(req, kKlcTagCreation);
   }
   // This reference belongs to the timer and is dropped whether or not the request was still
   // cached. Until here it keeps req valid for the log line above.
   KlcReleaseOpenChan(req, kKlcTagOpenChanTimeout);
   KlcDispatchEvents(session->instance);
   // The reply was merely queued under the lock; sending starts here, with the lock released, and
   // only if there is something to send.
   if (answered) {
      KlcDispatchSendQueues(session, kKlcTriggerOnCtrl);
   }
   KlcReleaseSession(session, kKlcTagFuncOpenChanTimeoutCb, __func__);
}
