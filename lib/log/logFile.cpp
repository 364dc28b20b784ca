// The log file output: options, path and private directory, opening with link and swap checks,
// the header, size rotation, rate throttling with a buffer of recent messages, and pruning of
// the log files of dead processes.

#include "fileRotate.h"
#include "fileTemp.h"
#include "logInt.h"
#include "logOptions.h"
#include "logOutputs.h"

#include "codeset.h"
#include "err.h"
#include "file.h"
#include "hostinfo.h"
#include "panic.h"
#include "str.h"
#include "unicodeTypes.h"
#include "util.h"
#include "utilEnv.h"
#include "vthreadBase.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Writes log lines to a file and keeps its size, its write rate and the number of old files
// bounded. Log_NewFileOutput settles options and path without touching the file; FileStart opens
// and labels it. Each line then enters FileLog, which rotates if due, asks the throttle, and
// either writes through WriteLine and RawWrite or parks the line in a ring of recent messages for
// a later replay. All this state sits in FileOutput and is changed without locking here, so calls
// for one output must be serialized by the caller.
constexpr int32_t kDefaultKeepOld = 3;
// Smaller sizes are raised to this, except 0, which turns rotation off.
constexpr int32_t kMinRotateSize = 100000;
constexpr int32_t kDefaultPermissions = 0640;
// Bytes that may be logged before the rate is looked at.
constexpr int32_t kDefaultThrottleThreshold = 1000000;
constexpr int32_t kDefaultBytesPerSec = 1000;
constexpr uint32_t kOpenRetryMsec = 2000;
constexpr size_t kHeaderLineBytes = 289;
// A throttled output is measured over more than 60 seconds, any other over more than 5, so
// throttling sets in quickly and lifts slowly.
constexpr uint64_t kWindowThrottledUs = 60 * 1000000ULL;
constexpr uint64_t kWindowUs = 5 * 1000000ULL;
constexpr size_t kRecentTextBytes = 32769;
constexpr const char *kSystemLogDir = "/var/log/velkor";
constexpr uint64_t kSlowWriteUs = 10 * 1000000ULL;
constexpr uint64_t kSlowReportIntervalUs = 300 * 1000000ULL;

// The byte counters behind the rate check. lastTotal and lastCheckUs mark the previous
// measurement, so a rate covers just the bytes offered since then.
struct LogThrottle {
   uint64_t threshold;
   // Counts lines that are held back too, so throttling ends only when the program itself logs
   // less.
   uint64_t total;
   uint64_t lastTotal;
   uint64_t lastCheckUs;
   int32_t bytesPerSec; // -1 unlimited, 0 nothing after the threshold
   // The verdict on the previous line; FileLog compares it with the new one to find where
   // throttling begins and ends.
   bool throttled;
   bool checked; // the rate was measured again by the last Throttled
   // Both counts run since the last marker line; a continuation line adds its bytes but is not
   // counted as a line.
   uint64_t heldLines;
   uint64_t heldBytes;
};

// Allocated zeroed and released by FileFree, which owns the strings, the descriptor and the ring.
struct FileOutput {
   LogOutput header; // first: the core's pointer is the output's
   char *path;
   char *suffix;
   // The area for files with a default name; a configured path does not go through it.
   char *directory;
   // A configured name "<dir>/<pidHead>$PID<pidTail>": one file per process, pruned as the
   // default names are (pidHead null for any other name).
   char *pidHead;
   char *pidTail;
   bool started, append, fastRotation, syncAfterWrite, defaultName, systemAreaTemp,
       noLogAfterThreshold;
   int32_t keepOld;
   int32_t permissions;
   long utcOffset;
   // Compared with rotateSize before each line and set back to 0 by a rotation.
   uint64_t size;
   uint64_t rotateSize;
   // Bytes lost since the last loss report that was written whole.
   uint64_t discarded;
   FileIODescriptor fd;
   bool useTimeStamps, useMilliseconds, useLevelDesignator, useThreadName, useOpID;
   LogThrottle throttle;
   LogFifo *recent;
   LogFileStats *stats; // caller-owned, or null
   uint64_t lastSlowReportUs;
   uint64_t timedTotalUs;
   uint64_t timedCount;
   // These two buffers are kept here and not on the stack because each is larger than 32 KB. They
   // are reused for each line, one more reason why calls must not overlap.
   char recentText[kRecentTextBytes];
   char line[kLogPrefixBytes + kRecentTextBytes];
};

// Set once on first use and kept until the process ends.
std::atomic<char *> gOsName{nullptr};

const char *LogGetOsName()
{
   char *name = gOsName.load();
   if (name == nullptr) {
      char *mine = Hostinfo_GetOSName();
      if (mine == nullptr) {
         mine = Util_SafeStrdup("unknown");
      }
      // Two threads may both have fetched the name. The first one to store it wins; the exchange
      // loads the winner's pointer into name for the other, which frees its own copy.
      if (gOsName.compare_exchange_strong(name, mine)) {
         name = mine;
      } else {
         free(mine);
      }
   }
   return name;
}

uint64_t SystemNowUs()
{
   return static_cast<uint64_t>(Hostinfo_SystemTimerNS()) / 1000;
}

// Time source of the throttle and of the write statistics, replaceable through LogFileSetClock.
std::atomic<uint64_t (*)()> gNowUs{SystemNowUs};

uint64_t NowUs()
{
   return gNowUs.load()();
}

