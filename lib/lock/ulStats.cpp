// Lock statistics: basic, acquisition and held-time records, logarithmic histograms, the
// statistics output and the report of newly created locks.

#include "ulStats.h"

#include "histogram.h"
#include "log.h"
#include "str.h"
#include "util.h"

#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

// With these values a hot lock's histogram gets 700 bins and spans 1000 up to 1000 * 10^7, that is
// 10^10.
constexpr uint64_t kHotHistoMinValue = 1000;
constexpr uint32_t kHotHistoDecades = 7;
constexpr uint32_t kBinsPerDecade = 100;
constexpr double kSqrtTolerance = 1e-10;

// The output of MXUser_SetStatsFunc; plain values set before use.
void *gStatsContext;
uint32_t gStatsMaxLineLength;
// Scratch line of gStatsMaxLineLength bytes, null when that length is 0. Each histogram dump
// builds its text in this one buffer, so dumps must not overlap.
char *gStatsLine;
// Null means no output: MXUserStatsLog and MXUser_PerLockData then return at once.
MXUserStatsFunc gStatsFunc;

// The defaults of MXUser_StatisticsControl.
uint64_t gCountFloor;
// The floors are copied into an acquisition record when it is set up, so changing them later
// affects new records and leaves existing ones alone.
uint64_t gDurationFloor;
double gRatioFloor;

// A lock whose serial number lies above this counts as new in perLockVisit. It only grows, so a
// lock is not announced again once its number has been recorded.
uint64_t gHighestSerialReported; // guarded by the list lock

// Newton's iteration, started at the value, until two steps differ by at most the tolerance.
double newtonSqrt(double value)
{
   double x = value;
   for (;;) {
      const double next = 0.5 * (x + value / x);
      if (std::fabs(next - x) <= kSqrtTolerance) {
         return next;
      }
      x = next;
   }
}

// Fills a slot at most once without a lock. Several threads may each build a record, but one
// compare-and-swap succeeds, and every caller gets back the record that is in the slot.
template <typename Record, typename Make, typename Destroy>
Record *installOnce(std::atomic<Record *> *slot, Make make, Destroy destroy)
{
   Record *existing = slot->load(std::memory_order_acquire);
   if (existing != nullptr) {
      return existing;
   }
   Record *created = make();
   // On failure the exchange writes the winner's pointer into existing, which is why existing can
   // be returned after the local copy is destroyed.
   if (slot->compare_exchange_strong(existing, created, std::memory_order_acq_rel)) {
      return created;
   }
   destroy(created);
   return existing;
}

// Called for each lock of the walk. It announces new locks first and then lets every lock, new or
// old, run its own statistics function.
void perLockVisit(MXUserHeader *header, void *data)
{
   auto *highest = static_cast<uint64_t *>(data);
   if (header->serialNumber > gHighestSerialReported) {
      MXUserStatsLog("MXUser: n n=%s l=%lu r=0x%x\n", header->name,
                     static_cast<unsigned long>(header->serialNumber), header->rank);
      // The maximum is collected apart from gHighestSerialReported because the walk need not be in
      // serial order. If lock 7 came before lock 5 and the mark moved at once, lock 5 would never
      // be announced.
      if (header->serialNumber > *highest) {
         *highest = header->serialNumber;
      }
   }
   if (header->statsFunc != nullptr) {
      header->statsFunc(header);
   }
}

// Runs under the list lock, which guards the recorded serial number.
void recordHighest(void *data)
{
   const uint64_t highest = *static_cast<uint64_t *>(data);
   // The collected value is still 0 when the walk met no new lock; the comparison keeps the mark
   // from falling back.
   if (highest > gHighestSerialReported) {
      gHighestSerialReported = highest;
   }
}

MXUserAcquisitionStats *newAcquisitionStats()
{
   auto *stats = new MXUserAcquisitionStats();
   MXUserAcquisitionStatsSetUp(stats);
   return stats;
}

void deleteAcquisitionStats(MXUserAcquisitionStats *stats)
{
   // The type name and histogram are held by raw pointers, so they must be freed before the record
   // itself goes.
   MXUserAcquisitionStatsTearDown(stats);
   delete stats;
}

MXUserHeldStats *newHeldStats()
{
   auto *stats = new MXUserHeldStats();
   MXUserBasicStatsSetUp(&stats->basicStats, "h");
   stats->histo.store(nullptr, std::memory_order_relaxed);
   return stats;
}

