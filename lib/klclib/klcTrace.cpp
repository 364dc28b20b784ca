// Session trace files: names, header rows, the row prefix and the time column.

#include "klcTrace.h"

#include "fileTemp.h"
#include "hostinfo.h"
#include "klcLog.h"
#include "str.h"
#include "util.h"
#include "utilEnv.h"
#include "vthreadBase.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Writes per-session trace data as CSV files, one for each kind of event. A kind's number is at
// once its bit in the flags, its row in the table below and its slot in trace->files. Starting a
// session's trace opens the chosen files and writes their header rows, the entry functions append
// rows, and stopping closes the files and clears the slots, after which writes do nothing. The row
// writer supplies the first two columns, tick and thread, so callers format only what follows
// them.
constexpr const char *kDispatchPeriodHeader =
    "Ticks (us), Thread Id, Start, Elapsed (us), Duration (us), Duration Slop (us), Rate (Bps), "
    "Max Bytes, Sent Bytes, Control Sent Bytes, Bandwidth Multiplier, Deadline Missed, "
    "Outstanding, Trigger, Remaining, Previous Sent Bytes, Previous Sent Ctrl Bytes, Bytes to "
    "Send, Data Queued, Send Thread, Send Command\n";

// The name goes into the file name, the header is the file's first row, and the failure text is
// logged when the file can't be opened. A null name marks a number without a trace.
struct Kind {
   const char *name;
   const char *header;
   const char *failure;
};

// The order is fixed by the flag bits: bit 3, value 0x8, selects dispatch-send-poll-history. Kinds
// below kKlcTraceBwKinds are skipped while bandwidth detection is off, so moving a row changes
// both its flag and that rule. Each header must list the columns in the order its row writer
// prints them.
const Kind kKinds[kKlcTraceKindCount] = {
    {"rtt-history", "Ticks (us), Thread Id, RTT (us)\n",
     "KLC: Failed to open RTT history trace file\n"},
    {"dispatch-send-period-history", kDispatchPeriodHeader,
     "KLC: Failed to open send dispatch period history trace file\n"},
    {"dispatch-send-new-period-history", kDispatchPeriodHeader,
     "KLC: Failed to open send dispatch new period history trace file\n"},
    {"dispatch-send-poll-history",
     "Ticks (us), Thread Id, Period Start, Action, Command, Timeout (us), Reason, Deadline Missed "
     "(us)\n",
     "KLC: Failed to open send dispatch poll history trace file\n"},
    {"send-completion-history",
     "Ticks (us), Thread Id, Period Start, Batch, Start, Queued Duration (us), Complete Duration "
     "(us)\n",
     "KLC: Failed to open send completion history trace file\n"},
    {"ack-event-history",
     "Ticks (us), Thread Id, Rate, Train Length, Now, Start Time, Event Bytes, RTT,Rate "
     "Cache,Event Send Time Avg,Stable Event Count,Unacked Events,Busy,Bandwidth "
     "Multiplier,Event Used, Event Idle, Event Rate, Train Rate, Max Event Send Time Increase "
     "Stable Event Count, State, Unacked Bytes\n",
     "KLC: Failed to open ack event history trace file\n"},
    {"msg-dispatch-history", "Ticks (us), Thread Id, Sent Bytes, Useful Sent Bytes\n",
     "KLC: Failed to open message dispatch history trace file\n"},
    {"send-recv-history",
     "Ticks (us), Thread Id, Time, Period Start, Action, Channel, Bytes, Dump\n",
     "KLC: Failed to open send and recv history trace file\n"},
    {nullptr, nullptr, nullptr},
    {"XBe-GetNwStats-history",
     "Ticks (us), Thread Id, Time, KlcXBeGetNwStatsQueryReason, CanXBeEstimateBw, "
     "xBeBwRateBytesPerSecond, Dispatch Period, bytesToSend\n",
     "KLC: Failed to open XBe  getNetworkStats history trace file\n"},
    {"chan-NwStats-history",
     "Ticks (us), Thread Id, Time, ChanName, ChanState, ChanCurrentQueuedBytes, "
     "CurrentBeSendSizeAvg, CanXBeEstimateBw, xBeBwRateBytesPerSecond, xBeQueuedBytes, "
     "xBeRttSeconds, xBeRttVarianceSeconds, allowedBwConsumption, "
     "allowedBwConsumptionPercentage\n",
     "KLC: Failed to open channel network stats history trace file\n"},
};

