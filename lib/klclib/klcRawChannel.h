/*
 * Raw channels (channel flag 0x1000): a channel whose bytes travel on a socket of its own,
 * delivered as they arrive without message boundaries. The client side accepts the peer's raw
 * request and connects: TCP through the Flarn layer's connector (which presents the session's
 * nonce and the channel's serial number and reports back through KLCLIB_RawChanConnectCb), or a
 * Tolm socket to the auxiliary flow. On the agent side the TCP connection arrives through
 * KLCLIB_AddAsockBackend and is claimed by the raw TCP channel with that serial number; a raw
 * channel has exactly one socket and refuses another.
 *
 * Socket callbacks arrive with the raw socket's lock and take the session lock themselves.
 */
#pragma once

#include "klclibSession.h"

#include <atomic>
#include <cstdint>
#include <vector>

struct AsyncSocket;
struct MXUserRecLock;
struct KlcChannel;
struct KlcSession;
struct KlcOpenChan;

enum KlcRawType : uint32_t { kKlcRawTypeTolm = 0, kKlcRawTypeTcp = 1, kKlcRawTypeKlc = 2, kKlcRawTypeInvalid = 3 };
constexpr uint32_t kKlcRawRecvBufBytes = 65536;

struct KlcRawChannel {
   MXUserRecLock *lock = nullptr;
   bool ownsLock = false;
   std::atomic<AsyncSocket *> listenAsock{nullptr};
   std::atomic<AsyncSocket *> asock{nullptr};
   KlcChannel *channel = nullptr;
   std::vector<uint8_t> recvBuf;
   bool isListener = false;
   uint32_t rawType = kKlcRawTypeInvalid;
   uint8_t serialNo = 0;
   bool hasTimerPending = false;
};

// Raw types by name, case-insensitive: "tolm" 0, "tcp" 1, "klc" 2, others 3.
uint32_t KlcGetRawChannelType(const char *name);

// Client side: starts the raw channel's connection (session lock held); the record or null.
KlcRawChannel *KlcRawChannelAccept(KlcChannel *channel, KlcOpenChan *request,
                                   const void *initialData, uint32_t initialDataLen);
// The listening side's record of a raw TCP channel with that serial number (session lock held).
KlcRawChannel *KlcRawChanTcpListen(KlcChannel *channel, uint8_t serialNo);
// Tolm listening is not supported: null.
KlcRawChannel *KlcRawChanTolmListen(KlcChannel *channel);
// Attaches a connected TCP socket; false when the channel has one already.
bool KlcRawChannelTcpConnectCb(KlcRawChannel *raw, AsyncSocket *asock, MXUserRecLock *lock);
// Poll callback once the secure connection is up (client data: the channel handle).
void KlcRawChannelConnectCommon(void *channelHandle);
// Sends on the raw socket; 0 or 7.
KlcStatus KlcRawChannelSend(KlcChannel *channel, const void *data, uint32_t len,
                            void *msgClientData, uint32_t *msgId);
KlcStatus KlcRawChannelRecv(KlcRawChannel *raw);
// Closes the raw channel's sockets.
void KlcRawChannelClose(KlcChannel *channel);
// Closes the sockets and frees the record (channel destruction).
void KlcDestroyRawChannel(KlcChannel *channel);

// A socket pushed into the session: 0 not a raw channel's, 1 claimed, 2 refused (the raw channel
// has a socket already).
enum : int { kKlcRawNotClaimed = 0, kKlcRawClaimed = 1, kKlcRawRefused = 2 };
int KlcRawChannelClaimAsock(KlcSession *session, const KlcAsockBackendDesc *desc);

/*
 * The Tolm connector of raw Tolm channels (the FEC socket layer): connects to host:port with the
 * flow's HMAC key and algorithm and the port in the low 16 bits of the flow parameter, and calls
 * connectCb(asock, clientData) once up. The socket being connected, or null with *error set.
 * Without one installed, Tolm raw channels fail to connect.
 */
typedef void (*KlcRawTolmConnectCb)(AsyncSocket *asock, void *clientData);
typedef AsyncSocket *(*KlcRawTolmConnectFn)(const char *host, uint16_t port,
                                            const KlcAuxiliaryFlowInfo *flow,
                                            KlcRawTolmConnectCb connectCb, void *clientData,
                                            MXUserRecLock *lock, int *error);
void KlcSetRawTolmConnector(KlcRawTolmConnectFn fn);
