// The default poll implementation: poll(2) over per-class descriptor tables, a sorted main-loop
// list, timers in a balanced tree, self-pipe wake-ups, and one exclusive lock dropped while waiting
// in poll(2) and while a callback runs. Entries carry references so that a walk that fires
// callbacks keeps removed entries valid until it is done; a removed entry never runs again.
//
// Timers are ordered by deadline, and among equal deadlines the one queued last comes first (as
// in a list where each goes in front of its equals). A walk over the due timers fires the first
// eligible one, then looks again from where that one was: everything before it was passed over for
// good, unless a timer is queued there meanwhile, which moves the walk's place back to it.

#include "pollDefaultInt.h"

#include "hostinfo.h"
#include "log.h"
#include "userlock.h"
#include "util.h"
#include "vlkAssert.h"

#include <boost/intrusive/set.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kNumClasses = POLL_MAX_CLASS + 1;
constexpr int kMaxEntries = POLL_MAX_ENTRIES;
constexpr int64_t kEarlyWindowUs = 2000;
constexpr int64_t kLateForSkipUs = 1000000;
constexpr int32_t kSkipFailures = 10;
constexpr int64_t kLateForBackoffUs = 1000;
constexpr int32_t kBackoffFailures = 100;
constexpr int64_t kBackoffUs = 1000;
constexpr int kEbadfBug = 5543;
constexpr int kTooManyReadyBug = 12400;
constexpr MX_Rank kPollLockRank = 0xf0007050;

namespace bi = boost::intrusive;
using TimerHook = bi::set_member_hook<bi::link_mode<bi::normal_link>>;

struct Entry {
   Entry *next;
   int32_t refCount;
   PollClassSet classSet;
   uint32_t flags;
   bool onQueue;
   PollerFunction fn;
   void *clientData;
   int64_t key; // timers: deadline (us); main loop: ordering key; devices: 0
   MXUserRecLock *lock;
   bool removed;
   int32_t lockFailures;
   int64_t info; // descriptor, timer period (or 0), or -1
   int64_t backoffUntil;
   PollEventType type;
   uint64_t firedInWalk; // the timer walk that last fired it
   uint64_t seq;         // timers: when it was queued; among equal deadlines the latest goes first
   TimerHook byDeadline; // timers: in State::timers
   TimerHook byCallback; // timers: in State::timersByCallback
};

// A place in the timer order: deadline, then queueing order from the latest.
struct TimerPlace {
   int64_t key;
   uint64_t seq;
};

bool before(int64_t keyA, uint64_t seqA, int64_t keyB, uint64_t seqB)
{
   return keyA != keyB ? keyA < keyB : seqA > seqB;
}

struct TimerOrder {
   bool operator()(const Entry &a, const Entry &b) const
   {
      return before(a.key, a.seq, b.key, b.seq);
   }
   bool operator()(const Entry &a, const TimerPlace &p) const
   {
      return before(a.key, a.seq, p.key, p.seq);
   }
   bool operator()(const TimerPlace &p, const Entry &a) const
   {
      return before(p.key, p.seq, a.key, a.seq);
   }
};

// What Poll_CallbackRemove matches a timer by.
struct CallbackId {
   PollerFunction fn;
   void *clientData;
   PollClassSet classSet;
   uint32_t flags;
   bool operator<(const CallbackId &o) const
   {
      if (fn != o.fn) {
         return reinterpret_cast<uintptr_t>(fn) < reinterpret_cast<uintptr_t>(o.fn);
      }
      if (clientData != o.clientData) {
         return reinterpret_cast<uintptr_t>(clientData) < reinterpret_cast<uintptr_t>(o.clientData);
      }
      if (classSet != o.classSet) {
         return classSet < o.classSet;
      }
      return flags < o.flags;
   }
};

CallbackId idOf(const Entry &e)
{
   return {e.fn, e.clientData, e.classSet, e.flags};
}