// An integer option with its validity check; invalid values are replaced with a warning.
int32_t Int32Option(const char *appPrefix, const char *typeSuffix, Dictionary *params,
                    const LogCfgOps *cfg, const char *key, int32_t def, bool (*valid)(int32_t))
{
   // The prefixed name is consulted as well, so an application can override the plain setting.
   const int32_t v = LogGetInt32Var(appPrefix, typeSuffix, key, params, cfg, true, def);
   if (!valid(v)) {
      Warning("%s: %s (%d) is invalid. Set to %d.\n", "LogFileInt32", key, v, def);
      return def;
   }
   return v;
}

// One write of a buffer through the raw writer: lost bytes are counted and reported later.
void RawWrite(FileOutput *self, const char *buf, size_t n)
{
   // With no open file the bytes are only counted, and the count is reported once a write is
   // possible again.
   if (!FileIO_IsValid(&self->fd)) {
      self->discarded += n;
      return;
   }
   // The loss is reported ahead of the new text, so the gap shows up where it happened.
   if (self->discarded != 0) {
      LogMsgInfo info{};
      info.levelEntry = Log_MapByLevel(VLK_LOG_AUDIT);
      LogGetTime(&info);
      char report[kLogPrefixBytes + 96];
      size_t len = 0;
      LogLinePrefixParms(self->useTimeStamps, self->useMilliseconds, self->useLevelDesignator,
                         self->useThreadName, self->useOpID, &info, kLogPrefixBytes, report, &len);
      const int more = Str_Snprintf(report + len, sizeof report - len,
                                    ">>> Error writing log, %lu bytes discarded. Disk full?\n",
                                    static_cast<unsigned long>(self->discarded));
      len += more > 0 ? static_cast<size_t>(more) : 0;
      size_t done = 0;
      // The count is cleared only if the whole report got out; otherwise it keeps growing and the
      // next write tries again.
      if (FileIO_Write(&self->fd, report, len, &done) == FILEIO_RESULT_SUCCESS && done == len) {
         self->size += done;
         self->discarded = 0;
      }
   }
   // The clock is read only when someone collects statistics.
   const uint64_t start = self->stats != nullptr ? NowUs() : 0;
   size_t done = 0;
   const bool ok = FileIO_Write(&self->fd, buf, n, &done) == FILEIO_RESULT_SUCCESS;
   if (ok) {
      self->size += done;
      if (self->syncAfterWrite) {
         FileIO_Sync(&self->fd);
      }
      // A short write counts as success, but the missing tail is added to the loss: 100 bytes
      // asked and 60 written leave 40 discarded.
      self->discarded += n - done;
   } else {
      self->discarded += n;
   }
   if (self->stats != nullptr) {
      LogFileStats *st = self->stats;
      const uint64_t now = NowUs();
      const uint64_t took = now - start;
      self->timedTotalUs += took;
      self->timedCount++;
      st->averageWriteUs = self->timedTotalUs / self->timedCount;
      st->minWriteUs = std::min(st->minWriteUs, took);
      st->maxWriteUs = std::max(st->maxWriteUs, took);
      st->shortWrites += ok && done < n;
      st->discardedBytes += ok ? n - done : n;
      st->writtenBytes += ok ? done : 0;
      // Only a write of more than 10 seconds is reported, and at most one per 300 seconds.
      if (took > kSlowWriteUs && now - self->lastSlowReportUs >= kSlowReportIntervalUs) {
         // Noted before the message is logged, so that a report which comes back through this
         // writer does not set off another one.
         self->lastSlowReportUs = now;
         Log_Level(VLK_LOG_AUDIT, "UNUSUAL: %s write to '%s' took %f seconds.\n",
                   ok ? "Successful" : "Failed", self->path, static_cast<double>(took) / 1e6);
      }
   }
}

// Prefix and text assembled in the line buffer and written at once.
void WriteLine(FileOutput *self, const LogMsgInfo *info, size_t length, const char *text)
{
   size_t prefix = 0;
   LogLinePrefixParms(self->useTimeStamps, self->useMilliseconds, self->useLevelDesignator,
                      self->useThreadName, self->useOpID, info, kLogPrefixBytes, self->line,
                      &prefix);
   // The text is cut to what the line buffer has left after the prefix, whatever length the caller
   // passes.
   const size_t n = std::min(length, sizeof self->line - prefix);
   memcpy(self->line + prefix, text, n);
   // One call for prefix and text together, so that a line is not split over two writes.
   RawWrite(self, self->line, prefix + n);
}

bool Throttled(LogThrottle *t, size_t length)
{
   // Unlimited outputs leave before anything is counted, so total stands still for them.
   if (t->bytesPerSec == -1) {
      return false;
   }
   t->total += length;
   if (t->total < t->threshold) {
      return false;
   }
   if (t->bytesPerSec == 0) {
      // Past the threshold there is no measuring in this mode, and the verdict stays true.
      return true;
   }
   const uint64_t now = NowUs();
   const uint64_t window = t->throttled ? kWindowThrottledUs : kWindowUs;
   // Inside the window the previous verdict holds. This also keeps the divisor below above zero.
   if (now - t->lastCheckUs <= window) {
      return t->throttled;
   }
   // Bytes per second from microseconds: 12000 bytes in 6000000 us give 2000, over a limit of
   // 1000, so the line is throttled. A rate equal to the limit passes.
   const uint64_t rate = (t->total - t->lastTotal) * 1000000 / (now - t->lastCheckUs);
   t->checked = true;
   t->lastCheckUs = now;
   t->lastTotal = t->total;
   return static_cast<uint64_t>(t->bytesPerSec) < rate;
}

