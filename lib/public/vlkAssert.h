/*
 * Consistency checks. Each failing check ends the process through Panic with a fixed message form
 * naming the source path (relative to the repository root) and the line. Checks are kept in every
 * build type.
 */
#pragma once

#include "panic.h"

/* A condition that must hold: "VERIFY file:line". */
#define VERIFY(cond) \
   ((cond) ? (void)0 : Panic("VERIFY %s:%d\n", __FILE__, __LINE__))

/* A condition that must hold, with a bug number: "VERIFY file:line bugNr=N". */
#define VERIFY_BUG(bug, cond) \
   ((cond) ? (void)0 : Panic("VERIFY %s:%d bugNr=%d\n", __FILE__, __LINE__, (int)(bug)))

/* Code that must never run: "NOT_REACHED file:line". */
#define NOT_REACHED() Panic("NOT_REACHED %s:%d\n", __FILE__, __LINE__)

/* A case that is not implemented: "NOT_IMPLEMENTED file:line". */
#define NOT_IMPLEMENTED() Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__)

/* An allocation inside a container operation must have succeeded: "MEM_ALLOC file:line". */
#define VERIFY_MEM_ALLOC(cond) \
   ((cond) ? (void)0 : Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__))

/* A bounded string operation did not fit: "file:line Buffer too small". */
#define PANIC_BUFFER_TOO_SMALL() Panic("%s:%d Buffer too small\n", __FILE__, __LINE__)