// Timers by callback, each callback's in timer order, so its first match is found at once.
struct ByCallbackOrder {
   bool operator()(const Entry &a, const Entry &b) const
   {
      const CallbackId ia = idOf(a), ib = idOf(b);
      if (ia < ib || ib < ia) {
         return ia < ib;
      }
      return TimerOrder()(a, b);
   }
   bool operator()(const Entry &a, const CallbackId &id) const { return idOf(a) < id; }
   bool operator()(const CallbackId &id, const Entry &a) const { return id < idOf(a); }
};

using TimerSet = bi::set<Entry, bi::member_hook<Entry, TimerHook, &Entry::byDeadline>,
                         bi::compare<TimerOrder>, bi::constant_time_size<false>>;
using TimerIndex = bi::multiset<Entry, bi::member_hook<Entry, TimerHook, &Entry::byCallback>,
                                bi::compare<ByCallbackOrder>, bi::constant_time_size<false>>;

// A walk over the due timers under way (there can be several: other classes, other threads, a
// callback running a loop of its own); it goes on from resume.
struct TimerWalk {
   TimerWalk *next;
   uint64_t id;
   TimerPlace resume;
};

struct WakeRecord {
   bool changed;
   int32_t pollers;
   bool wakePending;
   int readFd;
   int writeFd;
};

struct Slot {
   Entry *reader;
   Entry *writer;
   int32_t fd;
   int32_t events; // POLLIN | POLLOUT
};

// Grows with the descriptors watched (at most kMaxEntries), so that an idle class holds nothing.
struct ClassTable {
   std::vector<Slot> slots;
};

struct State {
   Entry *lists[4]; // main loop and devices by type; timers are in timers
   TimerSet timers;
   TimerIndex timersByCallback;
   TimerWalk *walks;
   uint64_t timerSeq;
   Entry *freeList;
   WakeRecord wake[kNumClasses];
   MXUserExclLock *lock;
   PollInvoker invoker;
   void *invokerData;
   int64_t mainLoopKey;
   int32_t mainLoopCount;
   uint64_t timerWalks;
   ClassTable tables[kNumClasses];
};

State *state;
PollOptions pendingOptions; // from Poll_InitDefaultEx, read by the next Init

int64_t nowUs() { return Hostinfo_SystemTimerNS() / 1000; }

int lowestClass(PollClassSet set) { return __builtin_ctzll(set); }

// Classes 0 to 4 share class 0's wake record; class 5 has its own.
WakeRecord &wakeOf(int pollClass) { return state->wake[pollClass == POLL_CLASS_SOCKET ? 5 : 0]; }

void lockPoll() { MXUser_AcquireExclLock(state->lock); }
void unlockPoll() { MXUser_ReleaseExclLock(state->lock); }

void wake(WakeRecord &w)
{
   if (!w.wakePending) {
      const char zero = 0;
      if (write(w.writeFd, &zero, 1) == 1) {
         w.wakePending = true;
      }
   }
}

void release(Entry *e)
{
   if (--e->refCount == 0) {
      e->next = state->freeList;
      state->freeList = e;
   }
}

Entry *newEntry()
{
   Entry *e = state->freeList;
   if (e != nullptr) {
      state->freeList = e->next;
      *e = Entry{};
   } else {
      e = new Entry{};
   }
   return e;
}

// Queues a timer; walks under way that have gone past its place go back to it, except the one
// that just fired it (it cannot fire again in that walk).
void queueTimer(Entry *e)
{
   e->seq = ++state->timerSeq;
   state->timers.insert(*e);
   state->timersByCallback.insert(*e);
   e->onQueue = true;
   for (TimerWalk *w = state->walks; w != nullptr; w = w->next) {
      if (e->firedInWalk != w->id && before(e->key, e->seq, w->resume.key, w->resume.seq)) {
         w->resume = {e->key, e->seq};
      }
   }
}

// Puts a timer back at the place it was taken from, which no walk has passed since.
void restoreTimer(Entry *e, TimerPlace place)
{
   e->key = place.key;
   e->seq = place.seq;
   state->timers.insert(*e);
   state->timersByCallback.insert(*e);
   e->onQueue = true;
}

void unqueueTimer(Entry *e)
{
   state->timers.erase(state->timers.iterator_to(*e));
   state->timersByCallback.erase(state->timersByCallback.iterator_to(*e));
   e->onQueue = false;
}