const char *Known(const char *s)
{
   return s != nullptr ? s : "unknown";
}

// The header lines, each behind a prefix and written at once; false when one failed.
bool WriteHeader(FileOutput *self, FileIODescriptor *fd)
{
   LogMsgInfo info{};
   info.levelEntry = Log_MapByLevel(VLK_LOG_INFO);
   // The header bypasses the core, so the record that the prefix is built from is filled by hand.
   Str_Snprintf(info.threadName, sizeof info.threadName, "%s", VThreadBase_CurName());
   LogGetTime(&info);
   char prefix[kLogPrefixBytes];
   size_t prefixLen = 0;
   LogLinePrefixParms(self->useTimeStamps, self->useMilliseconds, self->useLevelDesignator,
                      self->useThreadName, self->useOpID, &info, sizeof prefix, prefix, &prefixLen);
   const LogProductInfo product = LogGetProductInfo();
   const int bits = Hostinfo_GetSystemBitness();
   if (bits != 32 && bits != 64) {
      Panic("%s: unknown bitness (%d)\n", "LogArchString", bits);
   }
   const long off = self->utcOffset;
   std::vector<std::string> lines;
   char buf[kHeaderLineBytes];
   Str_Snprintf(buf, sizeof buf, "Log for %s pid=%d version=%s build=%s option=%s\n",
                Known(product.name), static_cast<int>(getpid()), Known(product.version),
                Known(product.buildNumber), Known(product.compilationOption));
   lines.push_back(buf);
   Str_Snprintf(buf, sizeof buf, "The host is %s.\n", bits == 32 ? "x86" : "x86_64");
   lines.push_back(buf);
   Str_Snprintf(buf, sizeof buf, "Host codepage=%s encoding=%s\n", CodeSet_GetCurrentCodeSet(),
                Unicode_EncodingEnumToName(Unicode_GetCurrentEncoding()));
   lines.push_back(buf);
   const size_t creationLine = lines.size();
   // With time stamps on, each line's prefix already tells the time; without them this is the one
   // place that records when the log was made.
   if (!self->useTimeStamps) {
      Str_Snprintf(buf, sizeof buf, "Log creation time is %s%s%s\n", info.time, info.millis,
                   info.zone);
      lines.push_back(buf);
   }
   Str_Snprintf(buf, sizeof buf, "Host is %s\n", LogGetOsName());
   lines.push_back(buf);
   // The sign comes from the hours and the minutes are taken from the absolute value: 19800
   // seconds print as +05:30 and -12600 as -03:30.
   Str_Snprintf(buf, sizeof buf, "Host offset from UTC is %+03d:%02d.\n",
                static_cast<int>(off / 3600), static_cast<int>((labs(off) % 3600) / 60));
   lines.push_back(buf);

   bool failed = false;
   for (size_t i = 0; i < lines.size(); i++) {
      if (failed && !self->useTimeStamps && i == creationLine) {
         continue;
      }
      std::string whole = std::string(prefix, prefixLen) + lines[i];
      // Prefix and text together are held to 288 bytes.
      whole.resize(std::min(whole.size(), kHeaderLineBytes - 1));
      size_t done = 0;
      if (FileIO_Write(fd, whole.data(), whole.size(), &done) != FILEIO_RESULT_SUCCESS ||
          done != whole.size()) {
         // A failure does not end the loop; the remaining lines are still tried and the caller
         // decides what becomes of the file.
         failed = true;
      }
   }
   if (failed) {
      Warning("Unable to label log file '%s'\n", self->path);
   }
   return !failed;
}

// Opens the path without following a link and checks that it is still the file opened.
FileIOResult OpenChecked(FileOutput *self, FileIODescriptor *fd)
{
   // Set first, so that fd does not look like an open file if the open fails.
   FileIO_Invalidate(fd);
   // The file is opened without truncation, so nothing in it is lost before the checks below have
   // passed. The close-on-exec flag keeps programs started later from inheriting the descriptor.
   const int access = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE | FILEIO_FLAG_NOFOLLOW |
                      FILEIO_FLAG_CLOEXEC;
   FileIOResult rc = FileIO_CreateRetry(fd, self->path, access, FILEIO_ACTION_OPEN_CREATE,
                                        self->permissions, kOpenRetryMsec);
   if (rc != FILEIO_RESULT_SUCCESS) {
      Warning("Unable to open '%s': %s\n", self->path, Err_ErrString());
      return rc;
   }
   struct stat byFd;
   struct stat byPath;
   bool ok = false;
   // The descriptor says what was opened and lstat what the path names now. Equal device and inode
   // numbers show that both are the same file; lstat is used because stat would follow a link and
   // hide it.
   if (fstat(fd->posix, &byFd) != 0) {
      Warning("Cannot fstat the file '%s': '%s'\n", self->path, Err_ErrString());
   } else if (lstat(self->path, &byPath) != 0) {
      Warning("Cannot lstat the file '%s': '%s'\n", self->path, Err_ErrString());
   } else if (S_ISLNK(byPath.st_mode)) {
      Warning("Log file '%s' is a symbolic link.\n", self->path);
   } else if (byPath.st_dev != byFd.st_dev || byPath.st_ino != byFd.st_ino) {
      Warning("Log file '%s' has changed.\n", self->path);
   } else {
      ok = true;
   }
   // A file that fails a check is closed but not unlinked, since the path may name something else
   // by now.
   if (!ok) {
      FileIO_Close(fd);
      return FILEIO_RESULT_GENERIC;
   }
   return FILEIO_RESULT_SUCCESS;
}

