// Encoder event constructors: one zeroed record per event, queued for the manager.

#include "vncEncodeEvent.h"

#include "log.h"
#include "util.h"
#include "vncConnectionManagerInt.h"

#include <cstring>

namespace {

VNCEncodeEvent *NewEvent(uint64_t cnx, uint32_t type)
{
   auto *event = static_cast<VNCEncodeEvent *>(UtilSafeCalloc0(1, sizeof(VNCEncodeEvent)));
   event->cnx = cnx;
   event->type = type;
   return event;
}

void Queue(uint64_t cnx, uint32_t type)
{
   VNCConnectionManagerQueueEncoderEvent(NewEvent(cnx, type));
}

} // namespace

void VNCEncodeEventRequestNetworkStats(uint64_t cnx, uint32_t sequence)
{
   VNCEncodeEvent *event = NewEvent(cnx, VNC_ENCODE_EVENT_REQUEST_NETWORK_STATS);
   event->sequence = sequence;
   VNCConnectionManagerQueueEncoderEvent(event);
}

void VNCEncodeEventRequestControl(uint64_t cnx)
{
   Queue(cnx, VNC_ENCODE_EVENT_REQUEST_CONTROL);
}

void VNCEncodeEventUnmapFrame(uint64_t cnx)
{
   Queue(cnx, VNC_ENCODE_EVENT_UNMAP_FRAME);
}

void VNCEncodeEventSessionCloseRequestFromClient(uint64_t cnx, uint32_t reason)
{
   Log("Handle the session close request from client with reason %u.\n", reason);
   VNCEncodeEvent *event = NewEvent(cnx, VNC_ENCODE_EVENT_SESSION_CLOSE_REQUEST);
   event->reason = reason;
   VNCConnectionManagerQueueEncoderEvent(event);
}

void VNCEncodeEventRequestDestroyConnection(uint64_t cnx)
{
   Queue(cnx, VNC_ENCODE_EVENT_REQUEST_DESTROY);
}

void VNCEncodeEventWriteEncoderOutput(uint64_t cnx, void *buf, uint64_t len)
{
   VNCEncodeEvent *event = NewEvent(cnx, VNC_ENCODE_EVENT_WRITE_OUTPUT);
   event->buf = buf;
   event->len = len;
   VNCConnectionManagerQueueEncoderEvent(event);
}

void VNCEncodeEventWriteAudioOutput(uint64_t cnx, void *buf, uint64_t len)
{
   VNCEncodeEvent *event = NewEvent(cnx, VNC_ENCODE_EVENT_WRITE_AUDIO);
   event->buf = buf;
   event->len = len;
   VNCConnectionManagerQueueEncoderEvent(event);
}

void VNCEncodeEventCloseTransportChannels(uint64_t cnx)
{
   Queue(cnx, VNC_ENCODE_EVENT_CLOSE_TRANSPORT_CHANNELS);
}

void VNCEncodeEventToggleReplay(uint64_t cnx)
{
   Queue(cnx, VNC_ENCODE_EVENT_TOGGLE_REPLAY);
}

void VNCEncodeEventRequestCaptureType(uint64_t cnx, uint32_t sequence, int32_t captureType,
                                      const uint32_t perScreenValues[16])
{
   VNCEncodeEvent *event = NewEvent(cnx, VNC_ENCODE_EVENT_REQUEST_CAPTURE_TYPE);
   event->sequence = sequence;
   event->captureType = captureType;
   if (perScreenValues != nullptr) {
      memcpy(event->perScreenValues, perScreenValues, sizeof event->perScreenValues);
   }
   VNCConnectionManagerQueueEncoderEvent(event);
}

void VNCEncodeEventRequestMap(uint64_t cnx, uint32_t sequence)
{
   VNCEncodeEvent *event = NewEvent(cnx, VNC_ENCODE_EVENT_REQUEST_MAP);
   event->sequence = sequence;
   VNCConnectionManagerQueueEncoderEvent(event);
}

void VNCEncodeEventNoteCapsReceived(uint64_t cnx)
{
   Queue(cnx, VNC_ENCODE_EVENT_NOTE_CAPS_RECEIVED);
}

void VNCEncodeEventApplyXMLAudioRequest(uint64_t cnx)
{
   Queue(cnx, VNC_ENCODE_EVENT_APPLY_XML_AUDIO);
}

void VNCEncodeDumpStart(VNCEncoder *) {}

void VNCEncodeDumpPacket(VNCEncoder *, const void *, uint64_t) {}

void VNCEncodeDumpFinish(VNCEncoder *) {}
