// The log core: admission by level and group, formatting, the log lock, the early-message ring
// buffer, dispatch of lines to the outputs, and output registration.

#include "logInt.h"

#include "str.h"
#include "util.h"
#include "vthreadBase.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

// Two bytes beyond the formatting size: room for an appended newline and the NUL.
char gBigBufferArea[kLogBigBufferFormatBytes + 2];
// Storage of the ring buffer that holds messages logged before an output exists or by an output
// while it writes.
uint8_t gFifoArea[kLogFifoBytes];
LogFifo gFifo = {gFifoArea, 0, 0, 0, kLogFifoBytes};
// Texts taken out of the ring buffer, under the lock and with no dispatch under way.
char gReplayBuffer[kLogReplayBytes];

// The thresholds start at info for the outputs and none for stderr, the same pair recomputeLevels
// restores when no output is left. Messages are thus admitted, and queued, before any output is
// added.
LogState gState = {
    "logLock",    {nullptr},        0xff000002, {false}, {0}, {0},     VLK_LOG_INFO,
    VLK_LOG_NONE, {gBigBufferArea}, &gFifo,     0,       {},  nullptr, 0,
};

// Outputs unregistered while a dispatch was under way; guarded by the lock. Never destroyed, so
// a message logged during exit still finds it.
std::vector<LogOutput *> &pendingFree()
{
   static auto *outputs = new std::vector<LogOutput *>;
   return *outputs;
}

// Each pointer is null until storeOnce fills it. The copies are never replaced or freed, so a
// pointer handed out by LogGetProductInfo stays valid.
std::atomic<const char *> gProductName{nullptr};
std::atomic<const char *> gProductVersion{nullptr};
std::atomic<const char *> gProductBuild{nullptr};
std::atomic<const char *> gProductOption{nullptr};

// Thresholds are plain integers that admitted reads without the log lock while setters may be
// writing them, so both sides use atomic access. Relaxed order is enough because no other data is
// published through them.
int32_t loadLevel(const int32_t *level)
{
   return __atomic_load_n(level, __ATOMIC_RELAXED);
}

void storeLevel(int32_t *level, int32_t value)
{
   __atomic_store_n(level, value, __ATOMIC_RELAXED);
}

// The threshold pair of a group: the default pair for 0 and for numbers above the table.
void groupPair(LogState *state, uint32_t group, int32_t **logLevel, int32_t **stderrLevel)
{
   // Group numbers start at 1 while the table starts at 0: group 1 uses gLogGroups[0].
   if (group >= 1 && group <= VLK_LOG_NUM_GROUPS) {
      *logLevel = &gLogGroups[group - 1].minLogLevel;
      *stderrLevel = &gLogGroups[group - 1].minStderrLevel;
   } else {
      *logLevel = &state->level;
      *stderrLevel = &state->stderrLevel;
   }
}

// One threshold of a group for the level getters and setters; null for a group above the table.
int32_t *levelSlot(uint32_t group, bool stderrSide)
{
   // Differs on purpose from groupPair, which falls back to the default pair: setting the level of
   // an unknown group must not change the default thresholds.
   if (group > VLK_LOG_NUM_GROUPS) {
      return nullptr;
   }
   int32_t *logLevel;
   int32_t *stderrLevel;
   groupPair(&gState, group, &logLevel, &stderrLevel);
   return stderrSide ? stderrLevel : logLevel;
}

// Whether this thread's messages less severe than errors are dropped (Log_SetThreadQuiet).
thread_local bool tQuiet = false;

// Whether a message of the level word passes either threshold; checked before anything else so a
// disabled level costs a few loads and compares.
inline bool admitted(LogState *state, uint32_t levelWord)
{
   // Levels above the table count as info.
   const int32_t level = Log_MapByLevel(levelWord & VLK_LOG_LEVEL_MASK)->level;
   // Audit messages pass whatever the thresholds say.
   if (level == VLK_LOG_AUDIT) {
      return true;
   }

   int32_t *logLevel;
   int32_t *stderrLevel;
   groupPair(state, levelWord >> VLK_LOG_GROUP_SHIFT, &logLevel, &stderrLevel);
   // Less severe levels have higher numbers, so a threshold admits its own level and everything
   // below it. One passing side is enough here; LogAddNewMessage works out which.
   return loadLevel(logLevel) >= level || loadLevel(stderrLevel) >= level;
}

