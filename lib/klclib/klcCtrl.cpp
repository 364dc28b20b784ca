// The control protocol: what each side sends on channel 0 and what it does on receipt.

#include "klcCtrl.h"

#include "klcAsockBackend.h"
#include "klcBandwidth.h"
#include "klcChannel.h"
#include "klcDebug.h"
#include "klcEventAdapters.h"
#include "klcInstance.h"
#include "klcKeepAlive.h"
#include "klcListener.h"
#include "klcLog.h"
#include "klcOpenChan.h"
#include "klcSend.h"
#include "klcSession.h"
#include "klcTransportSwitch.h"
#include "klcWire.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

// These minimums apply to the payload after the op header. INIT has two 16-bit version parts and a
// 32-bit capability word first, and the extended form adds the extension length at offset 12.
// OPEN_CHAN keeps its name length at byte 19 and its data length at offset 20, just before the
// name.
constexpr uint32_t kInitMinBytes = 12;
constexpr uint32_t kInitExtMinBytes = 16;
constexpr uint32_t kOpenChanMinBytes = 24;
constexpr uint32_t kOpenChanAckMinBytes = 12;
constexpr uint32_t kCloseChanBytes = 8;
constexpr uint32_t kCloseSessionBytes = 6;
// An acknowledgement carries its byte count minus one in 16 bits, so 0 to 65535 stand for 1 to
// 65536 bytes.
constexpr uint32_t kMaxAckBytes = 65536;

const char *nameOf(const KlcSession *session)
{
   return session->instance->name.c_str();
}

const char *stateOf(const KlcSession *session)
{
   return KlcDebugSessionStateToString(session->state);
}

// The result tells the caller whether events were queued that it must dispatch; handlers pass it
// up instead of dispatching under their locks.
bool protocolError(KlcSession *session)
{
   return KlcSessionErrorHandler(session, KLC_STATUS_PROTOCOL_ERROR);
}

// Major and minor must match one table entry as a pair; a lower minor is not accepted on the
// strength of a higher one.
bool versionSupported(uint16_t major, uint16_t minor)
{
   for (const KlcVersion &v : kKlcSupportedVersions) {
      if (v.major == major && v.minor == minor) {
         return true;
      }
   }
   return false;
}

// Stores the agreed capability word as the session's negotiated features. It must run after the
// INIT extensions are read, because it corrects the multi-protocol version they may have set.
void setNegotiatedFlags(KlcSession *session, uint32_t word)
{
   KlcLocalFeatures &f = session->negotiated.caps;
   f.pauseResume = (word & kKlcCapPauseResume) != 0;
   f.closeSeq = (word & kKlcCapCloseSeq) != 0;
   f.reconnectToken = (word & kKlcCapReconnectToken) != 0;
   f.pluginReconnectTokenDisable = (word & kKlcCapPluginReconnectTokenDisable) != 0;
   f.heartbeats = (word & kKlcCapHeartbeats) != 0;
   f.receiveWindow = (word & kKlcCapReceiveWindow) != 0;
   f.channelResync = (word & kKlcCapChannelResync) != 0;
   f.concurrentTransports = (word & kKlcCapConcurrentTransports) != 0;
   session->negotiated.mpt = f.channelResync;
   // A peer that agreed to channel resync but sent no version extension gets version 1.
   if (f.channelResync && session->negotiated.mptVersion == 0) {
      session->negotiated.mptVersion = 1;
   }
   // Without channel resync a version taken from an extension has no meaning and is cleared.
   if (!f.channelResync) {
      session->negotiated.mptVersion = 0;
   }
   // These two are not part of the capability word and simply follow the local settings.
   session->negotiated.batching = session->local.batching;
   session->negotiated.rawChannels = session->local.rawChannels;
   session->connectionCaps = word;
}

// Converts the peer's wire policy and installs it. A false result makes readInitExtensions fail,
// which ends the handshake with a protocol error.
bool applySwitchPolicy(KlcSession *session, const uint8_t *data)
{
   KlcSwitchPolicyWire wire{};
   KlcReadSwitchPolicy(data, &wire);
   if (!KlcDataTransportSwitch_SetSwitchingPolicy(session, KlcSwitchPolicyFromWire(wire))) {
      KLC_ERROR("KlcDataTransportSwitch_SetTransportSwitchPolicy() Failed for session: %p, "
                "instance: %s\n",
                static_cast<void *>(session), nameOf(session));
      return false;
   }
   KLC_INFO("KlcDataTransportSwitch_SetTransportSwitchPolicy() Succeeded for session: %p, "
            "instance: %s\n",
            static_cast<void *>(session), nameOf(session));
   return true;
}

