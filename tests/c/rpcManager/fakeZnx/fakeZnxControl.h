/*
 * The test side of the fake channel plug-in service: scripted results for its table slots, the
 * record of the calls the manager made, and callbacks delivered on the fake's own thread.
 * Results are set by slot name ("Connect", "CreateObject", "Invoke", ...): 0 makes the slot fail,
 * any other value is what it answers (default: success).
 */
#pragma once

#include "znxService.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets every call, result, sink, object and message: a fresh service (after Flush). */
void FakeZnx_Reset(void);
/* Forgets the calls recorded so far only. */
void FakeZnx_ClearCalls(void);
void FakeZnx_SetResult(const char *slot, int64_t value);
/* The slot answers as it does by default again. */
void FakeZnx_ClearResult(const char *slot);
/* QueryInterface refuses table number n. */
void FakeZnx_DisableInterface(uint16_t n);
/* Whether calls are recorded at all (on after a reset; off for long runs). */
void FakeZnx_SetRecording(int on);
/* Calls made so far: one "Name(arguments)" line each, in order; the count of one name. */
size_t FakeZnx_Calls(char *buffer, size_t size);
size_t FakeZnx_CallCount(const char *name);
ZNX_SERVICE_QUERY_INTERFACE FakeZnx_QueryInterface(void);
/* What GetConnectionState and GetSessionType answer. */
void FakeZnx_SetConnectionState(int32_t state);
void FakeZnx_SetSessionType(int32_t type);
/* Sets a channel object's state (by name) and tells its sink, on the fake's thread. */
void FakeZnx_SetObjectState(const char *name, int32_t state);
/* Callbacks on the fake's thread, to every registered channel sink. */
void FakeZnx_PostConnectionState(int32_t first, int32_t second);
void FakeZnx_PostChannelState(int32_t first, int32_t second);
void FakeZnx_PostPeerObject(const char *name);
/* The peer calls on the object named. */
void FakeZnx_PostInvoke(const char *objectName, void *message);
/* The reply or the abort of a message sent with the command id. */
void FakeZnx_PostReply(uint32_t id);
void FakeZnx_PostAbort(uint32_t id, int32_t flag, uint32_t reason);
/* The server sink's callbacks (multi-server mode); InstanceCreated keeps the instance handle. */
void FakeZnx_PostServerConnected(int32_t type, void *server);
void FakeZnx_PostServerDisconnected(void *server);
void FakeZnx_PostInstanceCreated(void *server);
void FakeZnx_PostInstanceDestroyed(void *server);
/* Every callback through every sink ever handed over, with a user context of the test's choice
 * (a stale handle): the state pair as the channel states, first as a message's request id and
 * session type, second as abort flag and server id. The sinks' owners must still exist. */
void FakeZnx_PostStale(void *handle, int32_t first, int32_t second);
/* The service opens a message channel the manager asked for (by its handle). */
void FakeZnx_PostMsgChannelOpened(void *handle, void *channel);
void FakeZnx_PostPeerMsgChannel(void *handle, void *peer);
/* Waits until every posted callback has run. */
void FakeZnx_Flush(void);
/* The command id of the last context the fake made. */
uint32_t FakeZnx_LastCommandId(void);
/* What GetUniqueSerializedIdSize and GetUniqueSerializedId answer (size may be any int). */
void FakeZnx_SetSerializedId(int32_t size, const char *bytes, size_t length);

#ifdef __cplusplus
}
#endif
