/*
 * Runs one poll thread that turns descriptor readiness and due times into callbacks. Each pass
 * works out a deadline, waits in ppoll without the lock, serves the ready descriptors, then runs
 * the due timers. Other threads change the watch list and the timers under the host lock and write
 * one byte to a socket pair when a waiting thread has to look again. Descriptors are closed
 * through a timer on the same thread, so a close cannot overlap a callback. The thread must have
 * been stopped before the host is destroyed.
 */
#include "fecHost.h"

#include "hostinfo.h"
#include "log.h"
#include "posix.h"
#include "userlock.h"
#include "vlkAssert.h"
#include "vthread.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr double kNormalWaitS = 3600.0;
constexpr double kFallbackWaitS = 0.1;
// A lost pair is retried after 4 seconds, and each failed attempt adds 4 more until the gap
// reaches 60.
constexpr double kFallbackFirstRetryS = 4.0;
constexpr double kFallbackRetryStepS = 4.0;
constexpr double kFallbackRetryCapS = 60.0;
constexpr size_t kInitialEntries = 16;
constexpr size_t kWakeDrainBytes = 128;

struct WatchEntry {
   int fd;
   void *data;
   FECHostReadableCb cb;
};

struct TimerEntry {
   double dueTime;
   void *data;
   FECHostTimerCb cb;
   bool runsAtStop = false; // a release: runs when the thread stops, if not before
};

} // namespace

// The lock guards the lists, the flags and the wake-up descriptors. It is recursive, but callbacks
// run after a single release, so code that leads to them must hold it just once.
struct FECHost {
   const char *name = nullptr;
   MXUserRecLock *lock = nullptr;
   // True from just before the lock is released for the wait until it is held again. Outside that
   // span no wake-up is needed, because the next pass reads the lists afresh.
   bool inSelect = false;
   // A byte is in the pair and has not been drained, so further changes need not write another.
   bool wakePending = false;
   std::vector<WatchEntry> watch;
   int wakeup[2] = {-1, -1};
   double lastPairAttempt = 0;
   double retryInterval = 0;
   double deadline = 0;
   std::vector<TimerEntry> timers;
   VThreadID thread = 0;
   bool threadRunning = false;
   std::atomic<bool> stop{false};
   FECHostRingLink listeners;
};

