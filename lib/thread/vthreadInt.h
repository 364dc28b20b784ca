// Internals of the thread layer: the enrolled-thread record and the POSIX steps.

#pragma once

#include "vthread.h"

#include <sys/time.h>

#include <csignal>

constexpr size_t kVThreadNameBytes = 32;

struct VThreadRecord {
   pthread_t handle; // 0 once joined or detached
   VThreadID id;
   const char *name; // the thread's own per-thread name
   VThreadStartFunc fn;
   uintptr_t stackEnd;
};

// What a new thread needs until it has enrolled.
struct VThreadCreateRecord {
   VThreadStartFunc fn;
   void *arg;
   size_t stackSize;
   char name[kVThreadNameBytes];
   struct MXUserSemaphore *started;
   VThreadID *idOut;
   struct itimerval profTimer;
   struct itimerval virtTimer;
   sigset_t mask;
};

// Enrols the calling thread (fn null for threads this layer did not start).
void VThreadHostInitThread(VThreadStartFunc fn);
bool VThreadHostCreateThread(VThreadCreateRecord *rec);
void VThreadHostWaitThread(VThreadRecord *rec);
void VThreadHostDestroyThread(VThreadRecord *rec);
void VThreadHostExitThread(uint32_t othersLeft, bool mayEnd) VLK_NORETURN;
bool VThreadHostSetThreadPriority(int32_t priority);
void VThreadEnroll(VThreadRecord *rec);
// The default stack size (0: the system's).
size_t VThreadDefaultStackSize(void);
// Runs the child hook, when one is set.
void VThreadRunChildHook(void);
// Changes the total stack size.
void VThreadAddStackSize(int64_t delta);