void deleteHeldStats(MXUserHeldStats *stats)
{
   MXUserBasicStatsTearDown(&stats->basicStats);
   // The histogram is null unless one was forced; the teardown accepts that.
   MXUserHistoTearDown(stats->histo.load(std::memory_order_relaxed));
   delete stats;
}

bool forceHisto(std::atomic<MXUserHisto *> *slot, const char *typeName, uint64_t minValue,
                uint32_t decades)
{
   installOnce(
       slot, [&] { return MXUserHistoSetUp(typeName, minValue, decades); }, MXUserHistoTearDown);
   // True whichever thread installed it, since the slot holds a histogram by now. One that was
   // already there keeps its own range, and minValue and decades are ignored.
   return true;
}

} // namespace

int MXUserStatsMode(void)
{
   return kMXUserStatsMode;
}

void MXUser_SetStatsFunc(void *context, uint32_t maxLineLength, bool, MXUserStatsFunc statsFunc)
{
   // The old line goes away here, so the output must not be replaced while a histogram dump is
   // writing into it. The buffer and its length are always changed together.
   free(gStatsLine);
   gStatsLine = maxLineLength > 0 ? static_cast<char *>(Util_SafeMalloc(maxLineLength)) : nullptr;
   gStatsContext = context;
   gStatsMaxLineLength = maxLineLength;
   gStatsFunc = statsFunc;
}

void MXUser_StatisticsControl(uint64_t contentionCountFloor, uint64_t contentionDurationFloor,
                              double contentionRatioFloor)
{
   gCountFloor = contentionCountFloor;
   gDurationFloor = contentionDurationFloor;
   gRatioFloor = contentionRatioFloor;
}

void MXUserStatsLog(const char *fmt, ...)
{
   if (gStatsFunc == nullptr) {
      return;
   }
   va_list ap;
   va_start(ap, fmt);
   gStatsFunc(gStatsContext, fmt, ap);
   va_end(ap);
}

void MXUser_PerLockData(void)
{
   if (gStatsFunc == nullptr) {
      return;
   }
   uint64_t highest = 0;
   // perLockVisit gathers the highest new number in this local, and recordHighest then stores it.
   MXUserTryWalkList(perLockVisit, recordHighest, &highest);
}

// Takes its own copy of the type name, so each set-up needs a matching MXUserBasicStatsTearDown.
void MXUserBasicStatsSetUp(MXUserBasicStats *stats, const char *typeName)
{
   stats->typeName = Util_SafeStrdup(typeName);
   stats->numSamples = 0;
   stats->minTime = ~uint64_t{0};
   stats->maxTime = 0;
   stats->timeSum = 0;
   stats->timeSquaredSum = 0.0;
}

// The counters are plain integers, so callers must not sample one record from two threads at once.
void MXUserBasicStatsSample(MXUserBasicStats *stats, uint64_t value)
{
   stats->numSamples++;
   if (value < stats->minTime) {
      stats->minTime = value;
   }
   if (value > stats->maxTime) {
      stats->maxTime = value;
   }
   stats->timeSum += value;
   // The squares are summed as double because the square of any value from 2^32 up would not fit
   // in 64 bits.
   stats->timeSquaredSum += static_cast<double>(value) * static_cast<double>(value);
}

void MXUserDumpBasicStats(const MXUserBasicStats *stats, const MXUserHeader *header)
{
   if (stats->numSamples == 0) {
      return;
   }
   const uint64_t count = stats->numSamples;
   // Integer division: the mean is rounded down, and that rounded value also enters the variance
   // below.
   const uint64_t mean = stats->timeSum / count;
   uint64_t stdDev = 0;
   if (count > 1) {
      const double m = static_cast<double>(mean);
      // Sample variance from the running sums, with no need to keep the samples. For 2, 4 and 6
      // the mean is 4 and the squares sum to 56, so (56 - 3 * 16) / 2 = 4 and the deviation is 2.
      const double variance = (stats->timeSquaredSum - static_cast<double>(count) * m * m) /
                              static_cast<double>(count - 1);
      // Equal samples give 0, and rounding can push the difference slightly below it. Neither may
      // reach newtonSqrt, which divides by its starting value; the deviation then stays 0.
      if (variance > 0.0) {
         stdDev = static_cast<uint64_t>(newtonSqrt(variance) + 0.5);
      }
   }
   MXUserStatsLog("MXUser: e l=%lu t=%s c=%lu min=%lu max=%lu mean=%lu sd=%lu\n",
                  static_cast<unsigned long>(header->serialNumber), stats->typeName,
                  static_cast<unsigned long>(count), static_cast<unsigned long>(stats->minTime),
                  static_cast<unsigned long>(stats->maxTime), static_cast<unsigned long>(mean),
                  static_cast<unsigned long>(stdDev));
}

