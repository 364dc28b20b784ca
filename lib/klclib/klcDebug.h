/*
 * Klc diagnostics: the texts of the layer's enumerations (constant strings; "unknown" for values
 * not listed unless noted), the debug dump level read from "klc.debugLogLevel", and the object
 * dumps written to the log at the info level.
 */
#pragma once

#include <cstdint>

const char *KlcDebugMagicToString(uint32_t magic);
const char *KlcDebugTagToString(uint32_t tag);
const char *KlcDebugSessionStateToString(uint32_t state);
const char *KlcDebugSessionCloseReasonToString(uint32_t reason); // other: "Unknown"
const char *KlcDebugListenerStateToString(uint32_t state);
const char *KlcDebugEventToString(uint32_t event);
const char *KlcDebugChannelStateToString(uint32_t state);
const char *KlcDebugChannelCloseReasonToString(uint32_t reason);
const char *KlcDebugOpenStatusToString(uint32_t status);
const char *KlcDebugDispatchSendTriggerToString(uint32_t trigger);
const char *KlcDebugQueueOnChannelCloseTrigger(uint32_t trigger);
const char *KlcDebugDispatchSendPollCmdToString(uint32_t cmd);
const char *KlcXBeGetNwStatsQueryReasonToString(uint32_t reason);    // other: "ReasonDefault"
const char *KlcDebugPinToTransportTypeToStr(uint32_t type);          // other: "Unknown"
const char *KlcDebugDumpNetworkQualityStateToString(uint32_t state); // other: "UNKNOWN"
const char *KlcDebugDumpNetworkTransportTypeToString(uint32_t type); // other: "UNKNOWN"

// "true" or "false".
inline const char *KlcBoolText(bool value)
{
   return value ? "true" : "false";
}

// Reads "klc.debugLogLevel" once; the level stays until the process ends.
void KlcDebugInit();
// The dump level (0 when unset).
int32_t KlcDebugLevel();
// Whether dumps of at least dumpLevel are due (also needs the debug log level).
bool KlcDebugDumpActive(int32_t dumpLevel);

struct KlcObject;
struct KlcInstance;
struct KlcListener;
struct KlcOpenChan;
struct KlcEvent;
struct KlcRecvBuf;
struct KlcSession;
struct KlcChannel;
struct KlcMsg;
struct KlcSendCompletionContext;

// Dumps at the info level, only while the log level is at least info. name labels the lines
// ("KLC: >>> [name] " and 2 x depth + 2 blanks of indentation).
void KlcDebugDumpCommon(const char *name, int depth, const KlcObject *object);
void KlcDebugDumpRef(const char *name, int depth, const KlcObject *object);
void KlcDebugDumpListener(const char *name, int depth, const KlcListener *listener);
void KlcDebugDumpEventEntry(const char *name, int depth, const KlcEvent *event);
void KlcDebugDumpOpenChan(const char *name, int depth, const KlcOpenChan *request);
void KlcDebugDumpRecvBuf(const char *name, int depth, const KlcRecvBuf *buf);
void KlcDebugDumpMsg(const char *name, int depth, const KlcMsg *msg);
void KlcDebugDumpChannel(const char *name, int depth, const KlcChannel *channel);
void KlcDebugDumpSendCompletionContext(const char *name, int depth,
                                       const KlcSendCompletionContext *ctx);
// The session with its channels, requests, transport sends and send tree; the caller holds the
// session lock.
void KlcDebugDumpSession(const char *name, int depth, const KlcSession *session);
// Under the instance lock, then each session under its own lock.
void KlcDebugDumpInstance(KlcInstance *instance);
// Every object of a token map at the trace level.
void KlcDebugDumpHandleToTokenMap(uint32_t index);
void KlcDebugSessionStateTransition(const char *instanceName, const KlcSession *session,
                                    uint32_t oldState, uint32_t newState);