// The cached date-time text and offset used inside signal handlers.
char gCachedDateTime[32] = "";
char gCachedOffset[8] = "";
// The moment the cached text stands for, from which a signal handler counts elapsed seconds.
time_t gCachedSeconds = 0;

// Adds the two leading columns, turning the nanosecond timer into microseconds. It takes no lock
// and expects an open file; the row text has to fit the 8192-byte buffer.
__attribute__((format(printf, 2, 0))) void vrow(FILE *file, const char *fmt, va_list args)
{
   char text[8192];
   Str_Vsnprintf(text, sizeof text, fmt, args);
   fprintf(file, "%lu, %u, %s", static_cast<unsigned long>(Hostinfo_SystemTimerNS() / 1000),
           static_cast<unsigned>(VThreadBase_CurID()), text);
}

// Instance names come from callers: no separators in file names.
std::string fileSafe(const char *name)
{
   std::string out = name != nullptr ? name : "";
   for (char &c : out) {
      if (c == '/' || c == '\\') {
         c = '_';
      }
   }
   return out;
}

// Holds the lock for a scope, or does nothing when given null, so the trace functions also work
// without a session lock. Copying is disabled because a copy would release the lock a second time.
class OptLock {
 public:
   explicit OptLock(MXUserRecLock *lock) : lock_(lock)
   {
      if (lock_ != nullptr) {
         MXUser_AcquireRecLock(lock_);
      }
   }
   ~OptLock()
   {
      if (lock_ != nullptr) {
         MXUser_ReleaseRecLock(lock_);
      }
   }
   OptLock(const OptLock &) = delete;
   OptLock &operator=(const OptLock &) = delete;

 private:
   MXUserRecLock *lock_;
};

} // namespace

const char *KlcDebugTraceKindName(uint32_t kind)
{
   return kind < kKlcTraceKindCount ? kKinds[kind].name : nullptr;
}

const char *KlcDebugTraceHeader(uint32_t kind)
{
   return kind < kKlcTraceKindCount ? kKinds[kind].header : nullptr;
}

// Takes the session id apart: bit 30 marks a shadow session, bits 24 to 27 its index, the low 24
// bits the number. 0x42000005 gives shadow, 2 and 5; a primary session gets index 0. The kind must
// have a name, since it is printed as a string.
std::string KlcDebugTraceFileName(const char *instanceName, int32_t sessionId, uint32_t kind)
{
   bool shadow = (sessionId & 0x40000000) != 0;
   int index = shadow ? (sessionId >> 24) & 0xF : 0;
   time_t now = time(nullptr);
   struct tm local;
   localtime_r(&now, &local);
   char name[1024];
   Str_Sprintf(name, sizeof name, "velkor-klc-%s-%s-%d-%d-%s-$PID-%02d%02d%02d.csv",
               fileSafe(instanceName).c_str(), shadow ? "shadow" : "primary", index,
               sessionId & 0xFFFFFF, KlcDebugTraceKindName(kind), local.tm_hour, local.tm_min,
               local.tm_sec);
   // Fills in the $PID part. If expansion returns null the unexpanded name is used, and free
   // accepts that null.
   char *expanded = Util_ExpandString(name);
   std::string out = expanded != nullptr ? expanded : name;
   free(expanded);
   return out;
}

// An empty result means no directory was found; the caller must test for it before building a
// path.
std::string KlcDebugTraceGetDirectory()
{
   char *dir = File_GetSafeTmpDir(true);
   if (dir == nullptr) {
      KLC_WARN("Failed to open trace files, cannot get temporary directory\n");
      return "";
   }
   std::string out = dir;
   free(dir);
   return out;
}

FILE *KlcDebugTraceFopen(const char *folder, const char *instanceName, int32_t sessionId,
                         uint32_t kind)
{
   std::string path =
       std::string(folder) + "/" + KlcDebugTraceFileName(instanceName, sessionId, kind);
   // O_NOFOLLOW refuses a symbolic link as the last path component, and O_CLOEXEC keeps the
   // descriptor out of programs started by exec.
   int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
   if (fd < 0) {
      return nullptr;
   }
   struct stat st;
   // Examines the open descriptor rather than the path, so the file checked is the one written.
   // The mode given to open applies only to a new file, hence the fchmod for one that already
   // existed.
   if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
       fchmod(fd, 0600) != 0) {
      close(fd);
      return nullptr;
   }
   // From here the stream owns the descriptor and fclose closes both; only when fdopen fails must
   // it be closed by hand.
   FILE *file = fdopen(fd, "w");
   if (file == nullptr) {
      close(fd);
      return nullptr;
   }
   KLC_INFO("Tracing to %s\n", path.c_str());
   return file;
}