void Rotate(FileOutput *self)
{
   const int64_t start = Hostinfo_SystemTimerNS();
   File_Rotate(self->path, self->keepOld, self->fastRotation, nullptr);
   Log("%s: Rotating to a new log file (keepOld %d) took %f seconds.\n", "LogRotation",
       self->keepOld, static_cast<double>(Hostinfo_SystemTimerNS() - start) / 1e9);
}

void RotateIfNeeded(FileOutput *self)
{
   // The size is tested before a line is written, so a file may pass the limit by its last line:
   // at 99950 bytes with a limit of 100000, a 200-byte line still goes in and the next one
   // rotates.
   if (self->rotateSize == 0 || self->size <= self->rotateSize) {
      return;
   }
   if (self->keepOld != 0) {
      Rotate(self);
   }
   // The new file is opened while the old descriptor stays in place, so if the open fails, lines
   // keep going to the old one.
   FileIODescriptor fresh;
   if (OpenChecked(self, &fresh) != FILEIO_RESULT_SUCCESS) {
      return;
   }
   // With keepOld 0 the same file is opened again: start it over.
   if (self->keepOld == 0 && !FileIO_Truncate(&fresh, 0)) {
      FileIO_Close(&fresh);
      return;
   }
   // The old descriptor is kept until the new file has its header. It is closed on success and put
   // back if the header could not be written.
   FileIODescriptor old = self->fd;
   self->fd = fresh;
   self->size = 0;
   self->discarded = 0;
   if (WriteHeader(self, &self->fd)) {
      FileIO_Close(&old);
   } else {
      FileIO_CloseAndUnlink(&self->fd);
      self->fd = old;
   }
}

// The throttle's marker line at the level of audit lines.
void WriteMarker(FileOutput *self, const LogMsgInfo *info, const char *text)
{
   LogMsgInfo marker = *info;
   marker.levelEntry = Log_MapByLevel(VLK_LOG_AUDIT);
   // A marker is a message of its own even when the line that triggered it is a continuation, and
   // so is prefixed as one.
   marker.continuation = 0;
   WriteLine(self, &marker, strlen(text), text);
}

// One line counting what the throttle held back since the last such line.
void WriteHeldCount(FileOutput *self, const LogMsgInfo *info)
{
   LogThrottle &t = self->throttle;
   // Nothing was held back, so no empty count is written.
   if (t.heldLines == 0) {
      return;
   }
   char text[128];
   Str_Snprintf(text, sizeof text, "<<< %s Throttled: %llu lines (%llu bytes) held back >>>\n",
                self->header.typeName, static_cast<unsigned long long>(t.heldLines),
                static_cast<unsigned long long>(t.heldBytes));
   WriteMarker(self, info, text);
   t.heldLines = 0;
   t.heldBytes = 0;
}

void FileLog(LogOutput *output, LogMsgInfo *info, size_t length, const char *text)
{
   auto *self = reinterpret_cast<FileOutput *>(output);
   // Rotation comes first, so markers, replayed lines and the line itself all land in the new
   // file.
   RotateIfNeeded(self);
   // Throttled only ever sets this flag, so it is cleared before each call.
   self->throttle.checked = false;
   const bool t = Throttled(&self->throttle, length);
   // Markers go in front of lines that start a message, so that none lands between a line and its
   // continuation.
   if (t != self->throttle.throttled && !info->continuation) {
      if (t) {
         char text2[64];
         Str_Snprintf(text2, sizeof text2, "<<< %s Throttled >>>\n", output->typeName);
         WriteMarker(self, info, text2);
         // The ring also holds lines that were already written. Emptying it here keeps them out of
         // the replay.
         LogFifoEmpty(self->recent);
      } else {
         // The count precedes the replay because the ring may have dropped its oldest entries: the
         // marker gives the full number, the replay what is left of it.
         WriteHeldCount(self, info);
         LogMsgInfo old;
         size_t n = 0;
         while (
             LogFifoRemoveMsg(self->recent, sizeof self->recentText, &old, &n, self->recentText)) {
            // The replayed lines carry their original record, so their prefixes show when they
            // were logged, and they come out before the current line to keep the order.
            WriteLine(self, &old, n, self->recentText);
         }
      }
   } else if (t && self->throttle.checked && !info->continuation) {
      // Still throttled at the next measure: one line says how much was held back.
      WriteHeldCount(self, info);
   }
   // Stored after the transition was handled, since the test above needs the previous verdict.
   self->throttle.throttled = t;
   // Errors (and what is more severe) are written whatever the throttle says.
   const bool kept = t && info->levelEntry != nullptr && info->levelEntry->level <= VLK_LOG_ERROR;
   // Severe lines written during throttling stay out of the ring, or the replay would print them a
   // second time.
   if (!t || kept) {
      if (!t) {
         LogFifoAddMsg(self->recent, info, std::min(length, Log_MaxLineLength()), text);
      }
      WriteLine(self, info, length, text);
      return;
   }
   LogFifoAddMsg(self->recent, info, std::min(length, Log_MaxLineLength()), text);
   self->throttle.heldLines += info->continuation ? 0 : 1;
   self->throttle.heldBytes += length;
}