namespace {

// Adds to the flags already set. The pair must not block: writes happen with the host lock held,
// and a drain may find nothing to read.
bool setNonBlocking(int fd)
{
   const int flags = fcntl(fd, F_GETFL);
   return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Leaves either two open descriptors or -1 in both slots; the rest of the code tests one slot to
// tell whether the pair exists.
bool makeWakeupPair(FECHost *host)
{
   int pair[2];
   if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      host->wakeup[0] = host->wakeup[1] = -1;
      return false;
   }
   if (!setNonBlocking(pair[0]) || !setNonBlocking(pair[1])) {
      Log("%s: Failed to set wakeup pair nonblocking\n", host->name);
      close(pair[0]);
      close(pair[1]);
      host->wakeup[0] = host->wakeup[1] = -1;
      return false;
   }
   host->wakeup[0] = pair[0];
   host->wakeup[1] = pair[1];
   return true;
}

void closeWakeupPair(FECHost *host)
{
   for (int &fd : host->wakeup) {
      if (fd >= 0) {
         close(fd);
         fd = -1;
      }
   }
}

// Starts the retry clock afresh, so the first attempt to restore the pair comes 4 seconds from
// now.
void enterFallback(FECHost *host)
{
   host->lastPairAttempt = FECHost_GetTime();
   host->retryInterval = kFallbackFirstRetryS;
}

// Writes the wake-up byte when the thread waits and no byte is pending; lock held.
void wakeIfWaiting(FECHost *host)
{
   if (host->wakeup[1] < 0 || !host->inSelect || host->wakePending) {
      return;
   }
   const char byte = 1;
   for (;;) {
      const ssize_t n = write(host->wakeup[1], &byte, 1);
      if (n == 1) {
         host->wakePending = true;
         return;
      }
      const int err = errno;
      const bool retry = n < 0 && err == EINTR;
      Log("%s: failed to wake up host thread, errno %d, %s\n", host->name, err,
          retry ? "retrying" : "skipping");
      if (!retry) {
         return;
      }
   }
}

// The descriptor number travels inside the data pointer itself, so nothing has to be freed. The
// function's address also marks such entries for takeAtStop.
void deferredCloseCb(void *data)
{
   close(static_cast<int>(reinterpret_cast<intptr_t>(data)));
}

// The wait deadline of the next pass; in fallback mode it also retries the wake-up pair.
double nextDeadline(FECHost *host, double now)
{
   double deadline = now + kNormalWaitS;
   if (host->wakeup[0] < 0) {
      const double since = now - host->lastPairAttempt;
      // A negative difference means the clock reads earlier than the last attempt; retrying at
      // once avoids waiting for it to catch up.
      if (since > host->retryInterval || since < 0) {
         host->lastPairAttempt = now;
         if (makeWakeupPair(host)) {
            Log("%s: wakeup connection restored. Resuming normal operation", host->name);
         } else if (host->retryInterval < kFallbackRetryCapS) {
            host->retryInterval += kFallbackRetryStepS;
         }
      }
      // Tested again because the attempt above may have restored the pair. Without one, new timers
      // and watches are noticed only when a wait ends, hence the short limit.
      if (host->wakeup[0] < 0) {
         deadline = now + kFallbackWaitS;
      }
   }
   if (!host->timers.empty()) {
      // The list is sorted, so its front is the earliest timer. If it is already overdue, the wait
      // becomes a mere check of the descriptors.
      deadline = std::min(deadline, host->timers.front().dueTime);
   }
   return deadline;
}

// Waits for readability until the deadline; lock held on entry and exit. False on a failure
// that ends the thread.
bool waitReadable(FECHost *host, std::vector<pollfd> &fds)
{
   // Set before the lock goes: a change made between the release and ppoll then still writes its
   // byte, and ppoll returns at once.
   host->inSelect = true;
   MXUser_ReleaseRecLock(host->lock);
   int n;
   for (;;) {
      // Pacing timers are tens of microseconds apart: the wait keeps nanoseconds.
      const double left = std::clamp(host->deadline - FECHost_GetTime(), 0.0, 1e6);
      // Split into whole seconds and the rest: 0.25 s left gives 0 s and 250000000 ns. After EINTR
      // the time left is worked out again, so signals do not lengthen the wait.
      timespec timeout;
      timeout.tv_sec = static_cast<time_t>(left);
      timeout.tv_nsec = static_cast<long>((left - static_cast<double>(timeout.tv_sec)) * 1e9);
      n = ppoll(fds.data(), fds.size(), &timeout, nullptr);
      if (n >= 0 || errno != EINTR) {
         break;
      }
   }
   // Saved because taking the lock may overwrite errno before it is reported.
   const int err = errno;
   MXUser_AcquireRecLock(host->lock);
   host->inSelect = false;
   if (n < 0) {
      errno = err;
      Posix_Perror("poll");
      Warning("%s: Failed in select()!\n", host->name);
      return false;
   }
   return true;
}

// Empties the pair so that poll stops reporting it. End of stream or a real error closes both ends
// and switches to fallback mode; EAGAIN and EINTR are harmless.
void drainWakeup(FECHost *host)
{
   char buf[kWakeDrainBytes];
   const ssize_t n = recv(host->wakeup[0], buf, sizeof buf, 0);
   if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      const int err = n < 0 ? errno : 0;
      closeWakeupPair(host);
      enterFallback(host);
      Warning("%s: recv on wakeup pipe returned %d, error 0x%08x. Entering no-wakeup fallback "
              "mode",
              host->name, static_cast<int>(n), static_cast<unsigned>(err));
   }
   // Cleared after a failure as well; otherwise wakeIfWaiting would never write to a restored
   // pair.
   host->wakePending = false;
}