void MXUserBasicStatsTearDown(MXUserBasicStats *stats)
{
   free(stats->typeName);
   stats->typeName = nullptr;
}

MXUserHisto *MXUserHistoSetUp(const char *typeName, uint64_t minValue, uint32_t decades)
{
   // MXUserHistoSample divides by minValue, and with no bins its last index, numBins - 1, would
   // wrap around.
   VERIFY(minValue != 0 && decades != 0);
   auto *histo = static_cast<MXUserHisto *>(Util_SafeCalloc(1, sizeof(MXUserHisto)));
   histo->typeName = Util_SafeStrdup(typeName);
   histo->numBins = kBinsPerDecade * decades;
   histo->binData = static_cast<uint64_t *>(Util_SafeCalloc(histo->numBins, sizeof(uint64_t)));
   histo->minValue = minValue;
   uint64_t maxValue = minValue;
   for (uint32_t i = 0; i < decades; i++) {
      // Saturates instead of overflowing, so a large minimum with many decades ends at UINT64_MAX.
      maxValue = maxValue > UINT64_MAX / 10 ? UINT64_MAX : maxValue * 10;
   }
   histo->maxValue = maxValue;
   return histo;
}

// Every sample is counted in some bin: values below the minimum go to bin 0 and values beyond the
// range go to the last bin.
void MXUserHistoSample(MXUserHisto *histo, uint64_t value)
{
   histo->totalSamples++;
   uint32_t index = 0;
   if (value >= histo->minValue) {
      uint32_t numerator;
      uint32_t denominator;
      // The logarithm comes back as a fraction, which keeps the bin arithmetic in integers. The
      // quotient is truncated first: with a minimum of 1000, both 2000 and 2999 give 2, whose
      // logarithm of about 0.301 selects bin 30.
      LogFixed_Base10(value / histo->minValue, &numerator, &denominator);
      const uint64_t bin = uint64_t{kBinsPerDecade} * numerator / denominator;
      index = bin < histo->numBins ? static_cast<uint32_t>(bin) : histo->numBins - 1;
   }
   histo->binData[index]++;
}

void MXUserHistoDump(const MXUserHisto *histo, const MXUserHeader *header)
{
   // A nonzero sample count means at least one bin is filled. The length check also keeps the
   // subtraction below from wrapping.
   if (histo->totalSamples == 0 || gStatsLine == nullptr || gStatsMaxLineLength < 3) {
      return;
   }
   char *line = gStatsLine;
   // Keeps the text at least one byte short of the buffer's end even after its NUL is added.
   const size_t limit = gStatsMaxLineLength - 2;
   Str_Snprintf(line, gStatsMaxLineLength, "MXUser: h l=%lu t=%s min=%lu max=%lu\n",
                static_cast<unsigned long>(header->serialNumber), histo->typeName,
                static_cast<unsigned long>(histo->minValue),
                static_cast<unsigned long>(histo->maxValue));
   size_t len = strlen(line);
   for (uint32_t i = 0; i < histo->numBins; i++) {
      if (histo->binData[i] == 0) {
         continue;
      }
      // Large enough for the longest piece: ten digits of index, twenty of count, and the space,
      // dash, newline and NUL.
      char piece[48];
      const int n = Str_Snprintf(piece, sizeof piece, " %u-%lu\n", i,
                                 static_cast<unsigned long>(histo->binData[i]));
      // The piece replaces the previous newline.
      if (n < 0 || len == 0 || len - 1 + static_cast<size_t>(n) > limit) {
         break;
      }
      // Copies the NUL as well, so the line is complete after each step and the loop can stop
      // anywhere. Writing at len - 1 turns "max=10\n" and " 30-5\n" into "max=10 30-5\n".
      memcpy(line + len - 1, piece, static_cast<size_t>(n) + 1);
      len = len - 1 + static_cast<size_t>(n);
   }
   // Passed as an argument, so the finished text is not itself read as a format.
   MXUserStatsLog("%s", line);
}