bool FileStart(LogOutput *output)
{
   auto *self = reinterpret_cast<FileOutput *>(output);
   // Starting twice is harmless: a second open would lose the first descriptor and truncate the
   // file.
   if (self->started) {
      return true;
   }
   struct stat st;
   // A path that does not exist yet passes, since the open creates it. Devices, directories,
   // sockets and pipes are turned away before anything is opened.
   if (stat(self->path, &st) == 0 &&
       (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISDIR(st.st_mode) || S_ISSOCK(st.st_mode) ||
        S_ISFIFO(st.st_mode))) {
      Warning("Rejecting '%s' because it is not an acceptable type.\n", self->path);
      return false;
   }
   bool appended = false;
   if (self->append) {
      if (OpenChecked(self, &self->fd) == FILEIO_RESULT_SUCCESS) {
         appended = true;
      } else {
         Warning("Could not open log file '%s' for append, ignoring log.append option\n",
                 self->path);
         // Falls through to the fresh start below.
         self->append = false;
      }
   }
   if (!appended) {
      // Default names contain the process id and skip this step. Other names may still hold the
      // log of an earlier run, which is moved aside before the truncation below; with keepOld 0 it
      // is simply overwritten.
      if (!self->defaultName && self->keepOld != 0 && File_Exists(self->path)) {
         Rotate(self);
      }
      if (OpenChecked(self, &self->fd) != FILEIO_RESULT_SUCCESS) {
         Warning("Open of '%s' failed\n", self->path);
         return false;
      }
      // Emptied only now, after OpenChecked has confirmed which file this is.
      if (!FileIO_Truncate(&self->fd, 0)) {
         Warning("Truncation of '%s' failed: %s\n", self->path, Err_ErrString());
         FileIO_CloseAndUnlink(&self->fd);
         return false;
      }
      if (!WriteHeader(self, &self->fd)) {
         FileIO_CloseAndUnlink(&self->fd);
         return false;
      }
   }
   // Made before started is set, because FileLog uses the ring without a null test.
   self->recent = LogFifoCreate(kLogFifoBytes);
   if (self->recent == nullptr) {
      FileIO_Close(&self->fd);
      return false;
   }
   // Besides giving the size, this moves the position to the end; an appended file was opened at
   // its start, and new lines would otherwise overwrite the old ones.
   const int64_t end = FileIO_Seek(&self->fd, 0, FILEIO_SEEK_END);
   self->size = appended && end > 0 ? static_cast<uint64_t>(end) : 0;
   // Old content counts toward the threshold: appending to a file of 1200000 bytes with a
   // threshold of 1000000 has the rate measured from the first line.
   self->throttle.total = self->size;
   self->started = true;
   return true;
}

void FileDisableThrottling(LogOutput *output)
{
   auto *self = reinterpret_cast<FileOutput *>(output);
   // With -1, Throttled answers false before it counts anything.
   self->throttle.bytesPerSec = -1;
   self->throttle.throttled = false;
}

int32_t FileSetStats(LogOutput *output, void *data)
{
   auto *self = reinterpret_cast<FileOutput *>(output);
   // The memory is the caller's and is written on each write, so it must stay valid until another
   // pointer, or null, is set.
   self->stats = static_cast<LogFileStats *>(data);
   self->timedTotalUs = 0;
   self->timedCount = 0;
   if (self->stats != nullptr) {
      self->stats->averageWriteUs = 0;
      // The largest value, so that the first timed write becomes the minimum.
      self->stats->minWriteUs = UINT64_MAX;
      self->stats->maxWriteUs = 0;
   }
   return 1;
}

void FileFree(LogOutput *output)
{
   // Also used for half-built outputs: unset strings are null, and the descriptor was invalidated
   // right after the allocation.
   auto *self = reinterpret_cast<FileOutput *>(output);
   output->version = 0;
   if (FileIO_IsValid(&self->fd)) {
      FileIO_Close(&self->fd);
   }
   free(output->typeName);
   if (self->recent != nullptr) {
      LogFifoDestroy(self->recent);
   }
   free(self->path);
   free(self->suffix);
   free(self->directory);
   free(self->pidHead);
   free(self->pidTail);
   free(self);
}

FileOutput *AsFileOutput(LogOutput *output)
{
   // The cast is valid only for outputs made here, and the type field is what tells them apart.
   return output != nullptr && output->type == kLogOutputFile
              ? reinterpret_cast<FileOutput *>(output)
              : nullptr;
}

// The path from the configured name, its file name expanded.
char *ExpandConfiguredPath(const char *configured)
{
   char *dir = nullptr;
   char *base = nullptr;
   File_GetPathName(configured, &dir, &base);
   // Only the file name is expanded; a directory with a variable in it is used as written.
   char *expanded = Util_ExpandString(base);
   char *path = nullptr;
   if (expanded != nullptr) {
      // A bare file name stays relative to the working directory. If the expansion failed, path
      // stays null and the constructor gives up.
      path = dir != nullptr && dir[0] != '\0' ? Str_SafeAsprintf(nullptr, "%s/%s", dir, expanded)
                                              : Util_SafeStrdup(expanded);
   }
   free(expanded);
   free(dir);
   free(base);
   return path;
}

