// The container's libevent loop.

#include "sockLink.h"

#include <event2/event.h>

namespace {

// Events are freed before the base they are registered with, because event_free still has to
// detach them from it. Each pointer is nulled, so a repeated call does nothing.
void freeEvents(SockEvents &events)
{
   if (events.readEvent != nullptr) {
      event_free(events.readEvent);
      events.readEvent = nullptr;
   }
   if (events.writeEvent != nullptr) {
      event_free(events.writeEvent);
      events.writeEvent = nullptr;
   }
   if (events.base != nullptr) {
      event_base_free(events.base);
      events.base = nullptr;
   }
}

} // namespace

int sockEventLoopInit(SockContainer *c, SockEventCb readCb, SockEventCb writeCb)
{
   SockEvents &events = *sockContainerGetEvents(c);
   const int fd = sockContainerGetFd(c);
   events.base = event_base_new();
   bool ok = events.base != nullptr;
   if (ok && readCb != nullptr) {
      // EV_PERSIST keeps the event pending after its callback has run, and the null timeout in
      // event_add means it waits without limit.
      events.readEvent = event_new(events.base, fd, EV_READ | EV_PERSIST, readCb, c);
      ok = events.readEvent != nullptr && event_add(events.readEvent, nullptr) == 0;
   }
   if (ok && writeCb != nullptr) {
      events.writeEvent = event_new(events.base, fd, EV_WRITE | EV_PERSIST, writeCb, c);
      ok = events.writeEvent != nullptr && event_add(events.writeEvent, nullptr) == 0;
   }
   if (!ok) {
      freeEvents(events);
      return -1;
   }
   return 0;
}

int sockEventLoopRun(SockContainer *c)
{
   // 0 means the loop was stopped, 1 that no events were pending, and -1 an error.
   return event_base_dispatch(sockContainerGetEvents(c)->base);
}

int sockEventLoopBreak(SockContainer *c)
{
   // The running callback still finishes before dispatching stops.
   return event_base_loopbreak(sockContainerGetEvents(c)->base);
}