// Compares pointers without following them, so it can be asked about an output that has been
// unregistered.
bool isRegistered(const LogState *state, const LogOutput *output)
{
   for (uint32_t i = 0; i < state->numOutputs; i++) {
      if (state->outputs[i] == output) {
         return true;
      }
   }
   return false;
}

bool knownType(uint32_t type)
{
   return type == kLogOutputFile || type == kLogOutputStdio || type == kLogOutputSyslog ||
          type == kLogOutputCustom || type == kLogOutputExclusive;
}

// The state's pair follows the outputs: the highest output level, the first output's stderr
// level; (info, none) without outputs.
void recomputeLevels(LogState *state)
{
   if (state->numOutputs == 0) {
      storeLevel(&state->level, VLK_LOG_INFO);
      storeLevel(&state->stderrLevel, VLK_LOG_NONE);
      return;
   }
   int32_t highest = VLK_LOG_NONE;
   // The default threshold must be the highest of all, or a message wanted by the most verbose
   // output would be dropped before dispatch. passesLevel then filters for the quieter ones.
   for (uint32_t i = 0; i < state->numOutputs; i++) {
      highest = std::max(highest, state->outputs[i]->level);
   }
   storeLevel(&state->level, highest);
   storeLevel(&state->stderrLevel, state->outputs[0]->stderrLevel);
}

bool passesLevel(const LogState *state, const LogOutput *output, const LogMsgInfo *info)
{
   // A negative level silences an output completely, even for messages admitted by a group's
   // threshold.
   if (output->level < 0) {
      return false;
   }
   // A group's own threshold has already decided.
   return info->levels != &state->level || info->levelEntry->level <= output->level;
}

// Hands one text ending in '\n' to the outputs: whole to those that take whole messages, line by
// line to the others. Runs under the lock over a snapshot of the outputs, since an output may log,
// or release the lock, while it writes; an output unregistered meanwhile is skipped.
void dispatch(LogState *state, LogMsgInfo *info, size_t length, const char *text)
{
   LogOutput *snapshot[kLogMaxOutputs];
   const uint32_t count = state->numOutputs;
   memcpy(snapshot, state->outputs, count * sizeof snapshot[0]);
   // While this count is above zero, retireOutput parks outputs instead of handing them over for
   // freeing, so the pointers in the snapshot stay valid.
   state->dispatching++;

   bool lineOutputs = false;
   for (uint32_t i = 0; i < count; i++) {
      LogOutput *output = snapshot[i];
      if (!output->wholeMessages) {
         // Outputs that take whole messages are served in this first pass, before the line loop
         // changes info->continuation.
         lineOutputs = true;
      } else if (isRegistered(state, output) && passesLevel(state, output, info)) {
         output->logFn(output, info, length, text);
      }
   }
   if (lineOutputs) {
      const char *line = text;
      const char *end = text + length;
      while (line < end) {
         const char *newline = static_cast<const char *>(memchr(line, '\n', end - line));
         // Text after the last newline still goes out as a final piece. Every line output gets one
         // line before any of them gets the next.
         const char *next = newline != nullptr ? newline + 1 : end;
         for (uint32_t i = 0; i < count; i++) {
            LogOutput *output = snapshot[i];
            if (!output->wholeMessages && isRegistered(state, output) &&
                passesLevel(state, output, info)) {
               output->logFn(output, info, next - line, line);
            }
         }
         // Marks every line after the first: for "a\nb\n" the outputs see "a\n" unmarked and "b\n"
         // as a continuation.
         info->continuation = 1;
         line = next;
      }
   }
   state->dispatching--;
}

// Replays queued messages until the ring buffer is empty. Callers hold the lock and check that no
// dispatch is under way, since a nested replay would overwrite gReplayBuffer while an output is
// still reading it.
void drainFifo(LogState *state)
{
   LogMsgInfo info;
   size_t length;
   while (LogFifoRemoveMsg(state->fifo, sizeof gReplayBuffer, &info, &length, gReplayBuffer)) {
      dispatch(state, &info, length, gReplayBuffer);
   }
}

