/*
 * The Klc control protocol on channel 0: the INIT / INIT_ACK exchange that settles the version
 * and the features, channel open and close requests and answers, byte acknowledgements, RTT
 * probes and CLOSE_SESSION. A malformed or out-of-state message is a session error with status 6
 * (10 for no common version); messages arriving while the session is not up are ignored.
 *
 * ACK and OPEN_CHAN_ACK are handled in the receive path (KlcCtrlPreProcessMessage) so that a
 * channel is open before its first data is parsed; the others reach the control channel's
 * onRecv through the event queue.
 */
#pragma once

#include "klclib.h"

#include <cstdint>

struct KlcSession;
struct KlcChannel;

// Supported versions below the header's 3.0.
struct KlcVersion {
   uint16_t major;
   uint16_t minor;
};
constexpr KlcVersion kKlcSupportedVersions[] = {{1, 0}, {2, 0}};

// True when the message was consumed (ACK, OPEN_CHAN_ACK or malformed). Session lock held.
bool KlcCtrlPreProcessMessage(KlcSession *session, int32_t asockID, const uint8_t *buf,
                              uint64_t len, bool *dispatchEvents);
// The control channel's callbacks (client data: the session).
void KlcCtrlOnRecv(KlcChannelHandle channel, uint32_t reserved, void *data, uint32_t len,
                   void *clientData);
void KlcCtrlOnSendComplete(KlcChannelHandle channel, uint32_t status, void *buf, uint32_t len,
                           void *clientData, void *msgClientData, uint32_t msgId);

// Handlers of the data after the control header; return whether events need dispatching.
bool KlcCtrlOnInit(uint8_t op, KlcSession *session, const uint8_t *data, uint32_t len);
bool KlcCtrlOnOpenChan(KlcSession *session, const uint8_t *data, uint32_t len);
void KlcCtrlOnOpenChanAck(KlcSession *session, const uint8_t *data, uint32_t len,
                          bool *dispatchEvents);
bool KlcCtrlOnCloseChan(KlcSession *session, const uint8_t *data, uint32_t len);
bool KlcCtrlOnCloseChanAck(KlcSession *session, const uint8_t *data, uint32_t len);
bool KlcCtrlOnCloseSession(KlcSession *session, const uint8_t *data, uint32_t len);
void KlcCtrlOnRecvAck(KlcSession *session, uint16_t value);
bool KlcShouldCountKlcAck(KlcSession *session, int32_t asockID);
// Queues ACKs for unackedRecvBytes; the number of ACK messages queued.
uint32_t KlcQueueKlcAck(KlcSession *session);
void KlcSetNegotiatedVersion(KlcSession *session, uint16_t major, uint16_t minor);
bool KlcCtrlOnSessionEstablished(KlcSession *session);
bool KlcCtrlQueueListenerOnConnectCallbacks(KlcSession *session);
// Queues INIT with the local capabilities (client side start).
void KlcCtrlSendInit(KlcSession *session);
// Answers a cached or bound request: OPEN_CHAN_ACK on the control channel.
void KlcCtrlQueueOpenChanAck(KlcSession *session, uint32_t channelId, uint32_t wireStatus,
                             const void *data, uint32_t dataLen);
// The Klc status an onOpen reports for a wire open status, and back.
uint32_t KlcOpenStatusFromWire(uint32_t wireStatus);
uint32_t KlcWireOpenStatusOf(uint32_t klcStatus);
