/*
 * VNCEncoder: the server side of the display protocol for one connection. The connection manager
 * creates it when the connection's transport comes up, forwards host and screen-source
 * notifications to it, and runs the encoder events it queues (its only way out: writes reach the
 * transport on the poll thread). Every operation takes the encoder's lock ("vncEncoder", rank
 * 1316), which comes after the manager's and the transport's locks.
 */
#pragma once

#include "vncConnectionManager.h"
#include "vncEncodeEvent.h"
#include "vncProtocol.h"
#include "vncServerOS.h"
#include "vncTransport.h"

#include <stdint.h>

typedef struct VNCEncoder VNCEncoder;

/* The status record of VNCEncode_QueryStatus: 192 bytes. */
#define VNC_ENCODE_STATUS_SIZE 192

void VNCEncode_PowerOn(void);
void VNCEncode_PowerOff(void);

/* The encoder, or null when its read channel cannot start. */
VNCEncoder *VNCEncode_CreateEncoder(const VNCServerConfig *serverConfig,
                                    const VNCHostDynamicConfig *dynamicConfig, bool statsEnabled,
                                    bool handshake, uint64_t cnx, const char *reconnectToken,
                                    uint32_t kind);
void VNCEncode_DestroyEncoder(VNCEncoder *encoder);
/* Queues the request to close the transport's channels. */
void VNCEncode_Stop(VNCEncoder *encoder);
void VNCEncode_SetDynamicConfig(VNCEncoder *encoder, const VNCHostDynamicConfig *dynamicConfig);
/* captureType and perScreenValues may be null; *captureType is -1 unless a request is answered. */
void VNCEncode_ServerSetTopology(VNCEncoder *encoder, const VNCServerOSScreen *screens,
                                 uint32_t count, int32_t *captureType, uint32_t *perScreenValues);
/* screenMask 0xffffffff: no per-screen count. *notInteractive may be null. */
void VNCEncode_NoteFramebufferChanged(VNCEncoder *encoder, uint32_t screenMask,
                                      bool *notInteractive);
void VNCEncode_SetMouseCaps(VNCEncoder *encoder, uint8_t a, uint8_t b, uint16_t c);
void VNCEncode_SetLEDs(VNCEncoder *encoder, uint32_t leds);
void VNCEncode_SetAllowInput(VNCEncoder *encoder, bool allow);
void VNCEncode_SendSessionCloseMessage(VNCEncoder *encoder, uint32_t reason);
void VNCEncode_ReportWindowStatus(VNCEncoder *encoder, uint64_t window, uint16_t status);
void VNCEncode_ReportWindowExtendedInfo(VNCEncoder *encoder, uint64_t window, uint32_t value);
void VNCEncode_NoteWindowPosition(VNCEncoder *encoder, uint64_t window, int32_t x, int32_t y);
void VNCEncode_QueryStatus(VNCEncoder *encoder, uint8_t status[VNC_ENCODE_STATUS_SIZE]);
/* One output buffer handed to the transport was written. */
void VNCEncode_CompleteSend(VNCEncoder *encoder);
void VNCEncode_NotifyNetworkStats(VNCEncoder *encoder, const VNCTransportNetworkStats *stats);
/* Whether a queued request event is still current (moves the request state on when it is). */
bool VNCEncode_CheckAsyncRequest(VNCEncoder *encoder, const VNCEncodeEvent *event);
/* The buffer the transport must fill next (null in error). */
void VNCEncode_GetReadBuffer(VNCEncoder *encoder, uint8_t **buf, uint32_t *room, uint32_t *wanted);
/* bytes arrived in the last buffer; handlers run; the next buffer comes back (null in error). */
void VNCEncode_CompleteRead(VNCEncoder *encoder, uint32_t bytes, uint8_t **buf, uint32_t *room,
                            uint32_t *wanted);
void VNCEncode_DefineCursor(VNCEncoder *encoder, const MKSCursor *cursor);
void VNCEncode_SetCursorPosition(VNCEncoder *encoder, int32_t x, int32_t y);
void VNCEncode_SetCursorVisibility(VNCEncoder *encoder, bool visible);
/* Audio of the desktop (vncEncodeAudio.h), each under the encoder's lock. */
void VNCEncode_NotifyAudioMixer(VNCEncoder *encoder, const char *deviceId, uint32_t instance,
                                uint32_t channel, uint32_t type, uint32_t value, uint32_t fourth);
void VNCEncode_NotifyAudioMixerInScale(VNCEncoder *encoder, const char *deviceId,
                                       uint32_t instance, uint32_t channel, uint32_t type,
                                       uint32_t fourth);
void VNCEncode_NotifyRawAudio(VNCEncoder *encoder, uint32_t instance, uint32_t rate,
                              uint32_t sampleSize, uint32_t containerSize, uint32_t channels,
                              const uint8_t *data, uint32_t length);
void VNCEncode_NotifySilence(VNCEncoder *encoder, uint32_t instance);
/*
 * A mapped frame for the encoder (capture type 0 screens, dirty masks per screen, consumed). The
 * encoder answers with its output and one UnmapFrame event.
 */
void VNCEncode_EncodeMappedScreens(VNCEncoder *encoder, const VNCServerOSMappedScreen *screens,
                                   VNCBitmask **dirty);
/*
 * The manager's answer to a capture-type request (-1: unknown, refused). *mapNow (may be null)
 * tells whether the encoder wants a frame at once.
 */
void VNCEncode_SetCaptureType(VNCEncoder *encoder, int32_t captureType, bool subscribed,
                              bool *mapNow);
/* The capture pipeline was dropped: the region encoders start again (invalidate: at once). */
void VNCEncode_InvalidateCaptureState(VNCEncoder *encoder, bool invalidate);
/* Request state (0 idle .. 7), for the manager's diagnostics and tests. */
uint32_t VNCEncode_GetRequestState(VNCEncoder *encoder);
/* The protocol error that stopped the encoder (it then reads and schedules nothing), or 186. */
int32_t VNCEncode_GetError(VNCEncoder *encoder);