void makeMsgInfo(LogState *state, const int32_t *levels, const LogLevelEntry *entry,
                 LogMsgInfo *info)
{
   // The zeroed record also supplies the NUL after the thread name, which is cut to one byte less
   // than its field.
   memset(info, 0, sizeof *info);
   info->levels = levels;
   info->levelEntry = entry;
   LogGetTime(info);
   const char *name = VThreadBase_CurName();
   if (name == nullptr || name[0] == '\0') {
      name = "*UNKNOWN*";
   }
   const size_t nameLen = strnlen(name, sizeof info->threadName - 1);
   memcpy(info->threadName, name, nameLen);
   if (state->opIdFunc != nullptr) {
      // The callback fills a fixed field: the last byte is forced to NUL on success, and on
      // failure anything it left behind is wiped.
      if (state->opIdFunc(sizeof info->opId, info->opId)) {
         info->opId[sizeof info->opId - 1] = '\0';
      } else {
         memset(info->opId, 0, sizeof info->opId);
      }
   }
}

// Unregisters outputs for the caller to free once the lock is released; while a dispatch is under
// way they wait in the pending list instead.
void retireOutput(LogState *state, LogOutput *output, std::vector<LogOutput *> *toFree)
{
   if (state->dispatching > 0) {
      pendingFree().push_back(output);
   } else {
      toFree->push_back(output);
   }
}

void collectPending(LogState *state, std::vector<LogOutput *> *toFree)
{
   std::vector<LogOutput *> &pending = pendingFree();
   // An outer dispatch may still hold these outputs in its snapshot, so they stay parked until the
   // count is back to 0.
   if (state->dispatching == 0 && !pending.empty()) {
      toFree->insert(toFree->end(), pending.begin(), pending.end());
      pending.clear();
   }
}

void freeOutputs(const std::vector<LogOutput *> &outputs)
{
   // Called after the caller has given back its hold on the lock, so that freeFn does not run
   // inside it.
   for (LogOutput *output : outputs) {
      output->freeFn(output);
   }
}

bool storeOnce(std::atomic<const char *> *slot, const char *value)
{
   // The first value given wins, and null leaves the slot open for a later call.
   if (value == nullptr || slot->load() != nullptr) {
      return false;
   }
   char *copy = Util_SafeStrdup(value);
   const char *expected = nullptr;
   // Two threads can both find the slot empty; the one that loses the exchange drops its copy.
   if (!slot->compare_exchange_strong(expected, copy)) {
      free(copy);
   }
   return true;
}

} // namespace

LogState *LogGetState(void)
{
   return &gState;
}

LogProductInfo LogGetProductInfo(void)
{
   return {gProductName.load(), gProductVersion.load(), gProductBuild.load(),
           gProductOption.load()};
}

namespace {

// The log lock, created and published with a compare-and-swap on first use.
MXUserRecLock *ensureLock(LogState *state)
{
   MXUserRecLock *lock = state->lock.load(std::memory_order_acquire);
   if (lock != nullptr) {
      return lock;
   }
   // Messages logged while the lock is made are dropped, so making it cannot recurse.
   state->lockCreations.fetch_add(1);
   MXUserRecLock *created = MXUser_CreateRecLock(state->lockName, state->lockRank);
   // As several threads can get here together, lockCreations is a count and not a flag. A failed
   // exchange loads the winner's lock into lock, and the extra one is destroyed.
   if (state->lock.compare_exchange_strong(lock, created, std::memory_order_acq_rel)) {
      lock = created;
   } else {
      MXUser_DestroyRecLock(created);
   }
   state->lockCreations.fetch_sub(1);
   tzset();
   return lock;
}

} // namespace

// Acquires or releases the recursive log lock and keeps lockDepth in step. LogAddNewMessage relies
// on that depth to recognise a message logged from inside another log call.
void LogLock(LogState *state, bool acquire)
{
   if (state->skipLocking.load(std::memory_order_relaxed)) {
      state->lockDepth.store(0, std::memory_order_relaxed);
      return;
   }
   MXUserRecLock *lock = ensureLock(state);
   if (acquire) {
      MXUser_AcquireRecLock(lock);
      // The depth changes only with the lock held, after acquiring and before releasing, so a
      // separate load and store suffice.
      state->lockDepth.store(state->lockDepth.load(std::memory_order_relaxed) + 1,
                             std::memory_order_relaxed);
   } else if (MXUser_IsCurThreadHoldingRecLock(lock)) {
      // Skipping can be switched off between a skipped acquisition and its release; such a
      // release has nothing to give back.
      state->lockDepth.store(state->lockDepth.load(std::memory_order_relaxed) - 1,
                             std::memory_order_relaxed);
      MXUser_ReleaseRecLock(lock);
   }
}

