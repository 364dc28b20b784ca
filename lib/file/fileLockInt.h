// Internals of the portable file locks shared by the lock sources and their tests.
#pragma once

#include "fileIO.h"
#include "fileLock.h"

#include <cstdint>
#include <string>

struct FileLockToken {
   char signature[4]; // "FLCK" while the token is live
   bool portable;
   char *pathName;
   char *memberPath; // or FileLockImplicitMember() for an implicit shared lock
   FileIODescriptor fd;
};

namespace vlk::filelock {

constexpr char kSignature[4] = {'F', 'L', 'C', 'K'};
constexpr const char kLockSuffix[] = ".lck";
constexpr size_t kMaxFields = 16;

// Values of one party (own) or of a member read from its record.
struct LockValues {
   std::string machineID;
   std::string executionID;
   std::string lockType;
   std::string locationChecksum; // empty when absent
   bool hasLocationChecksum = false;
   std::string memberName;
   uint32_t ticket = 0;
   bool exclusive = false;
   uint64_t startTimeMsec = 0;
   uint32_t waitMsec = 0;
};

// Parses a 512-byte record into values; false when it is problematic. The older six-field form
// (bare process number, non-zero start time) is converted first. Every record formatMemberRecord
// writes reads back with the values it was written from. fields receives the split fields for
// logging.
bool parseMemberRecord(const char *buffer, size_t size, LockValues *values,
                       std::string fields[kMaxFields], size_t *fieldCount);

// Formats the record of own values into a zeroed buffer of FILELOCK_DATA_SIZE bytes.
bool formatMemberRecord(const LockValues &own, char *buffer, size_t size);

// The djb2-style hash of the lock directory path, as text.
std::string locationChecksum(const std::string &lockDir);

// "pid-starttime(command)" of a live process; empty when it does not exist.
std::string processDescriptor(int pid);

const std::string &machineID();
bool machineIDMatch(const std::string &own, const std::string &other);
bool validExecutionID(const std::string &id);

// Name validity: [MDE] five digits ".lck".
bool validName(const std::string &name);

} // namespace vlk::filelock

// The member path of an implicit lock (a distinguished pointer value).
char *FileLockImplicitMember();
