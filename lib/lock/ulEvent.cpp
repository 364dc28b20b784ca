// Events: a signalled flag mirrored on a descriptor (an eventfd, or a pipe where none can be made)
// so that poll(2) or the poll loop can watch it.

#include "ulInt.h"

#include "log.h"
#include "util.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

// Keeps a signal in an atomic flag and mirrors it on a descriptor, so that threads can sleep in
// poll until it arrives. MXUser_SignalEvent sets the flag and then writes; MXUser_TryWaitEvent
// drains the descriptor and then takes the flag, and MXUser_WaitEvent repeats that around poll.
// The flag decides whether a signal was received, while the descriptor just wakes sleepers. Equal
// handles mean an eventfd, different ones a pipe, and each operation picks its transfer size by
// that test.
struct MXUserEvent {
   // First member, because dumpEvent casts the header pointer to the event.
   MXUserHeader header;
   std::atomic<uint32_t> signalled;
   int waitHandle;
   int signalHandle; // the same descriptor as waitHandle for an eventfd
};

namespace {

void dumpEvent(MXUserHeader *header)
{
   auto *event = reinterpret_cast<MXUserEvent *>(header);
   Warning("%s: Event @ 0x%p\n", "MXUserDumpEvent", static_cast<void *>(event));
   MXUserDumpHeaderLines(header);
   Warning("\tstate %u\n", event->signalled.load());
   Warning("\twaitHandle %u\n", static_cast<unsigned>(event->waitHandle));
   Warning("\tsignalHandle %u\n", static_cast<unsigned>(event->signalHandle));
}

// Adds the flag to those already set; false if either fcntl call fails.
bool setNonBlocking(int fd)
{
   const int flags = fcntl(fd, F_GETFL);
   return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

} // namespace

MXUserEvent *MXUserCreateEventInt(const char *name, MX_Rank rank, bool useEventFd,
                                  const void *caller)
{
   auto *event = static_cast<MXUserEvent *>(Util_SafeCalloc(1, sizeof(MXUserEvent)));
   MXUserInitHeader(&event->header, name, "Event-", caller, MXUSER_TYPE_EVENT, rank, dumpEvent);
   // The pipe serves both a caller that declines the eventfd and a system where eventfd fails, as
   // both leave -1 here.
   const int efd = useEventFd ? eventfd(0, EFD_CLOEXEC) : -1;
   if (efd >= 0) {
      VERIFY(setNonBlocking(efd));
      event->waitHandle = efd;
      event->signalHandle = efd;
   } else {
      int fds[2];
      VERIFY_BUG(37139, pipe2(fds, O_CLOEXEC) == 0);
      // A blocking read end would stall MXUser_TryWaitEvent when no signal is pending.
      VERIFY(setNonBlocking(fds[0]));
      VERIFY(setNonBlocking(fds[1]));
      event->waitHandle = fds[0];
      event->signalHandle = fds[1];
   }
   event->signalled.store(0);
   MXUserAddToList(&event->header);
   return event;
}

extern "C" {

MXUserEvent *MXUser_CreateEvent(const char *name, MX_Rank rank)
{
   return MXUserCreateEventInt(name, rank, true, __builtin_return_address(0));
}

void MXUser_DestroyEvent(MXUserEvent *event)
{
   if (event == nullptr) {
      return;
   }
   event->header.signature = 0;
   // For an eventfd both handles are the same descriptor, which must be closed once, by the second
   // close below.
   if (event->signalHandle != event->waitHandle && close(event->signalHandle) != 0 && errno != 0) {
      MXUserDumpAndPanic(&event->header, "%s: Internal error (%d)\n", "MXUser_DestroyEvent", errno);
   }
   if (close(event->waitHandle) != 0 && errno != 0) {
      MXUserDumpAndPanic(&event->header, "%s: Internal error (%d)\n", "MXUser_DestroyEvent", errno);
   }
   MXUserRemoveFromList(&event->header);
   free(event->header.name);
   free(event);
}

void MXUser_SignalEvent(MXUserEvent *event)
{
   // Only the 0-to-1 transition writes, so the descriptor holds at most one pending signal.
   if (event->signalled.exchange(1) == 1) {
      return;
   }
   ssize_t written;
   if (event->signalHandle == event->waitHandle) {
      // An eventfd takes an 8-byte integer that is added to its counter; the pipe needs just one
      // byte of any value.
      const uint64_t one = 1;
      written = write(event->signalHandle, &one, sizeof one);
   } else {
      const char zero = 0;
      written = write(event->signalHandle, &zero, 1);
   }
   // EAGAIN is harmless: the descriptor is full, hence already readable for whoever polls it.
   if (written < 0 && errno != EAGAIN && errno != 0) {
      MXUserDumpAndPanic(&event->header, "%s: Internal error (%d)\n", "MXUser_SignalEvent", errno);
   }
}

// Consumes the signal without blocking. Among several waiting threads, one gets true for a given
// signal, since the exchange hands the 1 to a single caller.
bool MXUser_TryWaitEvent(MXUserEvent *event)
{
   ssize_t got;
   if (event->signalHandle == event->waitHandle) {
      uint64_t counter;
      got = read(event->waitHandle, &counter, sizeof counter);
   } else {
      char byte;
      got = read(event->waitHandle, &byte, 1);
   }
   if (got < 0 && errno != EAGAIN && errno != 0) {
      MXUserDumpAndPanic(&event->header, "%s: Internal error (%d)\n", "MXUser_TryWaitEvent", errno);
   }
   // Must follow the read. If the flag were cleared first, a signal arriving in between would have
   // its bytes drained while the flag stayed 1, and later signals would write nothing to wake a
   // poller.
   return event->signalled.exchange(0) == 1;
}

void MXUser_WaitEvent(MXUserEvent *event)
{
   // A wake-up from poll is a hint: another thread may have taken the signal, or the flag may have
   // been consumed before the signaller's write landed. Either way the loop polls again, as it
   // does after EINTR.
   while (!MXUser_TryWaitEvent(event)) {
      struct pollfd pfd = {event->waitHandle, POLLIN, 0};
      if (poll(&pfd, 1, -1) < 0 && errno != EINTR) {
         MXUserDumpAndPanic(&event->header, "%s: Internal error (%d)\n", "MXUser_WaitEvent", errno);
      }
   }
}

// The event keeps ownership, so callers must not close it. After it polls readable,
// MXUser_TryWaitEvent is what resets it.
int MXUser_GetHandleForEvent(MXUserEvent *event)
{
   return event->waitHandle;
}

MXUserEvent *MXUser_CreateSingletonEvent(MXUserEvent **slot, const char *name, MX_Rank rank)
{
   const void *caller = __builtin_return_address(0);
   return MXUserCreateSingleton(
       slot, [&] { return MXUserCreateEventInt(name, rank, true, caller); },
       [](MXUserEvent *event) { MXUser_DestroyEvent(event); });
}

} // extern "C"