bool LogIsLockHeld(LogState *state)
{
   // Asking creates the lock if there is none yet.
   return MXUser_IsCurThreadHoldingRecLock(ensureLock(state));
}

// Formats the text before taking the lock, writes it to stderr, then dispatches it to the outputs
// or queues it. Outputs that became free to delete are released last, outside the lock.
void LogAddNewMessage(LogState *state, uint32_t levelWord, const char *fmt, va_list args)
{
   // Levels above the table are logged as info.
   const LogLevelEntry *entry = Log_MapByLevel(levelWord & VLK_LOG_LEVEL_MASK);
   const int32_t level = entry->level;
   // Quiet mode still lets errors and more severe messages through.
   if (state->lockCreations.load(std::memory_order_relaxed) != 0 ||
       (tQuiet && level > VLK_LOG_ERROR)) {
      return;
   }

   int32_t *logLevel = nullptr;
   int32_t *stderrLevel = nullptr;
   bool toOutputs;
   bool toStderr;
   if (level == VLK_LOG_AUDIT) {
      // Audit messages carry the default pair, so passesLevel still compares them with each
      // output's own level. They are not written to stderr.
      logLevel = &state->level;
      toOutputs = true;
      toStderr = false;
   } else {
      groupPair(state, levelWord >> VLK_LOG_GROUP_SHIFT, &logLevel, &stderrLevel);
      const int32_t logThreshold = loadLevel(logLevel);
      const int32_t stderrThreshold = loadLevel(stderrLevel);
      // Decided separately for the two sides, since the earlier check told only that at least one
      // passes. The thresholds are read again and may have changed in between, hence the second
      // exit.
      toOutputs = logThreshold >= level;
      toStderr = stderrThreshold >= level;
      if (!toOutputs && !toStderr) {
         return;
      }
   }

   // Most of the work can be done on the stack; the shared big buffer is tried only when the text
   // does not fit. The two extra bytes take the newline and NUL.
   char smallBuffer[kLogSmallBufferFormatBytes + 2];
   char *text = smallBuffer;
   char *bigBuffer = nullptr;
   va_list copy;
   // Formatting uses up an argument list, and the text may be formatted up to three times, so each
   // pass works on a fresh copy.
   va_copy(copy, args);
   int length = Str_Vsnprintf(smallBuffer, kLogSmallBufferFormatBytes, fmt, copy);
   va_end(copy);
   if (length < 0) {
      size_t size = kLogSmallBufferFormatBytes;
      // There is one big buffer, and taking it leaves null behind. Another thread, or an output
      // logging a long message meanwhile, finds null and truncates its text in its own small
      // buffer.
      bigBuffer = state->bigBuffer.exchange(nullptr);
      if (bigBuffer != nullptr) {
         text = bigBuffer;
         size = kLogBigBufferFormatBytes;
         va_copy(copy, args);
         length = Str_Vsnprintf(text, size, fmt, copy);
         va_end(copy);
      }
      if (length < 0) {
         // Truncated at a character boundary; the newline takes the last character's place.
         memset(text, 0, size);
         va_copy(copy, args);
         Str_Vsnprintf(text, size, fmt, copy);
         va_end(copy);
         length = static_cast<int>(LogSafeTruncate(strlen(text) + 1, text));
      }
   }
   // Every message leaves here ending in a newline, as dispatch expects. An empty message becomes
   // "\n", and the length test also prevents reading before the start of the text.
   if (length == 0 || text[length - 1] != '\n') {
      text[length++] = '\n';
      text[length] = '\0';
   }

   std::vector<LogOutput *> toFree;
   LogLock(state, true);
   // Written under the lock so messages from different threads do not mix on stderr. This copy is
   // the whole text, without the message details built below.
   if (toStderr && stderr != nullptr) {
      fwrite(text, 1, length, stderr);
   }
   if (toOutputs) {
      LogMsgInfo info;
      makeMsgInfo(state, logLevel, entry, &info);
      // A depth of 1 is this call's own hold, and 0 means locking is skipped. A greater depth
      // means this thread already held the lock, as when an output logs while writing; dispatching
      // then would re-enter the outputs.
      if (state->lockDepth.load(std::memory_order_relaxed) <= 1 && state->numOutputs > 0) {
         // An output may release the lock while it writes, so another thread can arrive here with
         // a dispatch under way. It may send its own message but not replay the queue. Otherwise
         // the queue goes first, which keeps older messages ahead of this one.
         if (state->dispatching == 0) {
            drainFifo(state);
         }
         dispatch(state, &info, length, text);
      } else {
         // No output yet, or logged by an output while it writes: it waits for the next message.
         LogFifoAddMsg(state->fifo, &info, length, text);
      }
   }
   collectPending(state, &toFree);
   LogLock(state, false);
   freeOutputs(toFree);

   if (bigBuffer != nullptr) {
      // Returned only now because text points into the buffer until the dispatch is over.
      state->bigBuffer.store(bigBuffer);
   }
}