// Walks the INIT extensions; false on a malformed one (the caller reports error 6).
bool readInitExtensions(KlcSession *session, uint8_t op, const uint8_t *data, uint32_t len,
                        uint32_t *probe)
{
   // The plain INIT minimum checked by the caller is 12 bytes; the extension length field needs
   // 16.
   if (len < kInitExtMinBytes) {
      KLC_ERROR("Received malformed KLC_CTRL_OP_INIT(_ACK) message, message too small, instance: "
                "%s\n",
                nameOf(session));
      return false;
   }
   uint32_t extLen = KlcGet32(data + 12);
   // Subtracting from len avoids the overflow that adding to a huge extLen could cause. The check
   // above ensures the subtraction cannot wrap: a 40-byte payload leaves room for 24 extension
   // bytes.
   if (extLen > len - kInitExtMinBytes) {
      KLC_ERROR("Received malformed KLC_CTRL_OP_INIT(_ACK) message, extensions length too big, "
                "instance: %s\n",
                nameOf(session));
      return false;
   }
   const uint8_t *cursor = data + kInitExtMinBytes;
   uint32_t remaining = extLen;
   while (remaining > 0) {
      KlcInitExt ext{};
      // The cursor and the remaining count are passed by address and are not advanced anywhere
      // else in the loop, so this call is what moves it to the next extension.
      if (!KlcCrackCtrlOpInitExtension(nameOf(session), &cursor, &remaining, &ext)) {
         return false;
      }
      // With the data flag set, value is the byte length of ext.data; without it, value is the
      // parameter itself. Each case below has to tell the two apart before using either.
      bool withData = (ext.flags & kKlcInitExtFlagData) != 0;
      switch (ext.type) {
      case KLC_INIT_EXT_VERSION:
         if (!withData || ext.value < 8) {
            KLC_ERROR("Received malformed KLC_CTRL_OP_INIT(_ACK) message, version extension too "
                      "small, instance: %s\n",
                      nameOf(session));
            return false;
         }
         KLC_DEBUG("Found KLC_CTRL_OP_INIT(_ACK) version extension, instance: %s, version: "
                   "%u.%u\n",
                   nameOf(session), KlcGet16(ext.data), KlcGet16(ext.data + 2));
         // This can only raise the version chosen from the message's fixed fields, so the order of
         // several version extensions cannot lower the result.
         KlcSetNegotiatedVersion(session, KlcGet16(ext.data), KlcGet16(ext.data + 2));
         break;
      // The probe setting is an inline parameter; an extension that carries data instead counts as
      // 0.
      case KLC_INIT_EXT_PROBE:
         *probe = withData ? 0 : ext.value;
         KLC_DEBUG("Found KLC_CTRL_OP_INIT(_ACK) probe extension, flags: 0x%x\n", ext.flags);
         break;
      case KLC_INIT_EXT_SWITCH_POLICY:
         if (!withData || ext.value < kKlcSwitchPolicyWireBytes) {
            KLC_ERROR("Received malformed KLC_CTRL_OP_INIT(_ACK) message, SwitchPolicy extension "
                      "too small, instance: %s\n",
                      nameOf(session));
            return false;
         }
         KLC_INFO("Found KLC_CTRL_OP_INIT(_ACK) SwitchPolicy extension, instance: %s\n",
                  nameOf(session));
         // The side that answers an INIT supplies the policy, so one arriving in an INIT is
         // skipped without failing the handshake. In an INIT_ACK it is applied, and a failure
         // there is fatal.
         if (op == KLC_CTRL_OP_INIT) {
            KLC_ERROR("SwitchPolicy Ext Header unexpectedly received for session: %p. Ignoring "
                      "the SwitchPolicy Ext Header.\n",
                      static_cast<void *>(session));
         } else if (!applySwitchPolicy(session, ext.data)) {
            return false;
         }
         break;
      case KLC_INIT_EXT_MPT_VERSION:
         // Both sides settle on the lower version: local 3 and a received 2 give 2. Only the low
         // byte of the value counts.
         session->negotiated.mptVersion =
             std::min<uint8_t>(session->local.mptVersion, static_cast<uint8_t>(ext.value & 0xFF));
         KLC_DEBUG("Found KLC_CTRL_OP_INIT(_ACK) mptVersion extension, mptVersion: %d\n",
                   static_cast<int>(ext.value & 0xFF));
         KLC_INFO("Negotiated MPT Version is %d for session: 0x%p\n",
                  session->negotiated.mptVersion, static_cast<void *>(session));
         break;
      // Unknown types are skipped, so a peer with additional extensions can still connect.
      default:
         KLC_DEBUG("Ignoring unknown KLC_CTRL_OP_INIT(_ACK) extension, instance: %s, type: %d, "
                   "flags: 0x%x, param: %d\n",
                   nameOf(session), ext.type, ext.flags, static_cast<int>(ext.value));
         break;
      }
   }
   return true;
}

// An id is taken if it is 0, which belongs to the control channel, if a channel has it, or if a
// cached open request holds it. Such a request has no channel yet, so the channel lookup alone
// would miss it.
bool channelIdInUse(KlcSession *session, uint32_t id)
{
   if (id == 0 || KlcGetChannelById(session, id) != nullptr) {
      return true;
   }
   bool cached = false;
   KlcListForEach<KlcOpenChan>(&session->openChans,
                               [&](KlcOpenChan *r) { cached |= r->channelId == id; });
   return cached;
}

// The listener that takes a peer's request: active, name and session id matching.
KlcListener *findPeerOpenListener(KlcSession *session, const std::string &name)
{
   // The callback visits the whole list, so the null test inside it is what makes the first match
   // win. The caller holds the instance lock while the list is walked.
   KlcListener *found = nullptr;
   KlcListForEach<KlcListener>(&session->instance->listeners, [&](KlcListener *l) {
      if (found == nullptr && l->state == kKlcListenerActive &&
          KlcMatchListenerName(l->name.c_str(), name.c_str()) &&
          KlcMatchListenerSessionId(session, l)) {
         found = l;
      }
   });
   return found;
}

} // namespace

// Maps a peer's open status to the interface's status. A value outside the known ones becomes
// closed and not an error.
uint32_t KlcOpenStatusFromWire(uint32_t wireStatus)
{
   switch (wireStatus) {
   case kKlcWireOpenSuccess:
      return KLC_STATUS_SUCCESS;
   case kKlcWireOpenRejected:
      return KLC_STATUS_REJECTED;
   case kKlcWireOpenTimedOut:
      return KLC_STATUS_TIMED_OUT;
   default:
      return KLC_STATUS_CLOSED;
   }
}

// The reverse mapping is lossy: every failure other than a rejection or a timeout is sent as
// closed.
uint32_t KlcWireOpenStatusOf(uint32_t klcStatus)
{
   switch (klcStatus) {
   case KLC_STATUS_SUCCESS:
      return kKlcWireOpenSuccess;
   case KLC_STATUS_REJECTED:
      return kKlcWireOpenRejected;
   case KLC_STATUS_TIMED_OUT:
      return kKlcWireOpenTimedOut;
   default:
      return kKlcWireOpenClosed;
   }
}

// Offers one version as a candidate and keeps it only if it improves on the current choice.
// KlcCtrlOnInit starts from 0.0, offers the peer's main version, and then the extensions may offer
// more. If none is accepted, 0.0 remains and the handshake fails.
void KlcSetNegotiatedVersion(KlcSession *session, uint16_t major, uint16_t minor)
{
   uint16_t curMajor = session->negotiatedVerMajor;
   uint16_t curMinor = session->negotiatedVerMinor;
   bool take = false;
   if (major == curMajor) {
      // Within the same major only a higher supported minor is taken. Major 3 never moves, since
      // 3.0 is the only version of it accepted below.
      take = !(curMinor >= minor || curMajor == 3) && versionSupported(major, minor);
   } else if (major > curMajor) {
      // Majors above 3 are ignored, and major 3 is accepted only as 3.0 without consulting the
      // table. From 0.0, an offer of 3.1 therefore leaves the choice at 0.0.
      if (major == 3) {
         take = minor == 0;
      } else if (major == 1 || major == 2) {
         take = versionSupported(major, minor);
      }
   }
   if (take) {
      session->negotiatedVerMajor = major;
      session->negotiatedVerMinor = minor;
   }
}

// Decides whether an acknowledgement that arrived over a given transport feeds the bandwidth
// estimate. Id 0 follows the configuration; for other ids the answer depends on concurrent
// transports or on the backend.
bool KlcShouldCountKlcAck(KlcSession *session, int32_t asockID)
{
   if (asockID == 0) {
      return !session->config.disableBandwidthDetection;
   }
   if (session->negotiated.caps.concurrentTransports) {
      return true;
   }
   // An id without a backend is not counted, since nothing tells who measures that transport.
   KlcAsockBackend *be = KlcGetAsockBackendFromAsockID(session, asockID);
   if (be == nullptr) {
      return false;
   }
   // A backend that measures itself is left out. The flag is read before the reference is dropped,
   // because the backend may not outlive it.
   bool counted = !be->measuresItself;
   KlcAsockBackendDecRef(be);
   return counted;
}