// Serves every ready watched descriptor once, in watch-list order; lock held.
void serveReady(FECHost *host, std::vector<int> &ready)
{
   for (size_t i = 0; i < host->watch.size() && !ready.empty(); i++) {
      // Copied, since the callback runs without the lock and may add or remove watch entries,
      // which can move the vector's storage.
      const WatchEntry entry = host->watch[i];
      auto it = std::find(ready.begin(), ready.end(), entry.fd);
      if (it == ready.end()) {
         continue;
      }
      // Taken off the ready list so that a second watch entry for the same descriptor is not
      // served in this pass. A removal during a callback can shift a later entry past the index;
      // its descriptor, if still readable, is reported by the next poll.
      ready.erase(it);
      MXUser_ReleaseRecLock(host->lock);
      entry.cb(entry.data, entry.fd);
      MXUser_AcquireRecLock(host->lock);
   }
}

// The time is read once, so a callback that schedules itself again for a later moment waits for
// another pass and cannot keep the loop here. An entry due exactly now also waits, as the test is
// strict.
void runDueTimers(FECHost *host)
{
   const double now = FECHost_GetTime();
   while (!host->timers.empty() && host->timers.front().dueTime < now) {
      // Copied and removed before the lock is released: the list may change during the callback,
      // and a cancel from then on finds nothing.
      const TimerEntry entry = host->timers.front();
      host->timers.erase(host->timers.begin());
      MXUser_ReleaseRecLock(host->lock);
      entry.cb(entry.data);
      MXUser_AcquireRecLock(host->lock);
   }
}

// As the thread ends: closes the descriptors due to be closed and takes the releases out of the
// timer list; lock held.
std::vector<TimerEntry> takeAtStop(FECHost *host)
{
   std::vector<TimerEntry> kept, releases;
   for (const TimerEntry &t : host->timers) {
      if (t.cb == deferredCloseCb) {
         deferredCloseCb(t.data);
      } else if (t.runsAtStop) {
         releases.push_back(t);
      } else {
         kept.push_back(t);
      }
   }
   host->timers.swap(kept);
   return releases;
}

void pollLoop(void *arg)
{
   auto *host = static_cast<FECHost *>(arg);
   std::vector<pollfd> fds;
   std::vector<int> ready;
   MXUser_AcquireRecLock(host->lock);
   while (!host->stop.load()) {
      // Worked out before the descriptor list is built, because it may create a new wake-up pair
      // that this very wait should include.
      host->deadline = nextDeadline(host, FECHost_GetTime());
      fds.clear();
      if (host->wakeup[0] >= 0) {
         fds.push_back({host->wakeup[0], POLLIN, 0});
      }
      for (const WatchEntry &w : host->watch) {
         fds.push_back({w.fd, POLLIN, 0});
      }
      if (!waitReadable(host, fds)) {
         break;
      }
      ready.clear();
      for (const pollfd &p : fds) {
         // Errors and hang-ups count as ready too; poll reports them unasked, and the callback
         // gets to see them.
         if (p.revents == 0) {
            continue;
         }
         if (p.fd == host->wakeup[0]) {
            drainWakeup(host);
         } else if (std::find(ready.begin(), ready.end(), p.fd) == ready.end()) {
            // Each descriptor is listed once even if it is watched twice.
            ready.push_back(p.fd);
         }
      }
      // Descriptors come before timers, so a close queued by a read callback can run in the same
      // pass, after that callback has returned.
      serveReady(host, ready);
      runDueTimers(host);
   }
   // Descriptors handed to FECHost_CloseSocket are still closed, and releases still run (outside
   // the host lock: they take their owners' locks). Other timers stay listed but never run, so
   // that their owners can still cancel them (and give back what they hold).
   // A release may destroy a socket, handing its descriptor over to be closed.
   for (std::vector<TimerEntry> releases = takeAtStop(host); !releases.empty();
        releases = takeAtStop(host)) {
      MXUser_ReleaseRecLock(host->lock);
      for (const TimerEntry &t : releases) {
         t.cb(t.data);
      }
      MXUser_AcquireRecLock(host->lock);
   }
   MXUser_ReleaseRecLock(host->lock);
}

