// Two queries against the channel layer's plug-in interface table (klcIntf.h): the plug-in
// argument string and the connection state of a session, and the log names of the channel
// layer's values. Names of unknown values ("Unknown%ld") live in a buffer of the calling thread.
#pragma once

#include "frameworkTypes.h"
#include "klcIntf.h"

namespace FlarnUtils {

// The value of "mks.znx.plugin.args" (malloc'ed, NUL-terminated, the caller frees it), or null.
// Values above 64 KiB are refused.
char *GetZnxPluginArgs(const KlcIntf *table);
// The session's state into *state (0 when the query failed); the query's status.
KlcStatus GetKLCConnectState(DWORD sessionId, KlcIntf table, int *state);

const char *StatusName(long status);
const char *CloseReasonName(long reason);
const char *SessionStateName(long state);
const char *ListenerStateName(long state);
const char *ChannelStateName(long state);
const char *TrafficClassName(long value);
// "client" (bit 0x1), else "agent" (bit 0x2), else "unknown".
const char *EndpointRoleName(long bits);
// "in-proc" (bit 0x1), else "out-of-proc" (bit 0x2), else "unknown".
const char *PlacementName(long bits);

} // namespace FlarnUtils
