/*
 * VNCTransport: carries one connection's protocol bytes between its encoder and the client. Two
 * kinds share this head: the Flarn channel transport (the "flarn-mks" and "flarn-audio" Klc
 * channels of a session) and the socket transport (one AsyncSocket handed over by the host).
 *
 * The manager calls the generic operations below under its own lock; each takes the transport's
 * lock (the host's socket lock, else the transport's own "vncTransport" lock) around the slot.
 * Transports report "up", "channels closed" and "error" as transport events, always handled
 * later on the poll thread (VNCConnectionManager_HandleTransportEvent), never inside the
 * callback that raised them. Write and WriteAudio take the malloc'd buffer over.
 */
#pragma once

#include "asyncsocket.h"
#include "userlock.h"
#include "vncLock.h"

#include <stdint.h>

struct VNCEncoder;

#define VNC_TRANSPORT_EVENT_UP 0u
#define VNC_TRANSPORT_EVENT_CHANNELS_CLOSED 1u
#define VNC_TRANSPORT_EVENT_ERROR 2u

/* A transport event (16 bytes), heap copy freed by the manager. */
typedef struct VNCTransportEvent {
   uint64_t cnx;
   uint32_t type;
   uint8_t handshake; /* "up": the server starts the protocol handshake */
} VNCTransportEvent;

/* The statistics record of GetNetworkStats. */
typedef struct VNCTransportNetworkStats {
   double bandwidth; /* bytes per second */
   double rtt;       /* seconds */
   uint32_t queuedBytes;
   uint32_t inFlightBytes;
} VNCTransportNetworkStats;

typedef struct VNCTransport VNCTransport;

/* Operation slots, in this order. */
typedef struct VNCTransportOps {
   uint32_t (*getID)(VNCTransport *transport);
   bool (*isHeartbeatEnabled)(VNCTransport *transport);
   bool (*isCloseMessageEnabled)(VNCTransport *transport);
   void (*getNetworkStats)(VNCTransport *transport, VNCTransportNetworkStats *stats);
   void (*write)(VNCTransport *transport, void *buf, uint32_t len);
   void (*writeAudio)(VNCTransport *transport, void *buf, uint32_t len);
   void (*start)(VNCTransport *transport, struct VNCEncoder *encoder);
   void (*closeChannels)(VNCTransport *transport);
   void (*noteEncoderStatus)(VNCTransport *transport, const uint8_t *status);
} VNCTransportOps;

/* The generic head of both kinds. */
struct VNCTransport {
   MXUserRecLock *hostLock; /* socket transport: the host's lock */
   VNCLock *ownLock;        /* Flarn transport: "vncTransport" */
   uint64_t cnx;
   bool errorRaised;
   struct VNCEncoder *encoder;
   bool statsEnabled;
   bool isFlarn;
   const VNCTransportOps *ops;
};

void VNCTransportLockInt(VNCTransport *transport);
void VNCTransportUnlock(VNCTransport *transport);
bool VNCTransportIsLocked(VNCTransport *transport);

uint32_t VNCTransport_GetID(VNCTransport *transport);
bool VNCTransport_IsHeartbeatEnabled(VNCTransport *transport);
bool VNCTransport_IsCloseMessageEnabled(VNCTransport *transport);
bool VNCTransport_AreStatsEnabled(VNCTransport *transport);
void VNCTransport_GetNetworkStats(VNCTransport *transport, VNCTransportNetworkStats *stats);
void VNCTransport_Write(VNCTransport *transport, void *buf, uint32_t len);
void VNCTransport_WriteAudio(VNCTransport *transport, void *buf, uint32_t len);
void VNCTransport_Start(VNCTransport *transport, struct VNCEncoder *encoder);
void VNCTransport_CloseChannels(VNCTransport *transport);
void VNCTransport_NoteEncoderStatus(VNCTransport *transport, const uint8_t *status);

/* Queues a heap copy of event for the manager on the poll thread. */
void VNCTransportEmitEvent(const VNCTransportEvent *event);
/* Once per transport: a warning and an error event; later calls do nothing. */
void VNCTransportRaiseError(VNCTransport *transport);

/* Flarn channel transport: listeners for "flarn-mks" and "flarn-audio" on the Klc session. */
VNCTransport *VNCFlarnTransport_Create(uint64_t cnx, const char *name, const char *reconnectToken,
                                       uint32_t klcSessionId);
void VNCFlarnTransport_Destroy(VNCTransport *transport);
bool VNCFlarnTransport_GetCloseMessageFlag(VNCTransport *transport);

/* Socket transport: "up" is sent at once with the handshake flag. */
VNCTransport *VNCSocketTransport_Create(uint64_t cnx, bool handshake, MXUserRecLock *hostLock,
                                        AsyncSocket *asock);
void VNCSocketTransport_Destroy(VNCTransport *transport, MXUserRecLock **hostLock,
                                AsyncSocket **asock);