void insertTimer(FECHost *host, const TimerEntry &entry)
{
   MXUser_AcquireRecLock(host->lock);
   // The search finds the place behind entries of equal due time. With 1.0, 2.0 and 2.0 listed, a
   // new 2.0 goes last and the thread sleeps on; a new 0.5 goes first and needs a wake-up, since
   // the current deadline is now too late.
   auto pos = std::upper_bound(host->timers.begin(), host->timers.end(), entry.dueTime,
                               [](double due, const TimerEntry &e) { return due < e.dueTime; });
   const bool first = pos == host->timers.begin();
   host->timers.insert(pos, entry);
   if (first) {
      wakeIfWaiting(host);
   }
   MXUser_ReleaseRecLock(host->lock);
}

} // namespace

double FECHost_GetTime(int64_t *ns)
{
   const int64_t now = Hostinfo_SystemTimerNS();
   if (ns != nullptr) {
      *ns = now;
   }
   return static_cast<double>(now) / 1e9;
}

int FECHost_GetErrno()
{
   return errno;
}

FECHost *FECHost_Create(const char *name)
{
   auto *host = new (std::nothrow) FECHost;
   if (host == nullptr) {
      return nullptr;
   }
   host->name = name;
   host->lock = MXUser_CreateRecLock("hostUDP", 0);
   host->watch.reserve(kInitialEntries);
   host->timers.reserve(kInitialEntries);
   FECHost_InitRingLink(&host->listeners);
   if (!makeWakeupPair(host)) {
      enterFallback(host);
      Warning("%s: failed to create a host thread wakeup connection. Entering no-wakeup fallback "
              "mode",
              name);
   }
   return host;
}

bool FECHost_StartPollThread(FECHost *host, const char *threadName)
{
   MXUser_AcquireRecLock(host->lock);
   // Cleared before the thread exists, so a host that was stopped earlier can be started again.
   host->stop.store(false);
   MXUser_ReleaseRecLock(host->lock);
   VThreadID thread = 0;
   const bool started = VThread_CreateThread(pollLoop, host, threadName, &thread);
   MXUser_AcquireRecLock(host->lock);
   host->thread = thread;
   host->threadRunning = started;
   MXUser_ReleaseRecLock(host->lock);
   return started;
}

void FECHost_StopPollThread(FECHost *host)
{
   if (!host->threadRunning) {
      return;
   }
   MXUser_AcquireRecLock(host->lock);
   host->stop.store(true);
   wakeIfWaiting(host);
   // The lock must be free while waiting for the thread, which needs it to leave its wait and
   // finish its last round.
   MXUser_ReleaseRecLock(host->lock);
   VThread_DestroyThread(host->thread);
   MXUser_AcquireRecLock(host->lock);
   host->threadRunning = false;
   MXUser_ReleaseRecLock(host->lock);
}

void FECHost_CleanupOnExit(FECHost *host, FECHostListenerCleanupFn cleanup)
{
   if (cleanup != nullptr) {
      cleanup(&host->listeners);
   }
}

// Accepts null. Timers still listed are dropped with the host and their callbacks do not run.
void FECHost_Destroy(FECHost *host)
{
   if (host == nullptr) {
      return;
   }
   VERIFY(!host->threadRunning);
   closeWakeupPair(host);
   MXUser_DestroyRecLock(host->lock);
   delete host;
}

void FECHost_ScheduleCallback(FECHost *host, FECHostTimerCb cb, void *data, double dueTime)
{
   insertTimer(host, TimerEntry{dueTime, data, cb});
}

void FECHost_ScheduleRelease(FECHost *host, FECHostTimerCb cb, void *data, double dueTime)
{
   insertTimer(host, TimerEntry{dueTime, data, cb, true});
}

// False can also mean that the poll thread has already taken the entry and is running its callback
// now, so the caller must not assume that data is out of use.
bool FECHost_CancelCallback(FECHost *host, FECHostTimerCb cb, void *data)
{
   MXUser_AcquireRecLock(host->lock);
   auto it = std::find_if(host->timers.begin(), host->timers.end(),
                          [&](const TimerEntry &e) { return e.cb == cb && e.data == data; });
   const bool found = it != host->timers.end();
   if (found) {
      host->timers.erase(it);
   }
   MXUser_ReleaseRecLock(host->lock);
   return found;
}