// The first timer of class c, or null.
Entry *firstTimerOf(int c)
{
   for (Entry &t : state->timers) {
      if (t.classSet & (PollClassSet{1} << c)) {
         return &t;
      }
   }
   return nullptr;
}

// Inserts before the first entry whose key is greater than or equal to e's.
void insertSorted(Entry *e)
{
   Entry **link = &state->lists[e->type];
   while (*link != nullptr && (*link)->key < e->key) {
      link = &(*link)->next;
   }
   e->next = *link;
   *link = e;
   e->onQueue = true;
}

void unlinkFromList(Entry *e)
{
   for (Entry **link = &state->lists[e->type]; *link != nullptr; link = &(*link)->next) {
      if (*link == e) {
         *link = e->next;
         break;
      }
   }
   e->next = nullptr;
   e->onQueue = false;
}

Slot *findSlot(ClassTable &t, int fd)
{
   for (Slot &s : t.slots) {
      if (s.fd == fd) {
         return &s;
      }
   }
   return nullptr;
}

// Takes the entry out of every slot of its classes; empty slots are filled with the last one.
void removeFromTables(Entry *e)
{
   for (int c = 0; c < kNumClasses; c++) {
      if ((e->classSet & (PollClassSet{1} << c)) == 0) {
         continue;
      }
      ClassTable &t = state->tables[c];
      Slot *s = findSlot(t, static_cast<int>(e->info));
      if (s == nullptr) {
         continue;
      }
      if (s->reader == e) {
         s->reader = nullptr;
         s->events &= ~POLLIN;
      }
      if (s->writer == e) {
         s->writer = nullptr;
         s->events &= ~POLLOUT;
      }
      if (s->events == 0) {
         *s = t.slots.back();
         t.slots.pop_back();
      }
      wakeOf(c).changed = true;
   }
}

// Unlinks a queued entry and drops the list's reference.
void dequeue(Entry *e)
{
   if (!e->onQueue) {
      return;
   }
   if (e->type == POLL_REALTIME) {
      unqueueTimer(e);
      release(e);
      return;
   }
   unlinkFromList(e);
   if (e->type == POLL_MAIN_LOOP) {
      state->mainLoopCount--;
   } else if (e->type == POLL_DEVICE) {
      removeFromTables(e);
   }
   release(e);
}

int registerEntry(PollClassSet classSet, int flags, PollerFunction fn, void *clientData,
                  PollEventType type, int64_t info, MXUserRecLock *lock, int32_t lockFailures)
{
   VERIFY(static_cast<int>(type) != -1);
   VERIFY(static_cast<int>(type) != 0);
   VERIFY(classSet != 0 && lowestClass(classSet) <= POLL_MAX_CLASS);
   Entry *e = newEntry();
   e->refCount = 1;
   e->classSet = classSet;
   e->flags = static_cast<uint32_t>(flags);
   e->fn = fn;
   e->clientData = clientData;
   e->lock = lock;
   e->removed = false;
   e->lockFailures = lockFailures;
   e->type = type;
   const int low = lowestClass(classSet);

   switch (type) {
   case POLL_DEVICE: {
      e->info = info;
      e->key = 0;
      const int fd = static_cast<int>(info);
      for (int c = 0; c < kNumClasses; c++) {
         if ((classSet & (PollClassSet{1} << c)) == 0) {
            continue;
         }
         ClassTable &t = state->tables[c];
         Slot *s = findSlot(t, fd);
         if (s == nullptr) {
            if (static_cast<int>(t.slots.size()) == kMaxEntries) {
               Warning("POLL: reached limit of %d events in class %d\n", kMaxEntries, c);
               removeFromTables(e);
               release(e);
               return POLL_STATUS_LIMIT;
            }
            s = &t.slots.emplace_back(Slot{nullptr, nullptr, fd, 0});
         }
         if (flags & POLL_FLAG_WRITE) {
            s->events |= POLLOUT;
            s->writer = e;
         }
         if (flags & POLL_FLAG_READ) {
            s->events |= POLLIN;
            s->reader = e;
         }
      }
      WakeRecord &w = wakeOf(low);
      w.changed = true;
      e->next = state->lists[POLL_DEVICE];
      state->lists[POLL_DEVICE] = e;
      e->onQueue = true;
      if (w.pollers > 0) {
         wake(w);
      }
      break;
   }
   case POLL_MAIN_LOOP:
      if (state->mainLoopCount >= kMaxEntries) {
         release(e);
         return POLL_STATUS_LIMIT;
      }
      e->info = -1;
      if (info != 0) {
         state->mainLoopKey += info;
         e->key = state->mainLoopKey;
      } else {
         e->key = 0;
      }
      insertSorted(e);
      state->mainLoopCount++;
      break;
   case POLL_REALTIME: {
      e->info = (flags & POLL_FLAG_PERIODIC) ? info : 0;
      e->key = nowUs() + info;
      e->backoffUntil = 0;
      queueTimer(e);
      WakeRecord &w = wakeOf(low);
      if (w.pollers > 0 && firstTimerOf(low) == e) {
         wake(w);
      }
      break;
   }
   default:
      NOT_REACHED();
   }
   return POLL_STATUS_OK;
}