// Records the family of a configured per-process name: a file name with "$PID" once, a head
// before it and no other expansion. A name without a head is left alone, so that pruning never
// takes files of other programs that are only numbers.
void NotePidName(FileOutput *self, const char *configured)
{
   const char *slash = strrchr(configured, '/');
   const char *base = slash != nullptr ? slash + 1 : configured;
   const char *pid = strstr(base, "$PID");
   // Rejected are names with no "$PID" or none before them, a leading "~", and any second "$" on
   // either side. For "/tmp/srv-$PID.log" the head becomes "srv-" and the tail ".log".
   if (pid == nullptr || pid == base || base[0] == '~' || std::find(base, pid, '$') != pid ||
       strchr(pid + 4, '$') != nullptr) {
      return;
   }
   const char next = pid[4];
   // A letter, digit or underscore right after it would make this a longer variable name, as in
   // "$PIDX". It also means that the tail never starts with a digit, which PidNameMatch relies on.
   if ((next >= 'A' && next <= 'Z') || (next >= 'a' && next <= 'z') ||
       (next >= '0' && next <= '9') || next == '_') {
      return;
   }
   self->pidHead = Util_SafeStrdup(std::string(base, pid).c_str());
   self->pidTail = Util_SafeStrdup(pid + 4);
}

// A name of the configured family: head, a process id, then the tail, or "-<n>" and the tail
// (a rotated piece of it).
bool PidNameMatch(const FileOutput *self, const char *name, uint32_t *pid)
{
   const size_t head = strlen(self->pidHead);
   if (strncmp(name, self->pidHead, head) != 0) {
      return false;
   }
   const char *p = name + head;
   const char *digits = p;
   uint64_t value = 0;
   // Ten digits are enough for the largest 32-bit number, 4294967295, and too few to overflow the
   // 64-bit sum. An eleventh digit stays behind and fails the comparison with the tail.
   while (*p >= '0' && *p <= '9' && p - digits < 10) {
      value = value * 10 + static_cast<uint64_t>(*p - '0');
      p++;
   }
   if (p == digits || value > UINT32_MAX) {
      return false;
   }
   // Steps over the rotation number: with head "srv-" and tail ".log", "srv-1234-2.log" gives
   // process 1234, and "-2" is skipped.
   if (*p == '-' && p[1] >= '0' && p[1] <= '9') {
      p++;
      while (*p >= '0' && *p <= '9') {
         p++;
      }
   }
   if (strcmp(p, self->pidTail) != 0) {
      return false;
   }
   *pid = static_cast<uint32_t>(value);
   return true;
}

bool DefaultMatch(const char *name, const char *prefix, uint32_t *pid)
{
   const size_t n = strlen(prefix);
   // The digit after the dash separates families: for prefix "velkor", "velkor-77.log" matches
   // with process 77, while "velkor-net-77.log" belongs to the suffix "net" and does not.
   if (strncmp(name, prefix, n) != 0 || name[n] != '-' ||
       !(name[n + 1] >= '0' && name[n + 1] <= '9')) {
      return false;
   }
   return sscanf(name + n + 1, "%u", pid) == 1;
}

} // namespace

void LogFileSetClock(uint64_t (*nowUs)())
{
   // Null restores the system timer. The clock is shared by all file outputs.
   gNowUs = nowUs != nullptr ? nowUs : SystemNowUs;
}

