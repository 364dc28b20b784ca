/*
 * The socket transport of the server's Klc sessions. The channel layer's own socket back-ends are
 * not part of it yet, so each session is opened over a transport record of ours that runs on the
 * session's current control socket: a control socket pushed later replaces the current one, and
 * while the session has none a posted receive waits for the next socket (the channel layer then
 * sees no failure, which is what network continuity needs; a send without a socket fails with 13,
 * as in a session without channel resync). Tolm data sockets are refused.
 *
 * Also here: the channel-layer calls of the Flarn server that the channel layer does not offer yet
 * (QoS and switching policies, closing channels that decline continuity, negotiated close sequence
 * and pause/resume), so that they are answered in one place.
 */
#pragma once

#include "flarnSocketInt.h"
#include "klclibSession.h"

/* Who the transport reports to: the server context and the session's ticket. */
struct FlarnKlcOwner {
   FlarnSocketContext *ctx;
   char vAuth[kFlarnVAuthKeyBytes];
};

/* A socket pushed into a session. */
struct FlarnKlcBackendDesc {
   AsyncSocket *asock;
   /* Told once per socket when it fails; the socket is closed by then and given as null. */
   void (*asockErrorCb)(int error, AsyncSocket *asock, uint32_t klcSessionId,
                        const FlarnKlcOwner *owner);
   /* Told when the socket first carries the session's data (reconnect: the session was up). */
   void (*dataSockActivatedCb)(AsyncSocket *asock, uint32_t klcSessionId, bool reconnect,
                               bool control, const FlarnKlcOwner *owner);
   bool isEndToEndConnection;
   bool isControlAsock;
};

/*
 * A transport for a new session, with one reference for the caller; *be is the record to open the
 * session with. lock is the lock of every socket that will be pushed ("flarnSocketLock").
 */
FlarnKlcBackend *FlarnKlcBackend_Create(MXUserRecLock *lock, uint32_t transportFlags,
                                        const FlarnKlcOwner &owner, KlcTransportBe *be);
/* The session opened over it; the session then holds a reference until the transport closes. */
void FlarnKlcBackend_BindSession(FlarnKlcBackend *backend, KlcSessionHandle session,
                                 uint32_t klcSessionId);
void FlarnKlcBackend_Release(FlarnKlcBackend *backend);
/* The session became established: later activations are reconnects. Takes no lock. */
void FlarnKlcBackend_SetEstablished(FlarnKlcBackend *backend);
/* Pushes a socket: 0, or a Klc status (the socket then stays the caller's). */
KlcStatus FlarnKlcBackend_Add(FlarnKlcBackend *backend, const FlarnKlcBackendDesc *desc);

/* Channel-layer calls the layer does not offer yet. */
KlcStatus FlarnKlcSetQoSPolicy(KlcSessionHandle session, const FlarnSocketQoSPolicy *policy);
KlcStatus FlarnKlcSetTransportSwitchPolicy(KlcSessionHandle session,
                                           const FlarnSocketTransportSwitchPolicy *policy);
KlcStatus FlarnKlcCloseNCDeclinedChannels(KlcSessionHandle session, uint32_t reason);
bool FlarnKlcIsCloseSeqNegotiated(uint32_t klcSessionId);
bool FlarnKlcIsPauseResumeNegotiated(uint32_t klcSessionId);
/* The transport flags a session is opened with: the multi-protocol bit needs the layer's own
 * socket back-ends, so it is left out. */
uint32_t FlarnKlcTransportFlags(uint32_t wanted);