void MXUserHistoTearDown(MXUserHisto *histo)
{
   if (histo == nullptr) {
      return;
   }
   free(histo->typeName);
   free(histo->binData);
   free(histo);
}

void MXUserAcquisitionStatsSetUp(MXUserAcquisitionStats *stats)
{
   // Starts from the process-wide floors; the MXUserSetContention functions can then change them
   // for this one record.
   stats->contentionRatioFloor = gRatioFloor;
   stats->contentionCountFloor = gCountFloor;
   stats->contentionDurationFloor = gDurationFloor;
   stats->numAttempts = 0;
   stats->numSuccesses = 0;
   stats->numSuccessesContended = 0;
   stats->successContentionTime = 0;
   stats->totalContentionTime = 0;
   MXUserBasicStatsSetUp(&stats->basicStats, "a");
   stats->histo.store(nullptr, std::memory_order_relaxed);
}

void MXUserAcquisitionSample(MXUserAcquisitionStats *stats, bool wasAcquired, bool wasContended,
                             uint64_t elapsedTime)
{
   stats->numAttempts++;
   // Uncontended successes enter the basic statistics too, whereas the contention times grow only
   // for contended successes and failed attempts. The total therefore exceeds the success time by
   // the time spent on failures.
   if (wasAcquired) {
      stats->numSuccesses++;
      if (wasContended) {
         stats->numSuccessesContended++;
         stats->successContentionTime += elapsedTime;
         stats->totalContentionTime += elapsedTime;
      }
      MXUserBasicStatsSample(&stats->basicStats, elapsedTime);
   } else {
      stats->totalContentionTime += elapsedTime;
   }
}

void MXUserDumpAcquisitionStats(const MXUserAcquisitionStats *stats, const MXUserHeader *header)
{
   if (stats->numAttempts == 0) {
      return;
   }
   if (stats->numSuccesses != 0) {
      MXUserDumpBasicStats(&stats->basicStats, header);
   }
   MXUserStatsLog("MXUser: ce l=%lu a=%lu s=%lu sc=%lu sct=%lu t=%lu\n",
                  static_cast<unsigned long>(header->serialNumber),
                  static_cast<unsigned long>(stats->numAttempts),
                  static_cast<unsigned long>(stats->numSuccesses),
                  static_cast<unsigned long>(stats->numSuccessesContended),
                  static_cast<unsigned long>(stats->successContentionTime),
                  static_cast<unsigned long>(stats->totalContentionTime));
}

void MXUserAcquisitionStatsTearDown(MXUserAcquisitionStats *stats)
{
   MXUserBasicStatsTearDown(&stats->basicStats);
   MXUserHistoTearDown(stats->histo.exchange(nullptr));
}

// Takes the worse of two ratios: failed attempts to all attempts, and contended successes to all
// successes. With 100 attempts, 90 successes and 27 of them contended, these are 0.1 and 0.3, so
// the result is 0.3.
void MXUserKitchen(const MXUserAcquisitionStats *stats, double *contentionRatio, bool *isHot,
                   bool *doLog)
{
   double ratio = 0.0;
   // Below the count floor the ratio stays 0, so a few early collisions do not mark a lock as hot.
   // The second test prevents a division by zero when the floor itself is 0.
   if (stats->numAttempts >= stats->contentionCountFloor && stats->numAttempts != 0) {
      const double failed = static_cast<double>(stats->numAttempts - stats->numSuccesses) /
                            static_cast<double>(stats->numAttempts);
      const double contended = stats->numSuccesses == 0
                                   ? 0.0
                                   : static_cast<double>(stats->numSuccessesContended) /
                                         static_cast<double>(stats->numSuccesses);
      ratio = failed > contended ? failed : contended;
   }
   *contentionRatio = ratio;
   // A count floor of 0 turns the ratio rule off. A floor of all ones makes the lock hot without
   // regard to the ratio, which forces histograms but does not by itself ask for a log line.
   const bool byRatio = stats->contentionCountFloor != 0 && ratio > stats->contentionRatioFloor;
   *isHot = stats->contentionCountFloor == ~uint64_t{0} || byRatio;
   *doLog = byRatio;
}

