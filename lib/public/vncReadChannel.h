/*
 * VNCReadChannel: turns a byte stream that arrives in arbitrary pieces into calls of continuations,
 * each handed exactly the bytes it asked for. A continuation handles one part of a message and
 * names the next part's size and continuation (VNCReadChannel_ReadNext); it may instead ask for
 * its own part again, longer (VNCReadChannel_ReadMore), or put back its last bytes for the next
 * part (VNCReadChannel_Rewind). The channel buffers what the transport delivered, runs
 * continuations while their parts are complete, keeps the rest and asks the transport for more.
 *
 * Results are VNCError numbers: VNC_SUCCESS, VNC_ERR_BAD_MESSAGE_SIZE when a part (with the bytes
 * already buffered) would exceed the channel's maximum, VNC_ERR_REQUEST_TOO_LARGE when the
 * consumed position overflows; after either the owner closes the connection and feeds the channel
 * no more. Misuse (rewinding past the part, a pointer before the buffer, reporting more bytes than
 * the room offered) stops the process with a VERIFY naming lib/vnc/vncReadChannel.
 *
 * A channel is driven by one thread at a time; continuations run synchronously on it.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

typedef struct VNCReadChannel VNCReadChannel;

/*
 * Called with the channel's object and the n bytes of the part (n given twice); the bytes stay
 * valid until the continuation returns.
 */
typedef void (*VNCReadChannelContinuation)(void *object, uint8_t *bytes, uint32_t n,
                                           uint32_t nAgain);
/*
 * Asks the transport to write at least minimum bytes (any number for 0) at destination, where room
 * bytes are available, and to report them later with VNCReadChannel_CompleteRead.
 */
typedef void (*VNCReadChannelReadFn)(void *clientData, uint8_t *destination, uint32_t minimum,
                                     uint32_t room);

/* A channel holding at most maxSize bytes at once, with an empty growable buffer. */
VLK_EXPORT VNCReadChannel *VNCReadChannel_Create(uint32_t maxSize, VNCReadChannelReadFn read,
                                                 void *readData, void *object);
/*
 * A channel over length bytes at data (maxSize = length), which it takes over: data must come
 * from malloc and is freed with the channel. It has no read function; the caller writes at the
 * buffer and reports the bytes with VNCReadChannel_CompleteRead.
 */
VLK_EXPORT VNCReadChannel *VNCReadChannel_CreateFromBuffer(void *data, uint32_t length,
                                                           void *object);
/* Frees the buffer and the channel; null is ignored. */
VLK_EXPORT void VNCReadChannel_Destroy(VNCReadChannel *channel);
/* After the running continuation (if any) returns, its part is consumed and continuation gets the
 * following n bytes. */
VLK_EXPORT void VNCReadChannel_ReadNext(VNCReadChannel *channel, uint32_t n,
                                        VNCReadChannelContinuation continuation);
/* Nothing of the running part is consumed: continuation gets n bytes from the same start. */
VLK_EXPORT void VNCReadChannel_ReadMore(VNCReadChannel *channel, uint32_t n,
                                        VNCReadChannelContinuation continuation);
/* Puts back the last k bytes of the running part, presented again to the next continuation;
 * returns the part's new length. */
VLK_EXPORT uint32_t VNCReadChannel_Rewind(VNCReadChannel *channel, uint32_t k);
/* The address k bytes before the end of the running part. */
VLK_EXPORT uint8_t *VNCReadChannel_GetRewoundPointer(VNCReadChannel *channel, uint32_t k);
/* Reports n new bytes written where the last read request pointed, and runs continuations. */
VLK_EXPORT int32_t VNCReadChannel_CompleteRead(VNCReadChannel *channel, uint32_t n);
/* Asks for the bytes the next continuation needs, or runs it when they are buffered. */
VLK_EXPORT int32_t VNCReadChannel_Start(VNCReadChannel *channel);

VLK_EXTERN_C_END