// Starts the output, then registers it under the lock if the existing outputs allow it. When the
// result is false the output is not registered and remains the caller's to free.
bool LogAddOutput(LogState *state, LogOutput *output)
{
   output->state = state;
   if (!output->startFn(output)) {
      return false;
   }
   LogLock(state, true);
   bool refused = state->numOutputs == kLogMaxOutputs || !knownType(output->type);
   bool haveFileOrSyslog = false;
   bool haveStdio = false;
   bool haveCustom = false;
   bool haveExclusive = false;
   for (uint32_t i = 0; i < state->numOutputs; i++) {
      const LogOutput *other = state->outputs[i];
      // The same type may appear more than once only under different type names.
      if ((other->type == output->type && strcmp(other->typeName, output->typeName) == 0) ||
          !knownType(other->type)) {
         refused = true;
      }
      haveFileOrSyslog |= other->type == kLogOutputFile || other->type == kLogOutputSyslog;
      haveStdio |= other->type == kLogOutputStdio;
      haveCustom |= other->type == kLogOutputCustom;
      haveExclusive |= other->type == kLogOutputExclusive;
   }
   // File and syslog outputs can stand beside each other and beside one stdio output. Custom
   // outputs mix only with other custom ones, and an exclusive output stands alone.
   switch (output->type) {
   case kLogOutputFile:
   case kLogOutputSyslog:
      refused |= haveCustom || haveExclusive;
      break;
   case kLogOutputStdio:
      refused |= haveStdio || haveCustom || haveExclusive;
      break;
   case kLogOutputCustom:
      refused |= haveFileOrSyslog || haveStdio || haveExclusive;
      break;
   default:
      refused |= state->numOutputs > 0;
      break;
   }
   if (!refused) {
      state->outputs[state->numOutputs++] = output;
      recomputeLevels(state);
      // The first output receives everything queued so far. Outputs added later do not see those
      // messages, because the replay empties the queue.
      if (state->numOutputs == 1 && state->dispatching == 0) {
         drainFifo(state);
      }
   }
   LogLock(state, false);
   return !refused;
}

bool LogOutputStartNothing(LogOutput *)
{
   return true;
}

void LogOutputNoThrottling(LogOutput *) {}

int32_t LogOutputNoStats(LogOutput *, void *)
{
   return 1;
}

// Suits outputs allocated with malloc whose type name is a separate malloc allocation.
void LogOutputFreePlain(LogOutput *output)
{
   output->version = 0;
   free(output->typeName);
   free(output);
}

// Refuses an output that is still registered, since a dispatch could use it; unregister it first
// through LogReplaceOutput with a null replacement. Null counts as already freed.
bool LogFreeOutput(LogState *state, LogOutput *output)
{
   if (output == nullptr) {
      return true;
   }
   LogLock(state, true);
   const bool registered = isRegistered(state, output);
   LogLock(state, false);
   if (registered) {
      return false;
   }
   output->freeFn(output);
   return true;
}