// Applies one received acknowledgement to the in-flight count. With 1000 bytes sent, 400
// acknowledged and a wire value of 799, the claim is 800 bytes but only 600 are credited, leaving
// nothing in flight.
void KlcCtrlOnRecvAck(KlcSession *session, uint16_t value)
{
   uint64_t n = static_cast<uint64_t>(value) + 1;
   // Only bytes that are outstanding can be acknowledged: in-flight never goes below zero.
   uint64_t unacked = session->protocolBytesSent - std::min(session->protocolBytesSent,
                                                            session->bweAckedBytes);
   n = std::min(n, unacked);
   if (session->bwd != nullptr) {
      KlcBandwidthDetection_OnBytesAcked(session->bwd, n);
   }
   session->bweAckedBytes += n;
   double inFlight = static_cast<double>(session->protocolBytesSent - session->bweAckedBytes);
   // A moving average that takes a tenth of the new value: a previous 1000 with nothing in flight
   // now becomes 900.
   session->smoothedInFlight = 0.9 * session->smoothedInFlight + 0.1 * inFlight;
}

// Turns the received bytes not yet acknowledged into as many ACK ops as needed and returns their
// number. For 150000 bytes it queues three, covering 65536, 65536 and 18928. It only queues;
// sending is left to the caller.
uint32_t KlcQueueKlcAck(KlcSession *session)
{
   // A large backlog is merely traced, since the loop below splits it.
   if (session->unackedRecvBytes > static_cast<int64_t>(kMaxAckBytes)) {
      KLC_TRACE("%s: Too many unackedRecvBytes %ld\n", __func__,
                static_cast<long>(session->unackedRecvBytes));
   }
   // With concurrent transports the acknowledgements use the pinned queue kind. The receiving side
   // decides by arrival transport whether to count them, as KlcShouldCountKlcAck shows.
   uint32_t kind = session->negotiated.caps.concurrentTransports ? kKlcQueuePinned : kKlcQueuePlain;
   uint32_t count = 0;
   while (session->unackedRecvBytes > 0) {
      auto n = static_cast<uint32_t>(
          std::min<int64_t>(session->unackedRecvBytes, static_cast<int64_t>(kMaxAckBytes)));
      size_t size = 0;
      // The value n is between 1 and 65536 here, so n - 1 fits the 16-bit field.
      uint8_t *op = KlcBuildCtrlOpAckRecv(static_cast<uint16_t>(n - 1), &size);
      KlcQueueCtrlMessage(session, op, size, kind);
      session->klcAckSentNr++;
      session->unackedRecvBytes -= n;
      count++;
   }
   // The counter is signed; this also brings a negative value, which skips the loop, back to zero.
   session->unackedRecvBytes = 0;
   return count;
}

// Queues the opening INIT with the local capabilities. KlcCtrlOnInit rebuilds the same offer when
// the INIT_ACK arrives, so the local capabilities must not change in between, or a valid answer
// could look unsolicited.
void KlcCtrlSendInit(KlcSession *session)
{
   KlcInitBuildArgs args{};
   args.op = KLC_CTRL_OP_INIT;
   args.caps = KlcBuildInitCapabilities(session->local.caps);
   args.channelResync = session->local.caps.channelResync;
   args.mptVersion = session->local.mptVersion;
   size_t size = 0;
   uint8_t *op = KlcBuildInitOp(args, &size);
   KlcQueueCtrlMessage(session, op, size, kKlcQueuePlain);
}

// Only queues the answer; the caller must run the send queues after releasing its locks, as
// KlcCtrlOnOpenChan does.
void KlcCtrlQueueOpenChanAck(KlcSession *session, uint32_t channelId, uint32_t wireStatus,
                             const void *data, uint32_t dataLen)
{
   size_t size = 0;
   uint8_t *op = KlcBuildOpenChanAckOp(channelId, wireStatus, data, dataLen, &size);
   KlcQueueCtrlMessage(session, op, size, kKlcQueuePlain);
}

// Takes the first look at a control message and returns true when it is fully dealt with, which
// includes a malformed one. False leaves it for KlcCtrlOnRecv. Events to dispatch are reported
// through dispatchEvents.
bool KlcCtrlPreProcessMessage(KlcSession *session, int32_t asockID, const uint8_t *buf,
                              uint64_t len, bool *dispatchEvents)
{
   KlcCtrlOp op{};
   if (!KlcCrackCtrlOpHeader(nameOf(session), buf, len, &op)) {
      *dispatchEvents |= protocolError(session);
      return true;
   }
   // ACK and OPEN_CHAN_ACK must be consumed here: the switch in KlcCtrlOnRecv has no case for them
   // and would treat them as unknown operations, which is a protocol error.
   if (op.op == KLC_CTRL_OP_ACK) {
      if (KlcShouldCountKlcAck(session, asockID)) {
         KlcCtrlOnRecvAck(session, op.value);
      }
      // An ACK that is not to be counted is still consumed.
      return true;
   }
   if (op.op == KLC_CTRL_OP_OPEN_CHAN_ACK) {
      KlcCtrlOnOpenChanAck(session, op.data, op.dataLen, dispatchEvents);
      return true;
   }
   return false;
}