// Runs one entry with the poll lock dropped; false when it was removed or its lock was busy.
bool runEntry(Entry *e)
{
   if (e->removed) {
      return false;
   }
   if (e->lock != nullptr && !MXUser_TryAcquireRecLock(e->lock)) {
      e->lockFailures++;
      return false;
   }
   unlockPoll();
   if (state->invoker != nullptr) {
      state->invoker(e->fn, e->clientData, state->invokerData);
   } else {
      e->fn(e->clientData);
   }
   if (e->lock != nullptr) {
      MXUser_ReleaseRecLock(e->lock);
   }
   lockPoll();
   e->lockFailures = 0;
   return true;
}

// Fires a device or main-loop entry; a one-shot leaves its list first and comes back when its lock
// was busy.
void fire(Entry *e)
{
   e->refCount++;
   const bool periodic = (e->flags & POLL_FLAG_PERIODIC) != 0;
   if (!periodic) {
      dequeue(e);
   }
   const bool ran = runEntry(e);
   if (!periodic) {
      if (ran) {
         e->removed = true;
      } else if (!e->removed) {
         if (e->type == POLL_MAIN_LOOP) {
            e->refCount++;
            insertSorted(e);
            state->mainLoopCount++;
         } else {
            registerEntry(e->classSet, static_cast<int>(e->flags), e->fn, e->clientData, e->type,
                          e->info, e->lock, e->lockFailures);
            e->removed = true;
         }
      }
   }
   release(e);
}

void runMainLoop(PollClass c)
{
   Entry *snapshot[kMaxEntries + 1];
   int n = 0;
   for (Entry *e = state->lists[POLL_MAIN_LOOP]; e != nullptr && n <= kMaxEntries; e = e->next) {
      if (e->classSet & (PollClassSet{1} << c)) {
         e->refCount++;
         snapshot[n++] = e;
      }
   }
   for (int i = 0; i < n; i++) {
      if (snapshot[i]->onQueue) {
         fire(snapshot[i]);
      }
      release(snapshot[i]);
   }
}

// A timer whose lock stayed busy ends the walk unless it is long overdue and keeps failing.
bool busyTimerEndsWalk(const Entry *e, int64_t now)
{
   return !(now - e->key > kLateForSkipUs && e->lockFailures > kSkipFailures);
}