// Swaps one registered output for another, or removes it when newOutput is null. On success the
// old output is freed here or parked until no dispatch runs, so the caller must not use it again.
bool LogReplaceOutput(LogState *state, LogOutput *old, LogOutput *newOutput, bool copyContents)
{
   if (newOutput != nullptr) {
      newOutput->state = state;
      if (!newOutput->startFn(newOutput)) {
         return false;
      }
   }
   std::vector<LogOutput *> toFree;
   LogLock(state, true);
   uint32_t slot = kLogMaxOutputs;
   for (uint32_t i = 0; i < state->numOutputs; i++) {
      if (state->outputs[i] == old) {
         slot = i;
      }
   }
   // Moving a file's content into its replacement belongs to the file output, which this core
   // cannot reach; the copying form is refused.
   bool ok = slot != kLogMaxOutputs && !copyContents;
   // Requiring the same type and type name keeps the rules of LogAddOutput satisfied without
   // checking the other outputs again.
   if (ok && newOutput != nullptr) {
      ok = !isRegistered(state, newOutput) && newOutput->type == old->type &&
           strcmp(newOutput->typeName, old->typeName) == 0;
   }
   if (ok) {
      if (newOutput != nullptr) {
         state->outputs[slot] = newOutput;
      } else {
         // The last output fills the gap, so the order can change: removing A from A, B, C leaves
         // C, B. Removing the last one copies it onto itself before the slot is cleared.
         state->outputs[slot] = state->outputs[--state->numOutputs];
         state->outputs[state->numOutputs] = nullptr;
      }
      // Must follow the change of the table, because the first output sets the stderr threshold
      // and a different one may now be first.
      recomputeLevels(state);
      retireOutput(state, old, &toFree);
   }
   LogLock(state, false);
   freeOutputs(toFree);
   return ok;
}

// Retires every output and forgets the operation id callback, but keeps the lock and the ring
// buffer. Messages admitted afterwards are queued again.
void LogExit(LogState *state)
{
   std::vector<LogOutput *> toFree;
   LogLock(state, true);
   for (uint32_t i = 0; i < state->numOutputs; i++) {
      retireOutput(state, state->outputs[i], &toFree);
      state->outputs[i] = nullptr;
   }
   state->numOutputs = 0;
   state->lockCreations.store(0);
   state->opIdFunc = nullptr;
   LogLock(state, false);
   // Cleared after the release, so that the acquire and release above both see the same setting.
   state->skipLocking.store(false);
   state->lockDepth.store(0, std::memory_order_relaxed);
   freeOutputs(toFree);
}

