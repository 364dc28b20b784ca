// Names of the channel layer's status codes, connection and channel states, close and reject
// reasons, events and channel flags as the channel plug-in service reports them, and the two log
// lines of channel and connect events. The text made for an unknown value ("Unknown%ld") and the
// flags text live in a buffer of the calling thread, valid until its next call of the same kind.
#pragma once

#include <cstdint>

const char *KlcStatusToString(int status);
const char *KlcConnStateToString(int state);
const char *KlcCloseReasonToString(int reason);
const char *KlcCloseTypeToString(int type);
const char *KlcRejectReasonToString(int reason);
const char *KlcChanStateToString(int state);
const char *KlcEventToString(int event);
const char *KlcConnectEventToString(int event);
// The set bits' names joined by ",", then the unnamed rest as "0x%04X"; "0x0000" for none.
const char *KlcChannelFlagsToString(int flags);

// One DEBUG line per channel event: "event <name> - hChannel=<n>  " and the event's data
// (data holds at least two values).
void LogKlcChannelEvent(const char *function, int extra, int channel, int event,
                        const uint32_t *data);
// One DEBUG line per connect event; data is the state (event 0) or the open record of a 32-byte
// name and a 32-bit capability (event 1).
void LogKlcConnectEvent(const char *function, int connectCallback, int event, const void *data);

// "Unknown%ld" of value in the calling thread's buffer.
const char *UnknownValueText(long value);