LogOutput *Log_NewFileOutput(const char *appPrefix, const char *typeName, Dictionary *params,
                             const LogCfgOps *cfg)
{
   // A null prefix means that there is none; an empty one is refused.
   if ((appPrefix != nullptr && appPrefix[0] == '\0') || typeName == nullptr ||
       typeName[0] == '\0') {
      return nullptr;
   }
   // The type "file" reads the plain keys, such as "log.keepOld"; another type, say "audit", reads
   // "log.keepOld.audit" from the configuration.
   const char *ts = strcmp(typeName, "file") == 0 ? nullptr : typeName;
   auto *self = static_cast<FileOutput *>(Util_SafeCalloc(1, sizeof(FileOutput)));
   LogOutput &h = self->header;
   h.version = 1;
   h.type = kLogOutputFile;
   h.typeName = Util_SafeStrdup(typeName);
   h.logFn = FileLog;
   h.startFn = FileStart;
   h.freeFn = FileFree;
   h.disableThrottlingFn = FileDisableThrottling;
   h.setStatsDataFn = FileSetStats;
   // Zeroed memory could pass for descriptor 0, so this must come before any path that ends in
   // FileFree.
   FileIO_Invalidate(&self->fd);
   self->utcOffset = Log_OffsetUtc();
   self->throttle.threshold = kDefaultThrottleThreshold;
   self->throttle.bytesPerSec = kDefaultBytesPerSec;

   char *configured = nullptr;
   char *configKey = LogGetStringVar(appPrefix, ts, "log.config", params, nullptr, false, nullptr);
   // The parameter "log.config" holds the name of a configuration key, and that key holds the file
   // name. It is looked up as it stands, without prefix or type suffix.
   if (configKey != nullptr && cfg != nullptr) {
      configured = cfg->getString(cfg, nullptr, configKey);
      if (configured != nullptr && configured[0] == '\0') {
         free(configured);
         configured = nullptr;
      }
   }
   free(configKey);
   if (configured == nullptr) {
      // Second choice, from the parameters alone. An empty name counts as none, which leads to the
      // default name further down.
      configured = LogGetStringVar(appPrefix, ts, "log.fileName", params, nullptr, false, nullptr);
      if (configured != nullptr && configured[0] == '\0') {
         free(configured);
         configured = nullptr;
      }
   }
   self->suffix = LogGetStringVar(appPrefix, ts, "log.suffix", params, nullptr, false, nullptr);
   self->systemAreaTemp =
       LogGetBoolVar(appPrefix, ts, "log.systemAreaTemp", params, nullptr, false, false);
   // The switches read through this consult the parameters first and then the configuration, with
   // and without the prefix.
   auto flag = [&](const char *key, bool def) {
      return LogGetBoolVar(appPrefix, ts, key, params, cfg, true, def);
   };
   self->useTimeStamps = flag("log.useTimeStamps", true);
   self->useMilliseconds = flag("log.useMilliseconds", true);
   self->useThreadName = flag("log.useThreadName", true);
   self->useLevelDesignator = flag("log.useLevelDesignator", true);
   self->useOpID = flag("log.useOpID", false);
   self->append = flag("log.append", false);
   self->syncAfterWrite = flag("log.syncAfterWrite", false);
   self->fastRotation = flag("log.fastRotation", false);
   self->keepOld = Int32Option(appPrefix, ts, params, cfg, "log.keepOld", kDefaultKeepOld,
                               [](int32_t v) { return v >= 0; });
   int32_t rotate = Int32Option(appPrefix, ts, params, cfg, "log.rotateSize", 0,
                                [](int32_t v) { return v >= 0; });
   // Positive sizes below the minimum are raised: 5000 becomes 100000, while 0 stays 0.
   if (rotate > 0 && rotate < kMinRotateSize) {
      Warning("%s: log.rotateSize (%d) is too small. Set to %d.\n", "LogFileVariables", rotate,
              kMinRotateSize);
      rotate = kMinRotateSize;
   }
   self->rotateSize = static_cast<uint64_t>(rotate);
   self->permissions = Int32Option(appPrefix, ts, params, cfg, "log.permissions",
                                   kDefaultPermissions, [](int32_t v) { return v > 0; });
   self->throttle.threshold = static_cast<uint64_t>(
       Int32Option(appPrefix, ts, params, cfg, "log.throttleThreshold", kDefaultThrottleThreshold,
                   [](int32_t v) { return v >= 0; }));
   int32_t bps = Int32Option(appPrefix, ts, params, cfg, "log.throttleBytesPerSec",
                             kDefaultBytesPerSec, [](int32_t v) { return v >= -1; });
   // A configured 0 means no limit and becomes -1, because 0 inside the throttle means that the
   // threshold is final. Only log.noLogAfterThreshold selects that mode.
   self->throttle.bytesPerSec = bps == 0 ? -1 : bps;
   self->noLogAfterThreshold = flag("log.noLogAfterThreshold", false);
   if (self->noLogAfterThreshold) {
      self->throttle.bytesPerSec = 0;
   }
   h.level = LogGetLevel(appPrefix, ts, "log.fileLevel", params, cfg, true, VLK_LOG_INFO);
   // Read without type suffix and without the parameters, so outputs of all types share this
   // setting.
   h.stderrLevel =
       LogGetLevel(appPrefix, nullptr, "log.stderrLevel", nullptr, cfg, true, VLK_LOG_NONE);

   std::string dir;
   bool dirOk;
   if (self->systemAreaTemp) {
      dir = kSystemLogDir;
      dirOk = true;
   } else {
      char *safe = File_GetSafeTmpDir(true);
      dirOk = safe != nullptr;
      if (dirOk) {
         dir = safe;
         free(safe);
      }
   }
   if (!dirOk) {
      Warning("Failed to establish the safe logging directory area: %s\n", Err_ErrString());
      // The name is not yet part of the output at this point, so FileFree would not release it.
      free(configured);
      FileFree(&h);
      return nullptr;
   }
   if (!File_CreateDirectoryHierarchy(dir.c_str(), nullptr)) {
      Warning("Safe logging area '%s' validation failed!\n", dir.c_str());
      free(configured);
      FileFree(&h);
      return nullptr;
   }
   self->directory = Util_SafeStrdup(dir.c_str());
   if (configured != nullptr) {
      self->path = ExpandConfiguredPath(configured);
      // Takes the name before expansion, because afterwards the place of "$PID" can no longer be
      // seen.
      NotePidName(self, configured);
      free(configured);
   } else {
      // With suffix "net" and process 77 the file is "velkor-net-77.log", the form that
      // DefaultMatch recognizes later.
      const std::string pattern = self->suffix != nullptr
                                      ? std::string("velkor-") + self->suffix + "-$PID.log"
                                      : std::string("velkor-$PID.log");
      char *name = Util_ExpandString(pattern.c_str());
      if (name != nullptr) {
         self->path = Str_SafeAsprintf(nullptr, "%s/%s", self->directory, name);
      }
      free(name);
      // Tells FileStart not to rotate and Log_BoundNumFiles to use the default family.
      self->defaultName = true;
   }
   if (self->path == nullptr) {
      FileFree(&h);
      return nullptr;
   }
   return &h;
}

LogOutput *Log_InitWithFileInt(const char *appPrefix, Dictionary *params, const LogCfgOps *cfg,
                               bool boundFiles)
{
   LogOutput *output = Log_NewFileOutput(appPrefix, "file", params, cfg);
   if (output != nullptr && boundFiles) {
      // Runs before the output is installed, so the old files are pruned while this one has not
      // been started.
      Log_BoundNumFiles(output, nullptr, nullptr);
   }
   return LogInstallOutput(output, appPrefix, cfg);
}

