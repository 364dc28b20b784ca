// Statistics records of the lock family and the locking tree's internal operations. With the
// statistics mode fixed at 0 no lock has records; the helpers stay callable and testable.

#pragma once

#include "ulInt.h"
#include "userlockStats.h"

#include <atomic>
#include <cstdint>

// The process-wide statistics mode: 0 off, 1 acquisitions, 2 acquisitions and hold times.
constexpr int kMXUserStatsMode = 0;
int MXUserStatsMode(void);

struct MXUserBasicStats {
   char *typeName;
   uint64_t numSamples;
   uint64_t minTime; // all bits set until the first sample
   uint64_t maxTime;
   uint64_t timeSum;
   double timeSquaredSum;
};

struct MXUserHisto {
   char *typeName;
   uint64_t *binData;
   uint64_t totalSamples;
   uint64_t minValue;
   uint64_t maxValue; // minValue * 10^decades
   uint32_t numBins;  // 100 per decade
};

struct MXUserAcquisitionStats {
   double contentionRatioFloor;
   uint64_t contentionCountFloor;
   uint64_t contentionDurationFloor;
   uint64_t numAttempts;
   uint64_t numSuccesses;
   uint64_t numSuccessesContended;
   uint64_t successContentionTime;
   uint64_t totalContentionTime;
   MXUserBasicStats basicStats; // "a"
   std::atomic<MXUserHisto *> histo;
};

struct MXUserHeldStats {
   MXUserBasicStats basicStats; // "h"
   std::atomic<MXUserHisto *> histo;
};

using MXUserAcquisitionSlot = std::atomic<MXUserAcquisitionStats *>;
using MXUserHeldSlot = std::atomic<MXUserHeldStats *>;

// Writes one statistics line through the installed output; nothing without one.
void MXUserStatsLog(const char *fmt, ...) VLK_PRINTF(1, 2);

void MXUserBasicStatsSetUp(MXUserBasicStats *stats, const char *typeName);
void MXUserBasicStatsSample(MXUserBasicStats *stats, uint64_t value);
// "MXUser: e ..." with count, minimum, maximum, mean and standard deviation; nothing when empty.
void MXUserDumpBasicStats(const MXUserBasicStats *stats, const MXUserHeader *header);
void MXUserBasicStatsTearDown(MXUserBasicStats *stats);

// A histogram of 100 * decades bins from minValue; sample v lands in bin 100 * log10(v / min).
MXUserHisto *MXUserHistoSetUp(const char *typeName, uint64_t minValue, uint32_t decades);
void MXUserHistoSample(MXUserHisto *histo, uint64_t value);
// "MXUser: h ..." and the non-empty bins as " index-count", within the output's line length.
void MXUserHistoDump(const MXUserHisto *histo, const MXUserHeader *header);
void MXUserHistoTearDown(MXUserHisto *histo); // null ignored

void MXUserAcquisitionStatsSetUp(MXUserAcquisitionStats *stats);
void MXUserAcquisitionSample(MXUserAcquisitionStats *stats, bool wasAcquired, bool wasContended,
                             uint64_t elapsedTime);
// The basic report (when there were successes) and "MXUser: ce ..."; nothing without attempts.
void MXUserDumpAcquisitionStats(const MXUserAcquisitionStats *stats, const MXUserHeader *header);
void MXUserAcquisitionStatsTearDown(MXUserAcquisitionStats *stats);

// The contention ratio; hot: the count floor is all ones, or not 0 with the ratio above the ratio
// floor; log: hot by the ratio rule.
void MXUserKitchen(const MXUserAcquisitionStats *stats, double *contentionRatio, bool *isHot,
                   bool *doLog);

// Installs a histogram in an existing record (compare-and-swap; the loser frees its copy).
bool MXUserForceAcquisitionHisto(MXUserAcquisitionSlot *slot, uint64_t minValue, uint32_t decades);
bool MXUserForceHeldHisto(MXUserHeldSlot *slot, uint64_t minValue, uint32_t decades);

// Install the missing records (either slot may be null); free and empty them.
void MXUserEnableStats(MXUserAcquisitionSlot *acquisitionSlot, MXUserHeldSlot *heldSlot);
void MXUserDisableStats(MXUserAcquisitionSlot *acquisitionSlot, MXUserHeldSlot *heldSlot);

// Sets one floor of the record; false when there is none.
bool MXUserSetContentionRatioFloor(MXUserAcquisitionSlot *slot, double ratio);
bool MXUserSetContentionCountFloor(MXUserAcquisitionSlot *slot, uint64_t count);
bool MXUserSetContentionDurationFloor(MXUserAcquisitionSlot *slot, uint64_t duration);

// The statistics action of a lock with these records: held then acquisition reports, then the
// contention check that forces histograms on a hot lock and logs one hot by ratio.
void MXUserStatsAction(MXUserHeader *header, MXUserAcquisitionSlot *acquisitionSlot,
                       MXUserHeldSlot *heldSlot, bool isSemaphore);

// ---- Locking tree ----

struct MXUserLockTreeNode {
   char *name;
   int32_t rank;
   uintptr_t identity;
   uint32_t numChildren;
   MXUserLockTreeNode **children;
   uint32_t capacity;
};

// Take and release the tree's own lock.
void MXUserLockTreeAcquire(void);
void MXUserLockTreeRelease(void);
// The child of parent (the root when null) with this identity and name, added when absent. The
// caller holds the tree lock.
MXUserLockTreeNode *MXUserLockTreeAdd(MXUserLockTreeNode *parent, const char *name,
                                      uintptr_t identity, int32_t rank);