// Receives the control messages that KlcCtrlPreProcessMessage passed on; clientData is the
// session. Handlers report whether events are waiting, and the sends and callbacks run only after
// the buffer has been completed and the handlers' locks are gone.
void KlcCtrlOnRecv(KlcChannelHandle handle, uint32_t, void *data, uint32_t len, void *clientData)
{
   auto *session = static_cast<KlcSession *>(clientData);
   auto *channel =
       KlcResolve<KlcChannel>(handle, kKlcMagicChannel, kKlcTagGetHandleFromToken, __func__);
   // Without a channel the normal receive completion cannot be used, so the buffer is freed
   // directly to avoid leaking it.
   if (channel == nullptr) {
      KlcFreeRecvBufByMode(KlcRecvBufFromData(data), kKlcRecvModeLibrary);
      return;
   }
   auto *bytes = static_cast<const uint8_t *>(data);
   bool dispatch = false;
   bool kick = false;
   KlcCtrlOp op{};
   if (!KlcCrackCtrlOpHeader(nameOf(session), bytes, len, &op)) {
      dispatch = protocolError(session);
   } else {
      switch (op.op) {
      case KLC_CTRL_OP_INIT:
      case KLC_CTRL_OP_INIT_ACK:
         dispatch = KlcCtrlOnInit(op.op, session, op.data, op.dataLen);
         break;
      case KLC_CTRL_OP_OPEN_CHAN:
         dispatch = KlcCtrlOnOpenChan(session, op.data, op.dataLen);
         break;
      case KLC_CTRL_OP_CLOSE_CHAN:
         dispatch = KlcCtrlOnCloseChan(session, op.data, op.dataLen);
         break;
      case KLC_CTRL_OP_CLOSE_CHAN_ACK:
         dispatch = KlcCtrlOnCloseChanAck(session, op.data, op.dataLen);
         break;
      case KLC_CTRL_OP_RTT: {
         KlcSessionLock guard(session);
         KlcBandwidthDetection_OnRttRecv(session);
         // An RTT request needs a prompt answer, so the send queues are run once the lock of this
         // block is released.
         kick = true;
         break;
      }
      case KLC_CTRL_OP_RTT_ACK: {
         KlcSessionLock guard(session);
         // The peer's own delay is stored before the RTT handler runs, so the handler finds the
         // value that belongs to this answer.
         session->peerRttAnswerDelayUs = op.value;
         KlcBandwidthDetection_OnRttAcked(session);
         break;
      }
      case KLC_CTRL_OP_CLOSE_SESSION:
         dispatch = KlcCtrlOnCloseSession(session, op.data, op.dataLen);
         break;
      default:
         // An unknown code breaks the session, unlike an unknown INIT extension, which is skipped.
         KLC_ERROR("Unknown control operation, instance: %s, code: %d\n", nameOf(session), op.op);
         dispatch = protocolError(session);
         break;
      }
   }
   // Must follow the switch, since the handlers read their payload from this message.
   KLCLIB_RecvComplete(handle, data);
   if (kick) {
      KlcDispatchSendQueues(session, kKlcTriggerOnCtrl);
   }
   if (dispatch) {
      KlcDispatchEvents(session->instance);
   }
   // The reference is kept until the dispatching above is over, because those calls can run code
   // that closes the channel.
   KlcReleaseChannel(channel, kKlcTagGetHandleFromToken, __func__);
}

// Ends the life of a sent control message. The op is parsed again only to recognise a finished
// CLOSE_SESSION for the log; a failed send is logged with the session and channel states.
void KlcCtrlOnSendComplete(KlcChannelHandle, uint32_t status, void *buf, uint32_t len,
                           void *clientData, void *, uint32_t)
{
   auto *session = static_cast<KlcSession *>(clientData);
   if (status == KLC_STATUS_SUCCESS) {
      KlcCtrlOp op{};
      if (!KlcCrackCtrlOpHeader(nameOf(session), static_cast<const uint8_t *>(buf), len, &op)) {
         if (protocolError(session)) {
            KlcDispatchEvents(session->instance);
         }
      } else if (op.op == KLC_CTRL_OP_CLOSE_SESSION) {
         KLC_INFO("[KLC Close Seq] Local close send complete. session: %p, sessionId: %d\n",
                  static_cast<void *>(session), session->sessionId);
      }
   } else {
      // The control channel may already be gone, in which case it is reported as closed.
      uint32_t channelState = session->ctrlChannel != nullptr ? session->ctrlChannel->state
                                                              : kKlcChannelClosed;
      KLC_WARN("Control channel send failed, instance: %s, sessionId: %d, session state: %s, "
               "channel state: %s, status: 0x%x\n",
               nameOf(session), session->sessionId, stateOf(session),
               KlcDebugChannelStateToString(channelState), status);
   }
   // The buffer is owned here on both outcomes, so it is freed whether or not the send succeeded.
   free(buf);
}

// Handles both halves of the handshake. The side receiving INIT chooses the capabilities and
// answers; the side receiving INIT_ACK checks and adopts the peer's choice. Both then reach the
// established state under the session lock and start the session's services after it. Returns
// whether events need dispatching.
bool KlcCtrlOnInit(uint8_t op, KlcSession *session, const uint8_t *data, uint32_t len)
{
   const char *suffix = op == KLC_CTRL_OP_INIT ? "" : "_ACK";
   {
      KlcSessionLock guard(session);
      // A late message for a session that is going down is dropped quietly; it is not the peer's
      // mistake.
      if (!KlcSessionIsUp(session)) {
         KLC_DEBUG("Received KLC_CTRL_OP_INIT(_ACK) when session is closing or in an error state, "
                   "instance: %s, state: %s\n",
                   nameOf(session), stateOf(session));
         return false;
      }
      if (len < kInitMinBytes) {
         KLC_ERROR("Received malformed KLC_CTRL_OP_INIT(_ACK) message, message too small, "
                   "instance: %s\n",
                   nameOf(session));
         return protocolError(session);
      }
      // The handshake is accepted once: after it the state is established, and another INIT or
      // INIT_ACK is a protocol error.
      if (session->state != kKlcSessionStarted) {
         KLC_ERROR("Received invalid KLC_CTRL_OP_INIT(_ACK) message, invalid session state, "
                   "instance: %s, state: %s\n",
                   nameOf(session), stateOf(session));
         return protocolError(session);
      }
      session->peerVerMajor = KlcGet16(data);
      session->peerVerMinor = KlcGet16(data + 2);
      // Clearing to 0.0 makes the first acceptable candidate an improvement and lets 0.0 mean "no
      // common version" further down.
      session->negotiatedVerMajor = 0;
      session->negotiatedVerMinor = 0;
      KlcSetNegotiatedVersion(session, session->peerVerMajor, session->peerVerMinor);
      session->peerCaps = KlcGet32(data + 4);
      uint32_t probe = 0;
      // Only peers above major 1 have the extension block, so a 12-byte payload is complete for
      // major 1 but too short for later ones.
      if (session->peerVerMajor > 1 && !readInitExtensions(session, op, data, len, &probe)) {
         return protocolError(session);
      }
      // Tested after the extensions, because they may offer an acceptable version when the main
      // one was not.
      if (session->negotiatedVerMajor == 0 && session->negotiatedVerMinor == 0) {
         KLC_ERROR("Failed to negotiate compatible protocol version, instance: %s\n",
                   nameOf(session));
         return KlcSessionErrorHandler(session, KLC_STATUS_NO_COMMON_VERSION);
      }
      uint32_t word;
      if (op == KLC_CTRL_OP_INIT) {
         // The answer is computed from both sides' capabilities, then sent in the INIT_ACK and
         // applied locally, so both ends work with the same word.
         word = KlcBuildInitCapabilitiesResponse(session->local.caps, session->peerCaps);
      } else {
         uint32_t offered = KlcBuildInitCapabilities(session->local.caps);
         // The peer may only choose from what was offered. With 0x5 offered, a choice of 0x7
         // contains the extra bit 0x2 and is refused.
         if ((session->peerCaps & ~offered) != 0) {
            KLC_INFO("Peer selected unsolicited caps 0x%08x (local offered 0x%08x, remote chose "
                     "0x%08x)",
                     session->peerCaps & ~offered, offered, session->peerCaps);
            return protocolError(session);
         }
         word = session->peerCaps;
      }
      {
         // The state changes under both locks. The instance lock is taken inside the session lock,
         // the order used throughout these handlers; reversing it elsewhere could deadlock.
         KlcInstanceLock instanceGuard(session->instance);
         KlcSetSessionState(session, kKlcSessionEstablished);
         session->everEstablished = true;
      }
      // Only bit 0 of the probe value matters, and without a probe extension it stays 0.
      session->probeNegotiated = (probe & 1u) != 0;
      if (session->bwd != nullptr) {
         KlcBandwidthDetection_SetProperty(session->bwd, kKlcBwdPropPeerProbe,
                                           session->probeNegotiated ? 1 : 0);
      }
      KLC_INFO("Received KLC_CTRL_OP_INIT%s instance: %s, message, negotiated protocol version: "
               "%u.%u, peer protocol version: %u.%u, negotiated probe: %ssupported\n",
               suffix, nameOf(session), session->negotiatedVerMajor, session->negotiatedVerMinor,
               session->peerVerMajor, session->peerVerMinor,
               session->probeNegotiated ? "" : "not ");
      setNegotiatedFlags(session, word);
      if (op == KLC_CTRL_OP_INIT) {
         KlcInitBuildArgs args{};
         args.op = KLC_CTRL_OP_INIT_ACK;
         args.caps = word;
         args.channelResync = session->local.caps.channelResync;
         args.mptVersion = session->local.mptVersion;
         KlcTransportSwitchPolicy policy{};
         KlcSwitchPolicyWire wire{};
         // The policy is sent only when concurrent transports were agreed and a policy can be
         // read. The wire copy sits outside this block because args points to it until the op is
         // built.
         if ((word & kKlcCapConcurrentTransports) != 0 &&
             KlcDataTransportSwitch_GetSwitchingPolicy(session, &policy)) {
            wire = KlcSwitchPolicyToWire(policy);
            args.policy = &wire;
         }
         size_t size = 0;
         uint8_t *ack = KlcBuildInitOp(args, &size);
         KlcQueueCtrlMessage(session, ack, size, kKlcQueuePlain);
      }
   }
   // Called after the lock scope. The INIT_ACK is already queued by now, ahead of control messages
   // that the callbacks may add.
   bool dispatch = KlcCtrlOnSessionEstablished(session);
   KlcDispatchSendQueues(session, kKlcTriggerOnCtrl);
   return dispatch;
}