void runTimers(PollClass c)
{
   const int64_t now = nowUs();
   TimerWalk walk{state->walks, ++state->timerWalks, {INT64_MIN, UINT64_MAX}};
   state->walks = &walk;
   for (;;) {
      Entry *e = nullptr;
      for (auto it = state->timers.lower_bound(walk.resume, TimerOrder());
           it != state->timers.end() && it->key <= now + kEarlyWindowUs; ++it) {
         const bool periodic = (it->flags & POLL_FLAG_PERIODIC) != 0;
         // Every entry fires at most once per walk, so a short period cannot fire forever.
         if ((it->classSet & (PollClassSet{1} << c)) != 0 && (periodic || it->key <= now) &&
             it->firedInWalk != walk.id) {
            e = &*it;
            break;
         }
      }
      if (e == nullptr) {
         break;
      }
      const TimerPlace place{e->key, e->seq};
      walk.resume = {e->key, e->seq - 1}; // just behind e
      unqueueTimer(e);
      e->firedInWalk = walk.id;
      e->refCount++;
      if (e->flags & POLL_FLAG_PERIODIC) {
         e->key = now + e->info;
         queueTimer(e);
         if (runEntry(e)) {
            e->backoffUntil = 0;
            release(e);
            continue;
         }
         if (!e->removed) {
            unqueueTimer(e);
            restoreTimer(e, place);
         }
      } else {
         if (runEntry(e)) {
            e->removed = true;
            release(e);
            release(e);
            continue;
         }
         if (e->removed) {
            release(e);
            release(e);
            continue;
         }
         restoreTimer(e, place);
      }
      const bool ends = busyTimerEndsWalk(e, now);
      release(e);
      if (ends) {
         break;
      }
   }
   state->walks = walk.next;
}

int64_t waitBeforePoll(PollClass c, int64_t timeoutUs)
{
   const int64_t now = nowUs();
   Entry *t = firstTimerOf(c);
   if (t == nullptr) {
      return timeoutUs;
   }
   int64_t w;
   if (now - t->key > kLateForBackoffUs && t->lockFailures > kBackoffFailures) {
      if (t->lockFailures % 10 == 0 && now - t->backoffUntil > 300) {
         t->backoffUntil = now + kBackoffUs;
         w = kBackoffUs;
      } else if (t->backoffUntil - now > 299) {
         w = t->backoffUntil - now;
         VERIFY(w <= kBackoffUs);
      } else {
         w = 0;
      }
   } else {
      w = t->key > now ? t->key - now : 0;
   }
   return w < timeoutUs ? w : timeoutUs;
}

void dumpBadDescriptors(PollClass c, const struct pollfd *fds, int nfds)
{
   for (int i = 0; i < nfds; i++) {
      const short ev = fds[i].events;
      Log("POLL fds %d: %c%c\n", fds[i].fd, (ev & (POLLIN | POLLERR | POLLHUP)) ? 'r' : '-',
          (ev & (POLLOUT | POLLERR | POLLHUP)) ? 'w' : '-');
   }
   Log("POLL class %d\n", c);
   for (Entry *e = state->lists[POLL_DEVICE]; e != nullptr; e = e->next) {
      const bool good = fcntl(static_cast<int>(e->info), F_GETFD) != -1;
      Log("POLL func %p(%p) flags %#x count %d onQueue %d handle %ld %s\n",
          reinterpret_cast<void *>(e->fn), e->clientData, e->flags, e->refCount, e->onQueue,
          static_cast<long>(e->info), good ? "good" : "bad");
   }
   Panic("VERIFY %s:%d bugNr=%d\n", __FILE__, __LINE__, kEbadfBug);
}

// A descriptor poll(2) reported invalid: its entries are removed (and reported unless one of them
// asked for silence).
void invalidDescriptor(ClassTable &t, const struct pollfd &pfd)
{
   Slot *s = findSlot(t, pfd.fd);
   if (s == nullptr) {
      return;
   }
   Entry *reader = s->reader;
   Entry *writer = s->writer;
   const bool quiet = (reader != nullptr && (reader->flags & POLL_FLAG_NO_BULL)) ||
                      (writer != nullptr && (writer->flags & POLL_FLAG_NO_BULL));
   if (!quiet) {
      Log("POLL invalid fd %d events %#x revents %#x reader cbFn %p writer cbFn %p\n", pfd.fd,
          static_cast<unsigned>(pfd.events), static_cast<unsigned>(pfd.revents),
          reader ? reinterpret_cast<void *>(reader->fn) : nullptr,
          writer ? reinterpret_cast<void *>(writer->fn) : nullptr);
   }
   for (Entry *e : {reader, writer}) {
      if (e != nullptr && e->onQueue) {
         Log("POLL: deleting entry %p for invalid fd %d\n", static_cast<void *>(e), pfd.fd);
         e->removed = true;
         dequeue(e); // may move the table's last slot into this one
      }
   }
}

