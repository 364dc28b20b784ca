// Channel-layer value names and event lines.

#include "klcNames.h"

#include "LogDefault.h"

#include <cstdio>
#include <cstring>

namespace {

struct Name {
   int value;
   const char *name;
};

const Name kStatus[] = {
    {0, "SUCCESS"},           {-500, "FAILURE"},
    {-501, "INVALID_ARG"},    {-502, "NULL_PTR"},
    {-503, "INVALID_STATE"},  {-504, "TIMEOUT"},
    {-505, "FULL"},           {-506, "EMPTY"},
    {-507, "NO_MEMORY"},      {-508, "NO_SCRATCH_MEMORY"},
    {-509, "INVALID_CTXT"},   {-510, "NOT_FOUND"},
    {-511, "NOT_SUPPORTED"},  {-512, "BAD_CRC"},
    {-513, "BUSY"},           {-514, "ABORT"},
    {-515, "NOT_AUTHORIZED"}, {-700, "NOT_INITIALIZED"},
    {-701, "IPC_ERROR"},
};
const Name kConnState[] = {{0, "CONN_STATE_DISCONNECTED"}, {1, "CONN_STATE_CONNECTED"}};
const Name kCloseReason[] = {{0, "CLOSE_REASON_LOCAL_CLOSE"},
                             {1, "CLOSE_REASON_PEER_CLOSE"},
                             {2, "CLOSE_REASON_CONN_LOST"},
                             {3, "CLOSE_REASON_ERROR"}};
const Name kCloseType[] = {{0, "CLOSE_TYPE_GRACEFUL"}, {1, "CLOSE_TYPE_NOW"}};
const Name kRejectReason[] = {{0, "USER_REJECT"}, {1, "NOT_AUTH"}, {2, "AUTO_REJECT"}};
const Name kChanState[] = {{0, "CHAN_STATE_NOT_FOUND"},
                           {1, "CHAN_STATE_PEER_OPEN"},
                           {2, "CHAN_STATE_LOCAL_OPEN"},
                           {3, "CHAN_STATE_OPENED"},
                           {4, "CHAN_STATE_CLOSE_PEND"}};
const Name kEvent[] = {
    {0, "EVENT_OPENED"},           {1, "EVENT_OPEN_REJECTED"},    {2, "EVENT_CLOSE_PENDING"},
    {3, "EVENT_CLOSED"},           {4, "EVENT_RECV_RDY"},         {5, "EVENT_ERR_DETECTED"},
    {6, "EVENT_DGRAM_LOST_CLOSE"}, {7, "EVENT_DGRAM_LOST_OVFLW"}, {8, "EVENT_RX_DATA_LOST"}};
const Name kConnectEvent[] = {{0, "CONNECT_EVENT_CONN"}, {1, "CONNECT_EVENT_OPEN"}};
const Name kFlags[] = {
    {0x1, "CFG_PRIO_LOW"},
    {0x2, "CFG_PRIO_MED"},
    {0x4, "CFG_PRIO_HIGH"},
    {0x8, "CFG_GEN_RECV_RDY"},
    {0x10, "CFG_GEN_RX_EVENT"},
    {0x100, "CFG_UCHAN_PRIO_LOW"},
    {0x200, "CFG_UCHAN_PRIO_MED"},
    {0x400, "CFG_UCHAN_PRIO_HIGH"},
    {0x800, "CFG_UCHAN_GEN_RECV_RDY"},
    {0x1000, "CFG_UCHAN_GEN_RX_EVENT"},
};

template <size_t N> const char *Lookup(const Name (&table)[N], int value)
{
   for (const Name &n : table) {
      if (n.value == value) {
         return n.name;
      }
   }
   return UnknownValueText(value);
}

} // namespace

const char *UnknownValueText(long value)
{
   thread_local char text[32];
   snprintf(text, sizeof text, "Unknown%ld", value);
   return text;
}

const char *KlcStatusToString(int status)
{
   return Lookup(kStatus, status);
}

const char *KlcConnStateToString(int state)
{
   return Lookup(kConnState, state);
}

const char *KlcCloseReasonToString(int reason)
{
   return Lookup(kCloseReason, reason);
}

const char *KlcCloseTypeToString(int type)
{
   return Lookup(kCloseType, type);
}

const char *KlcRejectReasonToString(int reason)
{
   return Lookup(kRejectReason, reason);
}

const char *KlcChanStateToString(int state)
{
   return Lookup(kChanState, state);
}

const char *KlcEventToString(int event)
{
   return Lookup(kEvent, event);
}

const char *KlcConnectEventToString(int event)
{
   return Lookup(kConnectEvent, event);
}

const char *KlcChannelFlagsToString(int flags)
{
   thread_local char text[1024];
   size_t at = 0;
   text[0] = '\0';
   unsigned rest = unsigned(flags);
   for (const Name &n : kFlags) {
      if ((rest & unsigned(n.value)) != 0) {
         at += size_t(snprintf(text + at, sizeof text - at, "%s%s", at > 0 ? "," : "", n.name));
         rest &= ~unsigned(n.value);
      }
   }
   if (rest != 0 || at == 0) {
      snprintf(text + at, sizeof text - at, "%s0x%04X", at > 0 ? "," : "", rest);
   }
   return text;
}

void LogKlcChannelEvent(const char *function, int extra, int channel, int event,
                        const uint32_t *data)
{
   char line[1024];
   int n =
       snprintf(line, sizeof line, "event %s - hChannel=%d  ", KlcEventToString(event), channel);
   const size_t room = sizeof line - size_t(n);
   char *at = line + n;
   switch (event) {
   case 0:
      snprintf(at, room, "capability=%ld", long(data[0]));
      break;
   case 1:
      snprintf(at, room, "type=%s  reason=%ld", KlcRejectReasonToString(int(data[0])),
               long(data[1]));
      break;
   case 2:
   case 3:
      snprintf(at, room, "reason=%s  close_reason=%ld", KlcCloseReasonToString(int(data[0])),
               long(data[1]));
      break;
   case 4:
      n = snprintf(at, room, "num_dgrams_rdy=%lu", static_cast<unsigned long>(data[0]));
      if (extra > 0) {
         snprintf(at + n, room - size_t(n), "num_bytes_rdy=%lu",
                  static_cast<unsigned long>(data[1]));
      }
      break;
   case 5:
      snprintf(at, room, "err_code=%ld", long(int32_t(data[0])));
      break;
   case 8:
      snprintf(at, room, "data_size=%lu", static_cast<unsigned long>(data[0]));
      break;
   default:
      snprintf(at, room, " ");
      break;
   }
   LogDefault(function, kLogDebug, "%s\n", line);
}

void LogKlcConnectEvent(const char *function, int connectCallback, int event, const void *data)
{
   char line[1024];
   const int n = snprintf(line, sizeof line, "event %s - hConnectCB=0x%x  ",
                          KlcConnectEventToString(event), unsigned(connectCallback));
   const size_t room = sizeof line - size_t(n);
   if (event == 0) {
      uint32_t state = 0;
      memcpy(&state, data, sizeof state);
      snprintf(line + n, room, "state=%s", KlcConnStateToString(int(state)));
   } else if (event == 1) {
      struct {
         char name[32];
         uint32_t capability;
      } open;
      memcpy(&open, data, sizeof open);
      open.name[31] = '\0';
      snprintf(line + n, room, "name=%s  capability=%ld", open.name, long(open.capability));
   } else {
      snprintf(line + n, room, " ");
   }
   LogDefault(function, kLogDebug, "%s\n", line);
}