// Queues a connect event for each active listener that matches the session and has a connect
// callback. Returns whether at least one was queued, so the caller knows to dispatch.
bool KlcCtrlQueueListenerOnConnectCallbacks(KlcSession *session)
{
   KlcSessionLock sessionGuard(session);
   KlcInstance *instance = session->instance;
   KlcInstanceLock guard(instance);
   bool queued = false;
   KlcListForEach<KlcListener>(&instance->listeners, [&](KlcListener *l) {
      if (l->state != kKlcListenerActive || !KlcMatchListenerSessionId(session, l) ||
          l->events.onConnect == nullptr) {
         return;
      }
      // The flag keeps a listener from getting a second connect event while it is set.
      if (!l->connectQueued) {
         KLC_DEBUG("Queuing listener connect event, instance: %s, listener: %s, sessionId: %d\n",
                   instance->name.c_str(), l->name.c_str(), session->sessionId);
         KlcQueueEvent(instance, l->pluginId, kKlcEvListenerOnConnect, l, session, nullptr, 0, 0,
                       KlcListenerOnConnectEvCb);
         l->connectQueued = true;
         queued = true;
      } else {
         KLC_TRACE("Listener Connect event already Queued, instance: %s, listener: %s, "
                   "sessionId: %d\n",
                   instance->name.c_str(), l->name.c_str(), session->sessionId);
      }
   });
   return queued;
}

// Starts what depends on a finished handshake: listener events, bandwidth detection and, for
// multi-protocol sessions, heartbeats, transport switching and keep-alive. The listeners' events
// are only queued, while the session's own callback is called directly.
bool KlcCtrlOnSessionEstablished(KlcSession *session)
{
   bool dispatch = KlcCtrlQueueListenerOnConnectCallbacks(session);
   {
      KlcSessionLock guard(session);
      // A failed start goes through the protocol error path, whose result is merged so that
      // earlier queued listener events are still dispatched.
      if (session->bwd != nullptr && !KlcBandwidthDetection_Start(session->bwd)) {
         dispatch |= protocolError(session);
      }
   }
   if (KlcSessionIsMultiProtocol(session)) {
      bool heartbeats;
      bool koruv;
      {
         // The two flags are copied under the lock so that the start calls below can run without
         // it.
         KlcSessionLock guard(session);
         heartbeats = session->negotiated.caps.heartbeats;
         koruv = session->negotiated.caps.concurrentTransports;
         KLC_INFO("[KLC MPTv3/PauseResume/Heartbeats] Cap exchange occurred, "
                  "negotiatedMptVersion: %d, negotiatedEnableKLCPauseResume: %d, "
                  "negotiatedDoKLCHeartbeats: %d, KlcSession: 0x%p, sessionId: %d, concurrent "
                  "transports is%s negotiated.\n",
                  session->negotiated.mptVersion, session->negotiated.caps.pauseResume ? 1 : 0,
                  heartbeats ? 1 : 0, static_cast<void *>(session), session->sessionId,
                  koruv ? "" : " not");
         // Having no backend yet is not an error: the session stays established and waits for one.
         if (session->numAsockBackends == 0) {
            KLC_INFO("Currently no asockBackends on session: %d (%p), transition to established "
                     "and wait for asockBackends to connect.\n",
                     session->sessionId, static_cast<void *>(session));
         }
      }
      if (heartbeats) {
         KlcMultiAsockBackendStartKeepaliveTimeout(session);
      }
      if (koruv) {
         KlcDataTransportSwitch_Start(session);
      }
      KlcStartCtrlKeepAliveIfNeeded(session);
   }
   // No lock is held by this function here, so the callback may call back into the library for
   // this session.
   if (session->events.onEstablished != nullptr) {
      KLC_INFO("Dispatching session established event, instance: %s, sessionId: %d\n",
               nameOf(session), session->sessionId);
      session->events.onEstablished(KlcHandleOf(session), session->clientData);
   }
   return dispatch;
}