void pollStep(PollClass c, int64_t waitUs)
{
   ClassTable &t = state->tables[c];
   if (waitUs == 0 && t.slots.empty()) {
      return;
   }
   struct pollfd fds[kMaxEntries + 1];
   const int n = static_cast<int>(t.slots.size());
   for (int i = 0; i < n; i++) {
      fds[i] = {t.slots[i].fd, static_cast<short>(t.slots[i].events), 0};
   }
   WakeRecord &w = wakeOf(c);
   fds[n] = {w.readFd, POLLIN, 0};
   w.changed = false;
   w.pollers++;
   unlockPoll();
   const int timeoutMs = static_cast<int>((waitUs + 999) / 1000);
   int ready = poll(fds, static_cast<nfds_t>(n + 1), timeoutMs);
   const int pollErrno = errno;
   lockPoll();
   w.pollers--;
   if (w.wakePending && w.pollers == 0) {
      char byte;
      while (read(w.readFd, &byte, 1) == 1) {
      }
      w.wakePending = false;
   }
   if (ready > 0 && fds[n].revents != 0) {
      ready--; // the wake pipe is never a ready descriptor
   }
   // Unchanged since poll(2) began, the table's slots still match fds index by index.
   if (w.changed) {
      return;
   }
   if (ready <= 0) {
      if (ready < 0 && pollErrno == EBADF) {
         dumpBadDescriptors(c, fds, n);
      }
      return;
   }
   constexpr short kReadable = POLLIN | POLLERR | POLLHUP;
   constexpr short kWritable = POLLOUT | POLLERR | POLLHUP;
   Entry *collected[kMaxEntries + 1];
   int count = 0;
   int contributed = 0;
   for (int i = 0; i < n && contributed < ready; i++) {
      const short rev = fds[i].revents;
      if (rev == 0 || (rev & POLLNVAL)) {
         continue;
      }
      Entry *reader = (rev & kReadable) ? t.slots[i].reader : nullptr;
      Entry *writer = (rev & kWritable) ? t.slots[i].writer : nullptr;
      if (ready == 1 && reader == nullptr && writer == nullptr) {
         continue;
      }
      contributed++;
      if (reader != nullptr) {
         VERIFY_BUG(kTooManyReadyBug, count < kMaxEntries);
         reader->refCount++;
         collected[count++] = reader;
      }
      if (writer != nullptr && writer != reader) {
         VERIFY_BUG(kTooManyReadyBug, count < kMaxEntries);
         writer->refCount++;
         collected[count++] = writer;
      }
      if (ready == 1) {
         break; // one ready descriptor: its reader, then a different writer
      }
   }
   for (int i = 0; i < n; i++) {
      if (fds[i].revents & POLLNVAL) {
         invalidDescriptor(t, fds[i]);
      }
   }
   for (int i = 0; i < count; i++) {
      if (collected[i]->onQueue) {
         fire(collected[i]);
      }
      release(collected[i]);
   }
}

// ---- The implementation table ----

void implInit()
{
   state = new State{};
   state->lock = MXUser_CreateExclLock("pollDefaultLock", kPollLockRank);
   for (int c : {0, 5}) {
      int fds[2];
      if (pipe(fds) != 0) {
         NOT_IMPLEMENTED();
      }
      if (fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) {
         NOT_IMPLEMENTED();
      }
      if (fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
         NOT_IMPLEMENTED();
      }
      fcntl(fds[0], F_SETFD, FD_CLOEXEC);
      fcntl(fds[1], F_SETFD, FD_CLOEXEC);
      state->wake[c].readFd = fds[0];
      state->wake[c].writeFd = fds[1];
   }
   state->invoker = pendingOptions.invoker;
   state->invokerData = pendingOptions.invokerData;
}

void implExit()
{
   for (int c : {0, 5}) {
      close(state->wake[c].readFd);
      close(state->wake[c].writeFd);
   }
   lockPoll();
   for (Entry *&head : state->lists) {
      while (head != nullptr) {
         Entry *next = head->next;
         delete head;
         head = next;
      }
   }
   state->timersByCallback.clear();
   state->timers.clear_and_dispose([](Entry *e) { delete e; });
   while (state->freeList != nullptr) {
      Entry *next = state->freeList->next;
      delete state->freeList;
      state->freeList = next;
   }
   state->mainLoopCount = 0;
   unlockPoll();
   MXUser_DestroyExclLock(state->lock);
   delete state;
   state = nullptr;
   pendingOptions = PollOptions{};
}