LogOutput *Log_InitWithFileSimpleInt(const char *appPrefix, const LogCfgOps *cfg,
                                     const char *fileName)
{
   Dictionary *params = Dictionary_Create();
   Dictionary_Set(params, &fileName, DictTypeString, "log.fileName");
   LogOutput *output = Log_InitWithFileInt(appPrefix, params, cfg, false);
   // The dictionary can go, because the output keeps copies of the strings it read.
   Dictionary_Free(params);
   return output;
}

const char *Log_GetOutputFileName(LogOutput *output)
{
   FileOutput *self = AsFileOutput(output);
   return self != nullptr ? self->path : nullptr;
}

const char *Log_GetFileName(void)
{
   LogState *state = LogGetState();
   const char *name = nullptr;
   // The list of outputs must not change while it is searched. The first file output in it
   // supplies the name.
   LogLock(state, true);
   for (uint32_t i = 0; i < state->numOutputs && name == nullptr; i++) {
      name = Log_GetOutputFileName(state->outputs[i]);
   }
   LogLock(state, false);
   return name;
}

bool Log_GetFileObject(LogOutput *output, FileIODescriptor *fd)
{
   FileOutput *self = AsFileOutput(output);
   if (self == nullptr) {
      return false;
   }
   *fd = self->fd;
   return true;
}

bool Log_GetFileParameters(LogOutput *output, LogFileParameters *p)
{
   FileOutput *self = AsFileOutput(output);
   if (self == nullptr) {
      return false;
   }
   p->keepOld = static_cast<uint32_t>(self->keepOld);
   p->rotateSize = static_cast<uint32_t>(self->rotateSize);
   p->throttleThreshold = static_cast<uint32_t>(self->throttle.threshold);
   p->throttleBytesPerSec = self->throttle.bytesPerSec;
   p->useTimeStamps = self->useTimeStamps;
   p->useMilliseconds = self->useMilliseconds;
   p->useThreadName = self->useThreadName;
   p->useLevelDesignator = self->useLevelDesignator;
   p->useOpID = self->useOpID;
   p->append = self->append;
   p->syncAfterWrite = self->syncAfterWrite;
   p->fastRotation = self->fastRotation;
   return true;
}

bool Log_BoundNumFiles(LogOutput *output, LogFileMatchFunc match, const char *matchPrefix)
{
   FileOutput *self = AsFileOutput(output);
   // Pruning needs a limit and a name that can be tied to a process. With keepOld 0, or a fixed
   // configured name, nothing is removed.
   if (self == nullptr || self->keepOld == 0 || (!self->defaultName && self->pidHead == nullptr)) {
      return false;
   }
   // Declared at this level because matchPrefix may point into it until the directory scan is
   // over.
   std::string prefix = "velkor";
   if (match == nullptr && self->defaultName) {
      match = DefaultMatch;
      if (self->suffix != nullptr) {
         prefix += std::string("-") + self->suffix;
      }
      matchPrefix = prefix.c_str();
   }
   std::string directory = self->directory;
   // A configured file may lie outside the default area, so its own directory is searched.
   if (!self->defaultName) {
      const char *slash = strrchr(self->path, '/');
      directory = slash == nullptr
                      ? std::string(".")
                      : std::string(self->path, static_cast<size_t>(slash - self->path));
   }
   auto isLogFile = [&](const char *name, uint32_t *pid) {
      // A caller's match function takes precedence; without one, a configured name falls back to
      // its head and tail.
      return match != nullptr ? match(name, matchPrefix, pid) : PidNameMatch(self, name, pid);
   };
   char **names = nullptr;
   const int count = File_ListDirectory(directory.c_str(), &names);
   struct Candidate {
      std::string path;
      int64_t mtime;
   };
   std::vector<Candidate> dead;
   // A negative count from a failed listing simply skips the loop.
   for (int i = 0; i < count; i++) {
      uint32_t pid = 0;
      // Only files of processes known to be dead qualify. If the query gives any other answer, the
      // file stays.
      if (isLogFile(names[i], &pid) &&
          Hostinfo_QueryProcessExistence(static_cast<int>(pid)) == HOSTINFO_PROCESS_QUERY_DEAD) {
         const std::string path = directory + "/" + names[i];
         int64_t created = 0;
         int64_t accessed = 0;
         int64_t mtime = 0;
         int64_t changed = 0;
         // A file whose times cannot be read is left out, as it could not be put in order.
         if (File_GetTimes(path.c_str(), &created, &accessed, &mtime, &changed)) {
            dead.push_back({path, mtime});
         }
      }
      free(names[i]);
   }
   free(names);
   if (dead.size() <= static_cast<size_t>(self->keepOld)) {
      return false;
   }
   std::sort(dead.begin(), dead.end(),
             [](const Candidate &a, const Candidate &b) { return a.mtime < b.mtime; });
   bool removed = false;
   // The oldest come first, so the newest keepOld files survive: 5 dead files with keepOld 3 lose
   // the entries at 0 and 1.
   for (size_t i = 0; i + static_cast<size_t>(self->keepOld) < dead.size(); i++) {
      // One failed unlink does not stop the rest; the result is true if at least one file went.
      removed |= unlink(dead[i].path.c_str()) == 0;
   }
   return removed;
}