// Handles a peer's request to open a channel. It is passed to a matching listener, or cached until
// it is answered or times out, or rejected when too many are waiting. Returns true when a listener
// event was queued.
bool KlcCtrlOnOpenChan(KlcSession *session, const uint8_t *data, uint32_t len)
{
   KlcInstance *instance = session->instance;
   KlcOpenChan *timed = nullptr;
   bool dispatch = false;
   {
      KlcSessionLock guard(session);
      if (!KlcSessionIsUp(session)) {
         KLC_DEBUG("Received KLC_CTRL_OP_OPEN_CHAN when session is closing or in an error state, "
                   "instance: %s, state: %s\n",
                   nameOf(session), stateOf(session));
         return false;
      }
      // The length fields are read only if the fixed part is present; for a shorter message the
      // zeros stand in until the check below refuses it.
      uint32_t nameLen = len >= kOpenChanMinBytes ? data[19] : 0;
      uint64_t initialLen = len >= kOpenChanMinBytes ? KlcGet32(data + 20) : 0;
      // 24 + N + L in 64 bits: a huge L must not wrap past the message length.
      if (len < kOpenChanMinBytes ||
          static_cast<uint64_t>(kOpenChanMinBytes) + nameLen + initialLen > len) {
         KLC_ERROR("Received malformed KLC_CTRL_OP_OPEN_CHAN message, message too small, "
                   "instance: %s\n",
                   nameOf(session));
         return protocolError(session);
      }
      if (session->state != kKlcSessionEstablished) {
         KLC_ERROR("Received invalid KLC_CTRL_OP_OPEN_CHAN message, invalid session state, "
                   "instance: %s, state: %s\n",
                   nameOf(session), stateOf(session));
         return protocolError(session);
      }
      uint32_t channelId = KlcGet32(data);
      // Id 0 and ids already held by a channel or a cached request are refused, so later messages
      // can name one channel unambiguously.
      if (channelIdInUse(session, channelId)) {
         KLC_ERROR("Received invalid KLC_CTRL_OP_OPEN_CHAN message, channel id %u in use, "
                   "instance: %s\n",
                   channelId, nameOf(session));
         return protocolError(session);
      }
      const auto *name = reinterpret_cast<const char *>(data + kOpenChanMinBytes);
      // Removes a marker of fixed length from the end of the name when it starts with '{' and ends
      // with '}'. The strict comparison guarantees that at least one character of the name is
      // left.
      if (nameLen > kKlcNameMarkerBytes && name[nameLen - 1] == '}' &&
          name[nameLen - 1 - kKlcNameMarkerBytes + 1] == '{') {
         nameLen -= kKlcNameMarkerBytes;
      }
      // The initial data follows the full name as sent, so its offset uses data[19] and not
      // nameLen, which may just have been shortened. Using nameLen would start the data inside the
      // marker.
      KlcOpenChanData d{name, nameLen,
                        initialLen != 0 ? data + kOpenChanMinBytes + data[19] : nullptr,
                        static_cast<uint32_t>(initialLen)};
      // The new request starts with a creation reference. Each path below either releases it or
      // leaves it to the cache list.
      KlcOpenChan *req = KlcCreateOpenChan(session, nullptr, channelId, KlcGet32(data + 4),
                                           static_cast<uint16_t>(KlcGet32(data + 12)),
                                           KlcGet32(data + 8), d);
      KLC_DEBUG("Received KLC_CTRL_OP_OPEN_CHAN, instance: %s, channel: %s, channelId: %u, "
                "sessionId: %d\n",
                nameOf(session), req->name.c_str(), channelId, session->sessionId);
      // The listener list belongs to the instance, so its lock covers both the search and the
      // reference taken on the result.
      KlcInstanceLock instanceGuard(instance);
      KlcListener *listener = findPeerOpenListener(session, req->name);
      if (listener != nullptr && listener->events.onPeerOpen != nullptr) {
         KLC_DEBUG("Queuing listener on peer open event, instance: %s, listener: %s, channel: "
                   "%s, sessionId: %d\n",
                   instance->name.c_str(), listener->name.c_str(), req->name.c_str(),
                   session->sessionId);
         req->listener = listener;
         // The request keeps the listener alive through this reference for as long as it points to
         // it.
         KlcAddRefListener(listener, kKlcTagChildOpenChan, __func__);
         // The event gets its own reference before the creation one is released; otherwise the
         // request could be gone when the callback runs.
         KlcAddRefOpenChan(req, kKlcTagEventData);
         KlcQueueEvent(instance, listener->pluginId, kKlcEvListenerOnPeerOpen, listener, session,
                       nullptr, 0, reinterpret_cast<uintptr_t>(req), KlcListenerOnPeerOpenEvCb);
         KlcReleaseOpenChan(req, kKlcTagCreation);
         return true;
      }
      if (listener != nullptr) {
         KLC_WARN("Listener found for KLC_CTRL_OP_OPEN_CHAN request, BUT listener is missing "
                  "onPeerOpen event callback, instance: %s, listener: %s, channel: %s, "
                  "sessionId: %d\n",
                  instance->name.c_str(), listener->name.c_str(), req->name.c_str(),
                  session->sessionId);
         KlcReleaseOpenChan(req, kKlcTagCreation);
         return false;
      }
      // Limits how many unanswered requests a peer can pile up. The one over the limit is answered
      // with a rejection, which is sent by the dispatch at the end.
      if (session->openChanCount >= kKlcMaxCachedOpenChans) {
         KLC_WARN("Too many unanswered channel requests, rejecting channel %s, instance: %s, "
                  "sessionId: %d\n",
                  req->name.c_str(), instance->name.c_str(), session->sessionId);
         KlcCtrlQueueOpenChanAck(session, channelId, kKlcWireOpenRejected, nullptr, 0);
         KlcReleaseOpenChan(req, kKlcTagCreation);
         dispatch = false;
      } else {
         // The list takes over the creation reference, and from here channelIdInUse also finds the
         // id. The count must change together with the list, since the limit above relies on it.
         KlcListInsertTail(&session->openChans, &req->link);
         session->openChanCount++;
         KLC_DEBUG("Caching channel open, instance: %s, channel: %s, sessionId: %d\n",
                   instance->name.c_str(), req->name.c_str(), session->sessionId);
         // One reference belongs to the pending timer and one to this function, which goes on
         // using the request after the locks are released and the list may have dropped it.
         if (req->timeout != 0 && instance->instanceBe.pollCallback != nullptr) {
            KlcAddRefOpenChan(req, kKlcTagOpenChanTimeout);
            KlcAddRefOpenChan(req, kKlcTagFuncOpenChanTimeoutCb);
            timed = req;
         }
      }
   }
   // The timer is scheduled outside both locks, as pollCallback is supplied from outside and might
   // take locks itself.
   if (timed != nullptr) {
      // The timeout is in milliseconds and is multiplied by 1000 in 64 bits: 5000000 ms gives
      // 5000000000, which would not fit in 32. A callback that has disappeared counts as a
      // failure.
      uint32_t status = instance->instanceBe.pollCallback != nullptr
                            ? instance->instanceBe.pollCallback(KlcOpenChanTimeoutCb, timed, 0,
                                                                uint64_t{timed->timeout} * 1000)
                            : 1u;
      if (status != 0) {
         KLC_ERROR("Failed to schedule open channel timeout callback, instance: %s, channel: %s, "
                   "sessionId: %d, status: 0x%x\n",
                   instance->name.c_str(), timed->name.c_str(), session->sessionId, status);
         // The timer will not run, so its reference has to be dropped here. The request itself
         // stays cached, without a timeout.
         KlcReleaseOpenChan(timed, kKlcTagOpenChanTimeout);
      } else {
         KLC_DEBUG("Scheduled open channel timeout callback, instance: %s, channel: %s, "
                   "sessionId: %d, timeout (ms): %u\n",
                   instance->name.c_str(), timed->name.c_str(), session->sessionId,
                   static_cast<unsigned>(timed->timeout));
      }
      // This function's own reference is dropped on both outcomes, after the last use of timed.
      KlcReleaseOpenChan(timed, kKlcTagFuncOpenChanTimeoutCb);
   }
   KlcDispatchSendQueues(session, kKlcTriggerOnCtrl);
   return dispatch;
}