void FECHostRemoveWatchFd(FECHost *host, int fd)
{
   auto it = std::find_if(host->watch.begin(), host->watch.end(),
                          [fd](const WatchEntry &e) { return e.fd == fd; });
   if (it != host->watch.end()) {
      host->watch.erase(it);
   }
}

void FECHost_SetReadableCb(FECHost *host, int fd, void *data, FECHostReadableCb cb)
{
   MXUser_AcquireRecLock(host->lock);
   // Adding does not look for an existing entry, so a second call for the same descriptor appends
   // another one.
   if (cb != nullptr) {
      host->watch.push_back(WatchEntry{fd, data, cb});
   } else {
      FECHostRemoveWatchFd(host, fd);
   }
   // A waiting ppoll holds a copy of the old descriptor list and has to be ended for the change to
   // count.
   wakeIfWaiting(host);
   MXUser_ReleaseRecLock(host->lock);
}

int FECHost_CloseSocket(FECHost *host, int fd)
{
   MXUser_AcquireRecLock(host->lock);
   // Removed first, so later passes do not poll a number that the system may hand out again once
   // it is closed.
   FECHostRemoveWatchFd(host, fd);
   MXUser_ReleaseRecLock(host->lock);
   if (!FECHost_IsPollThreadRunning(host)) {
      // No callback can be running for fd, and no timer would ever close it.
      deferredCloseCb(reinterpret_cast<void *>(intptr_t{fd}));
      return 0;
   }
   // Due at once, but run by the poll thread behind any callback in progress. The scheduling also
   // wakes a waiting thread if this entry comes first.
   FECHost_ScheduleCallback(host, deferredCloseCb, reinterpret_cast<void *>(intptr_t{fd}),
                            FECHost_GetTime());
   return 0;
}

void FECHost_InitRingLink(FECHostRingLink *link)
{
   link->prev = link->next = link;
}

void FECHost_AddListener(FECHostRingLink *link, FECHost *host)
{
   MXUser_AcquireRecLock(host->lock);
   // The link goes in just before the head, which is the tail of the ring, so a walk along next
   // meets listeners in the order they were added.
   FECHostRingLink *head = &host->listeners;
   link->next = head;
   link->prev = head->prev;
   head->prev->next = link;
   head->prev = link;
   MXUser_ReleaseRecLock(host->lock);
}

void FECHost_RemoveListener(FECHostRingLink *link, FECHost *host)
{
   MXUser_AcquireRecLock(host->lock);
   link->prev->next = link->next;
   link->next->prev = link->prev;
   // Pointing the link at itself makes a second removal harmless: it would only rewrite its own
   // pointers.
   FECHost_InitRingLink(link);
   MXUser_ReleaseRecLock(host->lock);
}

void FECHost_Lock(FECHost *host)
{
   MXUser_AcquireRecLock(host->lock);
}

void FECHost_Unlock(FECHost *host)
{
   MXUser_ReleaseRecLock(host->lock);
}

void FECHost_RunDueCallbacks(FECHost *host)
{
   MXUser_AcquireRecLock(host->lock);
   // With no poll thread, the caller is the sole runner of timers. It must not hold the host lock,
   // or the callbacks would run with it still held.
   VERIFY(!host->threadRunning);
   runDueTimers(host);
   MXUser_ReleaseRecLock(host->lock);
}

bool FECHost_IsPollThreadRunning(FECHost *host)
{
   MXUser_AcquireRecLock(host->lock);
   const bool running = host->threadRunning;
   MXUser_ReleaseRecLock(host->lock);
   return running;
}

bool FECHost_InFallbackMode(FECHost *host)
{
   MXUser_AcquireRecLock(host->lock);
   const bool fallback = host->wakeup[0] < 0;
   MXUser_ReleaseRecLock(host->lock);
   return fallback;
}