// Opens the files the flags select. trace->bwDetectionDisabled must be settled before this call,
// as it decides whether the bandwidth kinds are opened.
void KlcDebugTraceSessionStart(KlcSessionTrace *trace, MXUserRecLock *sessionLock,
                               const char *instanceName, int32_t sessionId, uint32_t flags,
                               const char *folder)
{
   OptLock guard(sessionLock);
   trace->flags = flags;
   if (flags == 0) {
      return;
   }
   bool wanted = false;
   // A first pass finds out whether any file will be opened, so the temporary directory isn't
   // requested for nothing. Flags of 0x100 alone select the nameless kind 8 and end here.
   for (uint32_t kind = 0; kind < kKlcTraceKindCount; kind++) {
      bool bwKind = kind < kKlcTraceBwKinds;
      wanted |= kKinds[kind].name != nullptr && (flags & (1u << kind)) != 0 &&
                !(bwKind && trace->bwDetectionDisabled);
   }
   if (!wanted) {
      return;
   }
   std::string dir = folder != nullptr && folder[0] != '\0' ? folder : KlcDebugTraceGetDirectory();
   if (dir.empty()) {
      return;
   }
   for (uint32_t kind = 0; kind < kKlcTraceKindCount; kind++) {
      if (kKinds[kind].name == nullptr || (flags & (1u << kind)) == 0 ||
          (kind < kKlcTraceBwKinds && trace->bwDetectionDisabled)) {
         continue;
      }
      // A second start closes the stream of the first before its slot is overwritten, which would
      // otherwise leak it.
      if (trace->files[kind] != nullptr) {
         fclose(trace->files[kind]);
      }
      trace->files[kind] = KlcDebugTraceFopen(dir.c_str(), instanceName, sessionId, kind);
      // A kind that can't be opened leaves a null slot, so its rows are dropped while the other
      // kinds go on.
      if (trace->files[kind] == nullptr) {
         if (KlcLogActive(kKlcLogWarn)) {
            Warning("%s", kKinds[kind].failure);
         }
         continue;
      }
      fputs(kKinds[kind].header, trace->files[kind]);
      fflush(trace->files[kind]);
   }
}

void KlcDebugTraceSessionStop(KlcSessionTrace *trace, MXUserRecLock *sessionLock)
{
   OptLock guard(sessionLock);
   // Iterates by reference so that the slots themselves become null; later rows are then skipped
   // and a second stop finds nothing to close.
   for (FILE *&file : trace->files) {
      if (file != nullptr) {
         fclose(file);
         file = nullptr;
      }
   }
}

void KlcDebugTraceSessionFprintf(KlcSessionTrace *trace, MXUserRecLock *sessionLock, uint32_t kind,
                                 const char *fmt, ...)
{
   OptLock guard(sessionLock);
   // The range test must precede the array access. Rows written here stay in the stream's buffer,
   // unlike those of the entry functions further down, which flush.
   if (kind >= kKlcTraceKindCount || trace->files[kind] == nullptr) {
      return;
   }
   va_list args;
   va_start(args, fmt);
   vrow(trace->files[kind], fmt, args);
   va_end(args);
}

// Takes no lock, so the caller must keep the file from being closed meanwhile.
void KlcDebugTraceFprintf(FILE *file, const char *fmt, ...)
{
   if (file == nullptr) {
      return;
   }
   va_list args;
   va_start(args, fmt);
   vrow(file, fmt, args);
   va_end(args);
}