// Completes a locally started open with the peer's answer. The channel becomes open or failed, and
// its open callback is queued in both cases, so the owner learns of a refusal too.
void KlcCtrlOnOpenChanAck(KlcSession *session, const uint8_t *data, uint32_t len,
                          bool *dispatchEvents)
{
   KlcSessionLock guard(session);
   if (!KlcSessionIsUp(session)) {
      KLC_DEBUG("Received KLC_CTRL_OP_OPEN_CHAN_ACK when session is closing or in an error state, "
                "instance: %s, state: %s\n",
                nameOf(session), stateOf(session));
      return;
   }
   // The data length is read only when the fixed 12 bytes are there. A length of 100 then needs a
   // message of at least 112 bytes.
   uint64_t dataLen = len >= kOpenChanAckMinBytes ? KlcGet32(data + 8) : 0;
   // 12 + L in 64 bits.
   if (len < kOpenChanAckMinBytes || kOpenChanAckMinBytes + dataLen > len) {
      KLC_ERROR("Received malformed KLC_CTRL_OP_OPEN_CHAN_ACK message, message too small, "
                "instance: %s\n",
                nameOf(session));
      *dispatchEvents |= protocolError(session);
      return;
   }
   if (session->state != kKlcSessionEstablished) {
      KLC_ERROR("Received invalid KLC_CTRL_OP_OPEN_CHAN_ACK message, invalid session state, "
                "instance: %s, state: %s\n",
                nameOf(session), stateOf(session));
      *dispatchEvents |= protocolError(session);
      return;
   }
   uint32_t channelId = KlcGet32(data);
   uint32_t status = KlcGet32(data + 4);
   // Unlike KlcOpenStatusFromWire, which maps unknown values to closed, this refuses them. The
   // check also guards the kTexts lookup below, which is indexed by the status.
   if (status > kKlcWireOpenClosed) {
      KLC_ERROR("Received malformed KLC_CTRL_OP_OPEN_CHAN_ACK message, invalid status, instance: "
                "%s\n",
                nameOf(session));
      *dispatchEvents |= protocolError(session);
      return;
   }
   KLC_TRACE("Received KLC_CTRL_OP_OPEN_CHAN_ACK, instance: %s, channelId: %u, open status: %s, "
             "sessionId: %d\n",
             nameOf(session), channelId, KlcDebugOpenStatusToString(status), session->sessionId);
   KlcInstanceLock instanceGuard(session->instance);
   KlcChannel *channel = KlcGetChannelById(session, channelId);
   // An answer for an unknown channel is only logged and does not harm the session, as the channel
   // may have been closed locally before it arrived.
   if (channel == nullptr) {
      KLC_ERROR("Received invalid KLC_CTRL_OP_OPEN_CHAN_ACK message, unknown channel, instance: "
                "%s, channelId: %d\n",
                nameOf(session), static_cast<int>(channelId));
      return;
   }
   // Only a channel still waiting for its answer may take one, so a second acknowledgement for the
   // same id is a protocol error.
   if (channel->state != kKlcChannelInit) {
      KLC_ERROR("Received invalid KLC_CTRL_OP_OPEN_CHAN_ACK message, invalid channel state, "
                "instance: %s, channelId: %d, state: %s\n",
                nameOf(session), static_cast<int>(channelId),
                KlcDebugChannelStateToString(channel->state));
      *dispatchEvents |= protocolError(session);
      return;
   }
   channel->state = kKlcChannelOpen;
   uint32_t klcStatus = KlcOpenStatusFromWire(status);
   static const char *const kTexts[] = {"", " (rejected)", " (timeout)", " (closed)"};
   KLC_DEBUG("Queuing channel on open%s event, instance: %s, channelId: %u, channel: %s\n",
             kTexts[status], nameOf(session), channelId, KlcChannelName(channel));
   // Queued before the failure branch below releases the creation reference, because the channel
   // must still exist when the event is built.
   KlcQueueChannelOnOpen(channel, klcStatus, dataLen != 0 ? data + kOpenChanAckMinBytes : nullptr,
                         static_cast<uint32_t>(dataLen));
   if (status != kKlcWireOpenSuccess) {
      // A refused channel is marked failed and loses its creation reference; other references, if
      // held, keep it alive until they are released.
      channel->state = kKlcChannelOpenFailed;
      KlcReleaseChannel(channel, kKlcTagCreation, __func__);
   }
   *dispatchEvents = true;
}

