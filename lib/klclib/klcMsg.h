/*
 * A queued send (KlcMsg): the caller's buffer (not copied) on its channel's send queue, cut into
 * chunks by the send scheduler and kept alive by the transport's completion contexts. Its last
 * reference queues ChannelOnSendComplete on the channel's listener slot, unless the message asked
 * for no completion or its data channel is closed already. Releases run under the session lock
 * and then the instance lock.
 */
#pragma once

#include "klcList.h"
#include "klcObject.h"
#include "klcPooled.h"

#include <cstdint>

struct KlcChannel;
struct KlcMPTData;

// Pin transports of a message.
enum : uint32_t { kKlcPinDefault = 0, kKlcPinTcp = 1, kKlcPinTolm = 2 };

struct KlcMsg : KlcObject, KlcPooled<KlcMsg> {
   explicit KlcMsg(void *data) : KlcObject(kKlcMagicMsg, data) {}

   KlcLink link;                       // in the channel's send queue
   KlcChannel *channel = nullptr;      // reference, tag 15
   KlcChannel *ctrlChannel = nullptr;  // an inline control message's: reference, tag 15
   void *buf = nullptr;
   uint64_t bufLen = 0;
   uint64_t queuedUs = 0;
   bool inlineCtrlMsg = false;
   bool noCompletion = false;
   bool pinned = false;
   uint32_t msgId = 0;
   uint64_t remaining = 0;
   uint32_t pinTransport = kKlcPinDefault;
   uint32_t status = 1; // until the transport reports
   bool latencySample = false;
   bool sendCounted = false; // counted in the channel's outstanding sends

   // Scheduling.
   uint64_t chunkLen = 0;
   int32_t virtualTime = 0;
   bool inTree = false;
   bool isCtrl = false;
   bool noQueueAccounting = false;
   int32_t sendAsockID = 0;
   bool isRexmitMsg = false;
   uint64_t createdUs = 0;
   bool mptTracked = false;          // sequence-numbered (network continuity)
   KlcMPTData *mptData = nullptr;    // a resend's payload copy (reference)
};

// With a reference on channel (and on the control channel for an inline control message).
KlcMsg *KlcCreateMsg(KlcChannel *channel, void *buf, uint64_t len, bool inlineCtrl,
                     bool noCompletion, bool pinned, uint32_t pinTransport, void *clientData);
void KlcAddRefMsg(KlcMsg *msg, uint32_t tag);
// Drops one reference; the last destroys the message (may queue ChannelOnSendComplete; the
// caller dispatches events).
void KlcReleaseMsg(KlcMsg *msg, uint32_t tag);
// A message of the control channel, or a control message queued on a data channel.
bool KlcIsControlSendMsg(const KlcMsg *msg);