void implLoopTimeout(bool loop, bool *exitFlag, PollClass c, int timeoutUs)
{
   VERIFY(c >= 0 && c <= POLL_MAX_CLASS);
   const auto done = [exitFlag] { return exitFlag != nullptr && *exitFlag; };
   if (done()) {
      Log("Poll: Asked to return before even starting!\n");
      return;
   }
   lockPoll();
   runMainLoop(c);
   if (done()) {
      unlockPoll();
      return;
   }
   for (;;) {
      unlockPoll(); // let waiting registrations in
      lockPoll();
      runTimers(c);
      if (done()) {
         break;
      }
      pollStep(c, timeoutUs == 0 ? 0 : waitBeforePoll(c, timeoutUs));
      if (done() || !loop) {
         break;
      }
      runMainLoop(c);
      if (done()) {
         break;
      }
   }
   unlockPoll();
}

int implCallback(PollClassSet classSet, int flags, PollerFunction fn, void *clientData,
                 PollEventType type, int64_t info, MXUserRecLock *lock)
{
   lockPoll();
   const int status = registerEntry(classSet, flags, fn, clientData, type, info, lock, 0);
   unlockPoll();
   return status;
}

void removeEntry(Entry *e)
{
   e->removed = true;
   dequeue(e);
}

// Removes the first entry of the type's list (in timer order for timers) that match accepts.
template <typename Match>
Entry *removeFirst(PollEventType type, Match match)
{
   if (type == POLL_REALTIME) {
      for (Entry &e : state->timers) {
         if (match(&e)) {
            removeEntry(&e);
            return &e;
         }
      }
      return nullptr;
   }
   for (Entry *e = state->lists[type]; e != nullptr; e = e->next) {
      if (match(e)) {
         removeEntry(e);
         return e;
      }
   }
   return nullptr;
}

bool implCallbackRemove(PollClassSet classSet, int flags, PollerFunction fn, void *clientData,
                        PollEventType type)
{
   lockPoll();
   bool found;
   const CallbackId id{fn, clientData, classSet, static_cast<uint32_t>(flags)};
   if (type == POLL_REALTIME) {
      // The callback's timers in timer order: the first is the one to remove.
      auto it = state->timersByCallback.lower_bound(id, ByCallbackOrder());
      found = it != state->timersByCallback.end() && !(id < idOf(*it));
      if (found) {
         removeEntry(&*it);
      }
   } else {
      found = removeFirst(type, [&](const Entry *e) {
                 return e->fn == fn && e->clientData == clientData && e->classSet == classSet &&
                        e->flags == static_cast<uint32_t>(flags);
              }) != nullptr;
   }
   unlockPoll();
   return found;
}

bool implCallbackRemoveOneByCB(PollClassSet classSet, int flags, PollerFunction fn,
                               PollEventType type, void **clientData)
{
   lockPoll();
   void *data = nullptr;
   const bool found = removeFirst(type, [&](const Entry *e) {
      if (e->fn == fn && e->classSet == classSet && e->flags == static_cast<uint32_t>(flags)) {
         data = e->clientData;
         return true;
      }
      return false;
   }) != nullptr;
   unlockPoll();
   if (found) {
      *clientData = data;
   }
   return found;
}

bool implLockingEnabled() { return true; }

void implNotifyChange(PollClassSet classSet)
{
   lockPoll();
   wake(wakeOf(lowestClass(classSet)));
   unlockPoll();
}

const PollImpl kDefaultImpl = {
   implInit,           implExit,           implLoopTimeout,           implCallback,
   implCallbackRemove, implCallbackRemoveOneByCB, implLockingEnabled, implNotifyChange,
};

} // namespace

const PollImpl *PollDefaultImpl() { return &kDefaultImpl; }

void PollDefaultSetOptions(const PollOptions *options) { pendingOptions = *options; }