bool MXUserForceAcquisitionHisto(MXUserAcquisitionSlot *slot, uint64_t minValue, uint32_t decades)
{
   // A histogram lives inside its record, so without a record there is nowhere to put one and the
   // result is false.
   MXUserAcquisitionStats *stats = slot->load(std::memory_order_acquire);
   return stats != nullptr && forceHisto(&stats->histo, "a", minValue, decades);
}

bool MXUserForceHeldHisto(MXUserHeldSlot *slot, uint64_t minValue, uint32_t decades)
{
   MXUserHeldStats *stats = slot->load(std::memory_order_acquire);
   return stats != nullptr && forceHisto(&stats->histo, "h", minValue, decades);
}

void MXUserEnableStats(MXUserAcquisitionSlot *acquisitionSlot, MXUserHeldSlot *heldSlot)
{
   if (acquisitionSlot != nullptr) {
      installOnce(acquisitionSlot, newAcquisitionStats, deleteAcquisitionStats);
   }
   if (heldSlot != nullptr) {
      installOnce(heldSlot, newHeldStats, deleteHeldStats);
   }
}

void MXUserDisableStats(MXUserAcquisitionSlot *acquisitionSlot, MXUserHeldSlot *heldSlot)
{
   if (acquisitionSlot != nullptr) {
      // The exchange empties the slot before the record is freed, so two threads disabling the
      // same lock cannot both delete it.
      MXUserAcquisitionStats *stats = acquisitionSlot->exchange(nullptr);
      if (stats != nullptr) {
         deleteAcquisitionStats(stats);
      }
   }
   if (heldSlot != nullptr) {
      MXUserHeldStats *stats = heldSlot->exchange(nullptr);
      if (stats != nullptr) {
         deleteHeldStats(stats);
      }
   }
}

bool MXUserSetContentionRatioFloor(MXUserAcquisitionSlot *slot, double ratio)
{
   MXUserAcquisitionStats *stats = slot->load(std::memory_order_acquire);
   if (stats != nullptr) {
      stats->contentionRatioFloor = ratio;
   }
   return stats != nullptr;
}

bool MXUserSetContentionCountFloor(MXUserAcquisitionSlot *slot, uint64_t count)
{
   MXUserAcquisitionStats *stats = slot->load(std::memory_order_acquire);
   if (stats != nullptr) {
      stats->contentionCountFloor = count;
   }
   return stats != nullptr;
}

bool MXUserSetContentionDurationFloor(MXUserAcquisitionSlot *slot, uint64_t duration)
{
   MXUserAcquisitionStats *stats = slot->load(std::memory_order_acquire);
   if (stats != nullptr) {
      stats->contentionDurationFloor = duration;
   }
   return stats != nullptr;
}

void MXUserStatsAction(MXUserHeader *header, MXUserAcquisitionSlot *acquisitionSlot,
                       MXUserHeldSlot *heldSlot, bool isSemaphore)
{
   MXUserHeldStats *held =
       heldSlot != nullptr ? heldSlot->load(std::memory_order_acquire) : nullptr;
   if (held != nullptr) {
      MXUserDumpBasicStats(&held->basicStats, header);
      if (MXUserHisto *histo = held->histo.load(std::memory_order_acquire)) {
         MXUserHistoDump(histo, header);
      }
   }
   MXUserAcquisitionStats *acquired =
       acquisitionSlot != nullptr ? acquisitionSlot->load(std::memory_order_acquire) : nullptr;
   if (acquired == nullptr) {
      return;
   }
   MXUserDumpAcquisitionStats(acquired, header);
   if (MXUserHisto *histo = acquired->histo.load(std::memory_order_acquire)) {
      MXUserHistoDump(histo, header);
   }
   double ratio;
   bool isHot;
   bool doLog;
   MXUserKitchen(acquired, &ratio, &isHot, &doLog);
   if (isHot) {
      // Comes after the reports, so a histogram created now shows up in a later report, once it
      // has samples. On later calls the existing histogram is simply kept.
      MXUserForceAcquisitionHisto(acquisitionSlot, kHotHistoMinValue, kHotHistoDecades);
      if (heldSlot != nullptr) {
         MXUserForceHeldHisto(heldSlot, kHotHistoMinValue, kHotHistoDecades);
      }
      if (doLog) {
         if (isSemaphore) {
            Log("HOT SEMAPHORE (%s); contention ratio %f\n", header->name, ratio);
         } else {
            Log("HOT LOCK (%s); contention ratio %f\n", header->name, ratio);
         }
      }
   }
}