void KlcDebugTraceGetTimeString(bool withMs, char *buf, size_t size)
{
   struct timeval tv;
   gettimeofday(&tv, nullptr);
   // localtime_r isn't async-signal-safe, so a handler reuses the last cached text and appends the
   // time since: a cached T03:04:05Z read 7.25 seconds later ends in T03:04:05Z[+7.250].
   // Milliseconds appear here even when withMs is false. With an empty cache the normal path runs.
   if (VThreadBase_IsInSignal() && gCachedDateTime[0] != '\0') {
      long since = static_cast<long>(tv.tv_sec - gCachedSeconds);
      Str_Snprintf(buf, size, "%s%s[+%ld.%03d]", gCachedDateTime, gCachedOffset, since,
                   static_cast<int>(tv.tv_usec / 1000));
      return;
   }
   struct tm local;
   time_t seconds = tv.tv_sec;
   localtime_r(&seconds, &local);
   char dateTime[32];
   Str_Snprintf(dateTime, sizeof dateTime, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
   char offset[8];
   long off = local.tm_gmtoff;
   if (off == 0) {
      Str_Strcpy(offset, "Z", sizeof offset);
   } else {
      // The sign is removed for the minutes because the hours already print it: an offset of 19800
      // seconds gives +05:30, and -12600 gives -03:30.
      long minutes = (off < 0 ? -off : off) / 60;
      Str_Snprintf(offset, sizeof offset, "%+03ld:%02ld", off / 3600, minutes % 60);
   }
   // Code inside a signal handler only reads the cache and leaves the writing to normal calls.
   if (!VThreadBase_IsInSignal()) {
      Str_Strcpy(gCachedDateTime, dateTime, sizeof gCachedDateTime);
      Str_Strcpy(gCachedOffset, offset, sizeof gCachedOffset);
      gCachedSeconds = seconds;
   }
   if (withMs) {
      Str_Snprintf(buf, size, "%s.%03d%s", dateTime, static_cast<int>(tv.tv_usec / 1000), offset);
   } else {
      Str_Snprintf(buf, size, "%s%s", dateTime, offset);
   }
}

void KlcDebugTraceSendRecvHistoryEntry(KlcSessionTrace *trace, MXUserRecLock *sessionLock,
                                       const char *action, const char *channelName, uint32_t length,
                                       const uint8_t *data)
{
   OptLock guard(sessionLock);
   FILE *file = trace->files[kKlcTraceSendRecv];
   if (file == nullptr) {
      return;
   }
   char time[64];
   KlcDebugTraceGetTimeString(true, time, sizeof time);
   // Limits the dump, not the reported size: with a length of 500 and dumpLen 128 the row says 500
   // but shows 128 bytes, at three characters each. Null data gives an empty dump.
   uint32_t dumped = length < trace->dumpLen ? length : trace->dumpLen;
   std::string hex;
   hex.reserve(dumped * 3);
   for (uint32_t i = 0; i < dumped && data != nullptr; i++) {
      char byte[4];
      Str_Sprintf(byte, sizeof byte, "%02hhx ", data[i]);
      hex += byte;
   }
   KlcDebugTraceFprintf(file, "%s, %lu, %s, %s, %u, %s\n", time,
                        static_cast<unsigned long>(trace->periodStartUs), action, channelName,
                        length, hex.c_str());
   // Flushed per row, so the file is current even if the process ends abruptly.
   fflush(file);
}

void KlcDebugTraceXBeGetNwStatsHistoryEntry(FILE *file, const char *reason, const char *canEstimate,
                                            uint64_t bytesToSend, double rateBps,
                                            double dispatchPeriod)
{
   if (file == nullptr) {
      return;
   }
   char time[64];
   KlcDebugTraceGetTimeString(true, time, sizeof time);
   // The arguments follow the header's columns, not the parameter list: bytesToSend is printed
   // last, after the rate and the dispatch period.
   KlcDebugTraceFprintf(file, "%s, %s, %s, %.2f, %.2f, %lu\n", time, reason, canEstimate, rateBps,
                        dispatchPeriod, static_cast<unsigned long>(bytesToSend));
   fflush(file);
}

void KlcDebugTraceChanNwStatsHistoryEntry(FILE *file, const char *channelName,
                                          const char *channelState, uint64_t queuedBytes,
                                          uint64_t avgSendSize, const char *canEstimate,
                                          double rateBps, uint32_t beQueuedBytes, double rttSeconds,
                                          double rttVarianceSeconds, double allowed,
                                          double allowedPct)
{
   if (file == nullptr) {
      return;
   }
   char time[64];
   KlcDebugTraceGetTimeString(true, time, sizeof time);
   // Twelve fields, which with the tick and thread columns make up the fourteen of the
   // chan-NwStats-history header; a column added here must be added there in the same place.
   KlcDebugTraceFprintf(file, "%s, %s, %s, %lu, %lu, %s, %.2f, %u, %.2f, %.2f, %.2f, %.2f\n", time,
                        channelName, channelState, static_cast<unsigned long>(queuedBytes),
                        static_cast<unsigned long>(avgSendSize), canEstimate, rateBps,
                        beQueuedBytes, rttSeconds, rttVarianceSeconds, allowed, allowedPct);
   fflush(file);
}