extern "C" {

void LogV(uint32_t levelWord, const char *fmt, va_list args)
{
   if (!admitted(&gState, levelWord)) {
      return;
   }
   // Formatting and writing can change errno; restoring it lets callers log between a failed call
   // and their own look at errno.
   const int savedErrno = errno;
   LogAddNewMessage(&gState, levelWord, fmt, args);
   errno = savedErrno;
}

void Log_Level(uint32_t levelWord, const char *fmt, ...)
{
   if (!admitted(&gState, levelWord)) {
      return;
   }
   const int savedErrno = errno;
   va_list args;
   va_start(args, fmt);
   LogAddNewMessage(&gState, levelWord, fmt, args);
   va_end(args);
   errno = savedErrno;
}

// Affects the calling thread alone and returns the previous setting, so nested users can put back
// what they found.
bool Log_SetThreadQuiet(bool quiet)
{
   const bool was = tQuiet;
   tQuiet = quiet;
   return was;
}

void Log(const char *fmt, ...)
{
   if (!admitted(&gState, VLK_LOG_INFO)) {
      return;
   }
   const int savedErrno = errno;
   va_list args;
   va_start(args, fmt);
   LogAddNewMessage(&gState, VLK_LOG_INFO, fmt, args);
   va_end(args);
   errno = savedErrno;
}

void Warning(const char *fmt, ...)
{
   if (!admitted(&gState, VLK_LOG_WARNING)) {
      return;
   }
   const int savedErrno = errno;
   va_list args;
   va_start(args, fmt);
   LogAddNewMessage(&gState, VLK_LOG_WARNING, fmt, args);
   va_end(args);
   errno = savedErrno;
}

// Answers for the outputs only: it is false without an output even if stderr would show the
// message. A group above the table gives false here, although a message logged with such a group
// is judged by the default thresholds.
bool Log_IsEnabled(uint32_t levelWord)
{
   const uint32_t group = levelWord >> VLK_LOG_GROUP_SHIFT;
   const int32_t level = Log_MapByLevel(levelWord & VLK_LOG_LEVEL_MASK)->level;
   if (group > VLK_LOG_NUM_GROUPS) {
      return false;
   }
   LogLock(&gState, true);
   bool enabled = gState.numOutputs > 0;
   if (enabled && level != VLK_LOG_AUDIT) {
      int32_t *logLevel;
      int32_t *stderrLevel;
      groupPair(&gState, group, &logLevel, &stderrLevel);
      enabled = loadLevel(logLevel) >= level;
   }
   LogLock(&gState, false);
   return enabled;
}

int32_t Log_GetLogLevel(uint32_t group)
{
   int32_t *slot = levelSlot(group, false);
   return slot == nullptr ? VLK_LOG_NONE : loadLevel(slot);
}

// Group 0 sets the default threshold. That value lasts until an output is added, replaced or given
// a new level, when recomputeLevels derives it from the outputs again.
int32_t Log_SetLogLevel(uint32_t group, int32_t level)
{
   int32_t *slot = levelSlot(group, false);
   if (slot == nullptr) {
      return VLK_LOG_NONE;
   }
   storeLevel(slot, level);
   return level;
}

int32_t Log_GetStderrLevel(uint32_t group)
{
   int32_t *slot = levelSlot(group, true);
   return slot == nullptr ? VLK_LOG_NONE : loadLevel(slot);
}

int32_t Log_SetStderrLevel(uint32_t group, int32_t level)
{
   int32_t *slot = levelSlot(group, true);
   if (slot == nullptr) {
      return VLK_LOG_NONE;
   }
   storeLevel(slot, level);
   return level;
}

size_t Log_MaxLineLength(void)
{
   return kLogBigBufferFormatBytes - kLogMsgInfoBytes;
}

bool Log_Outputting(void)
{
   LogLock(&gState, true);
   const bool outputting = gState.numOutputs > 0;
   LogLock(&gState, false);
   return outputting;
}

void Log_RegisterOpIdFunction(LogOpIdFunc func)
{
   LogLock(&gState, true);
   gState.opIdFunc = func;
   LogLock(&gState, false);
}

// Each item is kept from the first call that supplies it, so several calls can fill in different
// items but cannot change one.
void Log_SetProductInfo(const char *name, const char *version, const char *buildNumber,
                        const char *compilationOption)
{
   storeOnce(&gProductName, name);
   storeOnce(&gProductVersion, version);
   storeOnce(&gProductBuild, buildNumber);
   storeOnce(&gProductOption, compilationOption);
}

bool Log_AddOutput(LogOutput *output)
{
   return LogAddOutput(&gState, output);
}

bool Log_FreeOutput(LogOutput *output)
{
   return LogFreeOutput(&gState, output);
}

bool Log_ReplaceOutput(LogOutput *old, LogOutput *newOutput, bool copyContents)
{
   return LogReplaceOutput(&gState, old, newOutput, copyContents);
}

int32_t Log_SetOutputLevel(LogOutput *output, int32_t level)
{
   LogLock(&gState, true);
   const int32_t previous = output->level;
   output->level = level;
   // The default threshold is the highest output level, so it must follow: with outputs at 3 and
   // 6, lowering the second to 2 brings the threshold from 6 to 3.
   recomputeLevels(&gState);
   LogLock(&gState, false);
   return previous;
}

void Log_DisableThrottling(void)
{
   LogLock(&gState, true);
   for (uint32_t i = 0; i < gState.numOutputs; i++) {
      // The callbacks run with the lock held, so the table cannot be changed by another thread
      // during the loop unless a callback releases it.
      gState.outputs[i]->disableThrottlingFn(gState.outputs[i]);
   }
   LogLock(&gState, false);
}

int32_t Log_SetStatsData(LogOutput *output, void *stats)
{
   LogLock(&gState, true);
   const int32_t result = output->setStatsDataFn(output, stats);
   LogLock(&gState, false);
   return result;
}

void Log_Exit(void)
{
   LogExit(&gState);
}

// While set, LogLock neither takes nor creates the lock and holds the depth at 0, so callers must
// themselves ensure that no other thread uses the log. LogExit switches it off again.
void Log_SkipLocking(bool skip)
{
   gState.skipLocking.store(skip);
}

} // extern "C"