// Handles the peer's request to close a channel. A known channel moves to the peer-closing state
// and its close callback is queued; an unknown one is answered at once with a rejected
// acknowledgement. Returns whether events need dispatching.
bool KlcCtrlOnCloseChan(KlcSession *session, const uint8_t *data, uint32_t len)
{
   bool kick = false;
   bool dispatch = false;
   {
      KlcSessionLock guard(session);
      if (!KlcSessionIsUp(session)) {
         KLC_DEBUG("Received KLC_CTRL_OP_CLOSE_CHAN when session is closing or in an error state, "
                   "instance: %s, state: %s\n",
                   nameOf(session), stateOf(session));
         return false;
      }
      if (len < kCloseChanBytes) {
         KLC_ERROR("Received malformed KLC_CTRL_OP_CLOSE_CHAN message, message too small, "
                   "instance: %s\n",
                   nameOf(session));
         return protocolError(session);
      }
      if (session->state != kKlcSessionEstablished) {
         KLC_ERROR("Received invalid KLC_CTRL_OP_CLOSE_CHAN message, invalid session state, "
                   "instance: %s, state: %s\n",
                   nameOf(session), stateOf(session));
         return protocolError(session);
      }
      uint32_t channelId = KlcGet32(data);
      // The control channel ends only with the session, so a request to close it is refused, as is
      // one for the probe channel below.
      if (channelId == 0) {
         KLC_ERROR("Received invalid KLC_CTRL_OP_CLOSE_CHAN message for control channel, "
                   "instance: %s\n",
                   nameOf(session));
         return protocolError(session);
      }
      if (KlcBandwidthDetection_IsBwdChannel(session->bwd, channelId)) {
         KLC_ERROR("Received invalid KLC_CTRL_OP_CLOSE_CHAN message for probe channel, instance: "
                   "%s\n",
                   nameOf(session));
         return protocolError(session);
      }
      KlcChannel *channel = KlcGetChannelById(session, channelId);
      if (channel == nullptr) {
         KLC_WARN("Received KLC_CTRL_OP_CLOSE_CHAN for an unknown channel, instance: %s, "
                  "channelId: %d\n",
                  nameOf(session), static_cast<int>(channelId));
         // The peer gets an answer even for an unknown id, so it is not left waiting for an
         // acknowledgement that nobody would send.
         size_t size = 0;
         uint8_t *ack = KlcBuildCloseChanAckOp(channelId, kKlcWireCloseRejected, &size);
         KlcQueueCtrlMessage(session, ack, size, kKlcQueuePlain);
         kick = true;
      } else {
         // The peer's reason is taken only while the stored one is normal or still 0xFFFFFFFF. A
         // rejection or error recorded earlier is more specific and is kept, and in that case the
         // received reason is not examined.
         if (channel->closeReason == kKlcCloseNormal || channel->closeReason == 0xFFFFFFFFu) {
            switch (KlcGet32(data + 4)) {
            case kKlcWireCloseNormal:
               channel->closeReason = kKlcCloseNormal;
               break;
            case kKlcWireCloseRejected:
               channel->closeReason = kKlcCloseRejected;
               break;
            case kKlcWireCloseError:
               channel->closeReason = kKlcCloseError;
               break;
            default:
               KLC_ERROR("Received malformed KLC_CTRL_OP_CLOSE_CHAN message, invalid close "
                         "reason, instance: %s\n",
                         nameOf(session));
               // Returning here leaves the channel's state as it was, since the change to
               // peer-closing comes after the switch.
               return protocolError(session);
            }
         }
         channel->state = kKlcChannelPeerClosing;
         KLC_DEBUG("Received KLC_CTRL_OP_CLOSE_CHAN for channel, instance: %s, channel: %s, "
                   "channelId: %d\n",
                   nameOf(session), KlcChannelName(channel), static_cast<int>(channelId));
         dispatch = KlcQueueChannelOnClose(channel, kKlcCloseTriggerOpClose);
      }
   }
   // The acknowledgement was queued under the lock; it is sent after the guard's scope has ended.
   if (kick) {
      KlcDispatchSendQueues(session, kKlcTriggerOnCtrl);
   }
   return dispatch;
}

// Finishes a close that was started on this side. Only a channel in the closing state moves on to
// peer-closed and has its close callback queued; stray acknowledgements are logged and ignored.
bool KlcCtrlOnCloseChanAck(KlcSession *session, const uint8_t *data, uint32_t len)
{
   KlcSessionLock guard(session);
   // The length is checked before the session state, so a short message is an error even while the
   // session is closing. The other channel handlers test the state first.
   if (len < kCloseChanBytes) {
      KLC_ERROR("Received malformed KLC_CTRL_OP_CLOSE_CHAN_ACK message, message too small, "
                "instance: %s\n",
                nameOf(session));
      return protocolError(session);
   }
   if (!KlcSessionIsUp(session)) {
      KLC_DEBUG("Received KLC_CTRL_OP_CLOSE_CHAN_ACK when session is in invalid session state, "
                "instance: %s, session: %p, state: %s\n",
                nameOf(session), static_cast<void *>(session), stateOf(session));
      return false;
   }
   uint32_t channelId = KlcGet32(data);
   if (channelId == 0) {
      KLC_ERROR("Received invalid KLC_CTRL_OP_CLOSE_CHAN_ACK message for control channel, "
                "instance: %s\n",
                nameOf(session));
      return protocolError(session);
   }
   if (KlcBandwidthDetection_IsBwdChannel(session->bwd, channelId)) {
      KLC_ERROR("Received invalid KLC_CTRL_OP_CLOSE_CHAN_ACK message for probe channel, instance: "
                "%s\n",
                nameOf(session));
      return protocolError(session);
   }
   KlcChannel *channel = KlcGetChannelById(session, channelId);
   // The channel may be gone by the time the peer answers, so this is a warning and the session
   // carries on.
   if (channel == nullptr) {
      KLC_WARN("Received KLC_CTRL_OP_CLOSE_CHAN_ACK for an unknown channel, instance: %s, "
               "channelId: %d\n",
               nameOf(session), static_cast<int>(channelId));
      return false;
   }
   // An acknowledgement nobody is waiting for must not change the state, or a channel still in use
   // would be marked as closed by the peer.
   if (channel->state != kKlcChannelClosing) {
      KLC_WARN("Received KLC_CTRL_OP_CLOSE_CHAN_ACK for channel not in the closing state, "
               "instance: %s, channelId: %d, state: %s\n",
               nameOf(session), static_cast<int>(channelId),
               KlcDebugChannelStateToString(channel->state));
      return false;
   }
   channel->state = kKlcChannelPeerClosed;
   KLC_DEBUG("Received KLC_CTRL_OP_CLOSE_CHAN_ACK for channel, instance: %s, channel: %s, "
             "channelId: %d\n",
             nameOf(session), KlcChannelName(channel), static_cast<int>(channelId));
   return KlcQueueChannelOnClose(channel, kKlcCloseTriggerOpCloseAck);
}

// Handles the peer's announcement that it closes the session. The return value is false after a
// valid message, so the dispatch in KlcCtrlOnRecv is used only for the malformed case.
bool KlcCtrlOnCloseSession(KlcSession *session, const uint8_t *data, uint32_t len)
{
   if (len < kCloseSessionBytes) {
      KLC_ERROR("Received malformed KLC_CTRL_OP_CLOSE_SESSION message, message too small, "
                "session: %p, sessionId: %d, instance: %s\n",
                static_cast<void *>(session), session->sessionId, nameOf(session));
      // The lock is taken just for this error path; the normal path calls KlcPeerSessionClosed
      // without holding it.
      KlcSessionLock guard(session);
      return protocolError(session);
   }
   // The reason starts at offset 2, which together with its four bytes explains the minimum of 6.
   uint32_t reason = KlcGet32(data + 2);
   KLC_INFO("[KLC Close Seq] Recieved KLC_CTRL_OP_CLOSE_SESSION, reason: %d\n",
            static_cast<int>(reason));
   KlcPeerSessionClosed(session, reason);
   return false;
}
