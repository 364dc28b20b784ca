// Counting semaphores over a process-private native semaphore.

#include "ulInt.h"

#include "log.h"
#include "util.h"

#include <cerrno>
#include <cstdlib>
#include <semaphore.h>
#include <sys/time.h>

// Wraps a native semaphore that starts at zero, so a down waits until some thread has done an up.
// The blocking and timed downs share downSemaphore, with the timed ones first turning their wait
// into an absolute deadline. Each down, the non-blocking one included, is counted in
// activeUserCount while it runs, and destruction panics if that count is not zero. Ups are not
// counted, so callers must make sure that none is still running at destruction.
struct MXUserSemaphore {
   MXUserHeader header;
   std::atomic<int32_t> activeUserCount; // threads inside a down
   sem_t nativeSemaphore;
   void *acquireStats; // statistics are off: always null
};

namespace {

void dumpSemaphore(MXUserHeader *header)
{
   auto *sema = reinterpret_cast<MXUserSemaphore *>(header);
   Warning("%s: semaphore @ %p\n", "MXUserDumpSemaphore", static_cast<void *>(sema));
   MXUserDumpHeaderLines(header);
   // The figure printed as a reference count is the number of threads inside a down, not the
   // semaphore's value.
   Warning("\treference count %u\n", static_cast<unsigned>(sema->activeUserCount.load()));
   Warning("\taddress of native semaphore %p\n", static_cast<void *>(&sema->nativeSemaphore));
}

MXUserSemaphore *createSemaphore(const char *name, MX_Rank rank, const void *caller)
{
   auto *sema = static_cast<MXUserSemaphore *>(Util_SafeCalloc(1, sizeof(MXUserSemaphore)));
   if (sem_init(&sema->nativeSemaphore, 0, 0) != 0 && errno != 0) {
      Panic("%s: native lock initialization routine failed\n", "MXUser_CreateSemaphore");
   }
   MXUserInitHeader(&sema->header, name, "Sema-", caller, MXUSER_TYPE_SEMA, rank, dumpSemaphore);
   MXUserAddToList(&sema->header);
   return sema;
}

// Takes a count, waiting at most until the absolute real-time deadline (or without limit when
// deadline is null). True when a count was taken.
bool downSemaphore(MXUserSemaphore *sema, const struct timespec *deadline, const char *caller)
{
   // Raised before the wait, so that a blocked thread is visible to MXUser_DestroySemaphore.
   sema->activeUserCount.fetch_add(1);
   bool taken = true;
   for (;;) {
      const int result = deadline == nullptr ? sem_wait(&sema->nativeSemaphore)
                                             : sem_timedwait(&sema->nativeSemaphore, deadline);
      // errno is meaningful only after a failure, so success is mapped to 0 first.
      const int err = result == 0 ? 0 : errno;
      // A signal interrupted the wait. Retrying does not lengthen it, because the deadline is a
      // point in time and not a duration.
      if (err == EINTR) {
         continue;
      }
      // Running out of time is an ordinary result. Without a deadline the same code would be
      // unexpected, and it panics like other errors.
      if (err == ETIMEDOUT && deadline != nullptr) {
         taken = false;
      } else if (err != 0) {
         MXUserDumpAndPanic(&sema->header, "%s: Internal error (%d)\n", caller, err);
      }
      break;
   }
   sema->activeUserCount.fetch_sub(1);
   return taken;
}

} // namespace

extern "C" {

MXUserSemaphore *MXUser_CreateSemaphore(const char *name, MX_Rank rank)
{
   return createSemaphore(name, rank, __builtin_return_address(0));
}

void MXUser_DestroySemaphore(MXUserSemaphore *sema)
{
   if (sema == nullptr) {
      return;
   }
   // Finds threads still waiting in a down. Counts that were posted but never taken do not prevent
   // destruction.
   if (sema->activeUserCount.load() != 0) {
      MXUserDumpAndPanic(&sema->header, "%s: Attempted destroy on semaphore while in use\n",
                         "MXUser_DestroySemaphore");
   }
   sema->header.signature = 0;
   if (sem_destroy(&sema->nativeSemaphore) != 0 && errno != 0) {
      MXUserDumpAndPanic(&sema->header, "%s: Internal error (%d)\n", "MXUser_DestroySemaphore",
                         errno);
   }
   MXUserRemoveFromList(&sema->header);
   free(sema->header.name);
   free(sema);
}

void MXUser_DownSemaphore(MXUserSemaphore *sema)
{
   downSemaphore(sema, nullptr, "MXUser_DownSemaphore");
}

// Returns false when the time runs out. With a wait of 0 the deadline has passed at once, but a
// count that is already available is still taken.
bool MXUser_TimedDownSemaphoreNS(MXUserSemaphore *sema, uint64_t waitTimeNsec)
{
   struct timeval now;
   // sem_timedwait measures its deadline on the real-time clock, so the current time must come
   // from that clock as well.
   gettimeofday(&now, nullptr);
   const uint64_t endNs = static_cast<uint64_t>(now.tv_sec) * 1000000000u +
                          static_cast<uint64_t>(now.tv_usec) * 1000u + waitTimeNsec;
   struct timespec deadline;
   // The split keeps tv_nsec below one second, as sem_timedwait requires. At 100 s and 999500 us,
   // a wait of 1000000 ns gives 101000500000 ns, that is 101 s and 500000 ns.
   deadline.tv_sec = static_cast<time_t>(endNs / 1000000000u);
   deadline.tv_nsec = static_cast<long>(endNs % 1000000000u);
   return downSemaphore(sema, &deadline, "MXUser_TimedDownSemaphoreNS");
}

bool MXUser_TimedDownSemaphore(MXUserSemaphore *sema, uint32_t waitTimeMsec)
{
   // Widened before multiplying: 5000 ms is 5000000000 ns, which does not fit in 32 bits.
   return MXUser_TimedDownSemaphoreNS(sema, static_cast<uint64_t>(waitTimeMsec) * 1000000u);
}

bool MXUser_TryDownSemaphore(MXUserSemaphore *sema)
{
   sema->activeUserCount.fetch_add(1);
   bool taken = true;
   if (sem_trywait(&sema->nativeSemaphore) != 0) {
      const int err = errno;
      // An interrupted try is reported like an empty semaphore and not repeated, so false does not
      // prove that the count was zero.
      if (err == EAGAIN || err == EINTR) {
         taken = false;
      } else if (err != 0) {
         MXUserDumpAndPanic(&sema->header, "%s: Internal error (%d)\n", "MXUser_TryDownSemaphore",
                            err);
      }
   }
   sema->activeUserCount.fetch_sub(1);
   return taken;
}

// Adds one count, which lets one waiting down proceed or stays for a later one.
void MXUser_UpSemaphore(MXUserSemaphore *sema)
{
   if (sem_post(&sema->nativeSemaphore) != 0 && errno != 0) {
      MXUserDumpAndPanic(&sema->header, "%s: Internal error (%d)\n", "MXUser_UpSemaphore", errno);
   }
}

MXUserSemaphore *MXUser_CreateSingletonSemaphore(MXUserSemaphore **slot, const char *name,
                                                 MX_Rank rank)
{
   // Captured before the helper runs, so that a default name refers to the caller of this
   // function.
   const void *caller = __builtin_return_address(0);
   return MXUserCreateSingleton(
       slot, [&] { return createSemaphore(name, rank, caller); },
       [](MXUserSemaphore *sema) { MXUser_DestroySemaphore(sema); });
}

} // extern "C"
