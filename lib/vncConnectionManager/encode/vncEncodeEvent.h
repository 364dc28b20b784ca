/*
 * Encoder events: the only way an encoder reaches the connection manager. Each constructor
 * allocates one record, fills it and queues it (VNCConnectionManagerQueueEncoderEvent); the
 * manager handles it later on the poll thread under its lock and frees it. The target is named
 * by connection id, so an event for a connection that is gone is harmless: its output buffer is
 * freed, close and destroy requests still reach the host. Constructors run on any thread.
 */
#pragma once

#include <stdint.h>

#define VNC_ENCODE_EVENT_REQUEST_NETWORK_STATS 0u
#define VNC_ENCODE_EVENT_REQUEST_CONTROL 1u
#define VNC_ENCODE_EVENT_UNMAP_FRAME 2u
#define VNC_ENCODE_EVENT_SESSION_CLOSE_REQUEST 3u
#define VNC_ENCODE_EVENT_REQUEST_DESTROY 4u
#define VNC_ENCODE_EVENT_WRITE_OUTPUT 5u
#define VNC_ENCODE_EVENT_WRITE_AUDIO 6u
#define VNC_ENCODE_EVENT_CLOSE_TRANSPORT_CHANNELS 7u
#define VNC_ENCODE_EVENT_TOGGLE_REPLAY 8u
#define VNC_ENCODE_EVENT_REQUEST_CAPTURE_TYPE 9u
#define VNC_ENCODE_EVENT_REQUEST_MAP 10u
#define VNC_ENCODE_EVENT_NOTE_CAPS_RECEIVED 11u
#define VNC_ENCODE_EVENT_APPLY_XML_AUDIO 12u
#define VNC_ENCODE_EVENT_TYPE_COUNT 13u

typedef struct VNCEncodeEvent {
   uint64_t cnx;
   uint32_t type;
   uint32_t sequence; /* request events */
   uint32_t reason;   /* session close request */
   int32_t captureType;
   uint32_t perScreenValues[16];
   void *buf; /* write events: owned by the event until handled */
   uint64_t len;
   struct VNCEncodeEvent *next; /* set by the queue */
} VNCEncodeEvent;

void VNCEncodeEventRequestNetworkStats(uint64_t cnx, uint32_t sequence);
void VNCEncodeEventRequestControl(uint64_t cnx);
void VNCEncodeEventUnmapFrame(uint64_t cnx);
void VNCEncodeEventSessionCloseRequestFromClient(uint64_t cnx, uint32_t reason);
void VNCEncodeEventRequestDestroyConnection(uint64_t cnx);
void VNCEncodeEventWriteEncoderOutput(uint64_t cnx, void *buf, uint64_t len);
void VNCEncodeEventWriteAudioOutput(uint64_t cnx, void *buf, uint64_t len);
void VNCEncodeEventCloseTransportChannels(uint64_t cnx);
void VNCEncodeEventToggleReplay(uint64_t cnx);
void VNCEncodeEventRequestCaptureType(uint64_t cnx, uint32_t sequence, int32_t captureType,
                                      const uint32_t perScreenValues[16]);
void VNCEncodeEventRequestMap(uint64_t cnx, uint32_t sequence);
void VNCEncodeEventNoteCapsReceived(uint64_t cnx);
void VNCEncodeEventApplyXMLAudioRequest(uint64_t cnx);

/* Output dumps: empty in this system. */
struct VNCEncoder;
void VNCEncodeDumpStart(struct VNCEncoder *encoder);
void VNCEncodeDumpPacket(struct VNCEncoder *encoder, const void *buf, uint64_t len);
void VNCEncodeDumpFinish(struct VNCEncoder *encoder);
