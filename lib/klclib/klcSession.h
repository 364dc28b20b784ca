/*
 * The Klc session object: one endpoint of a negotiated session over a transport, owning its
 * channels and the peer's channel requests that no listener took yet. Its lock ("klcSession")
 * comes before the instance lock.
 */
#pragma once

#include "klcList.h"
#include "klcObject.h"
#include "klclib.h"
#include "userlock.h"

struct KlcInstance;

enum KlcSessionState : uint32_t {
   kKlcSessionInit = 0,
   kKlcSessionStarted = 1,
   kKlcSessionEstablished = 2,
   kKlcSessionError = 3,
   kKlcSessionClosing = 4,
   kKlcSessionClosed = 5,
   kKlcSessionInactive = 7,
};

// Transport back-end flags of a session.
constexpr uint32_t kKlcTransportFlagAgentSide = 0x2;
constexpr uint32_t kKlcTransportFlagForceCancelSafe = 0x4;

// Shadow sessions carry bit 30 and their index in bits 24-27.
constexpr int32_t kKlcShadowSessionBit = 0x40000000;

struct KlcSession : KlcObject {
   KlcSession(void *data) : KlcObject(kKlcMagicSession, data) {}

   KlcLink link; // in the instance's session list
   MXUserRecLock *lock = nullptr;
   KlcInstance *instance = nullptr; // reference, tag 18
   int32_t sessionId = 0;
   uint32_t state = kKlcSessionInit;
   uint32_t connectionCaps = 0;
   uint32_t transportFlags = 0;
   bool collectsCounters = false; // the instance collects performance counters
   KlcSessionEvents events{};
   KlcLink channels;  // KlcChannel
   KlcLink openChans; // cached KlcOpenChan requests
};

inline KlcSessionHandle KlcHandleOf(const KlcSession *session)
{
   return reinterpret_cast<KlcSessionHandle>(session->tokenHandle);
}
inline bool KlcSessionIsAgentSide(const KlcSession *session)
{
   return (session->transportFlags & kKlcTransportFlagAgentSide) != 0;
}

// RAII holder of a session lock.
class KlcSessionLock {
 public:
   explicit KlcSessionLock(KlcSession *session) : lock_(session->lock)
   {
      MXUser_AcquireRecLock(lock_);
   }
   ~KlcSessionLock() { MXUser_ReleaseRecLock(lock_); }
   KlcSessionLock(const KlcSessionLock &) = delete;
   KlcSessionLock &operator=(const KlcSessionLock &) = delete;

 private:
   MXUserRecLock *lock_;
};

// A registered session of instance in state init, linked in the instance's list.
KlcSession *KlcNewSession(KlcInstance *instance, int32_t sessionId, uint32_t transportFlags,
                          const KlcSessionEvents *events, void *clientData);
void KlcAddRefSession(KlcSession *session, uint32_t tag, const char *caller);
// The last reference unregisters, unlinks and destroys the session (onDestroy is called).
void KlcReleaseSession(KlcSession *session, uint32_t tag, const char *caller);
// First session of the instance with that id (or this process's for a negative id with bit 1),
// with a reference (tag 10); caller holds the instance lock.
KlcSession *KlcFindSessionFromInstanceAndSessionId(KlcInstance *instance, int32_t sessionId);
