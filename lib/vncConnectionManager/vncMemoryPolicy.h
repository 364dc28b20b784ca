// The display server's allocator policy. Every worker thread of the encoder pools would get a
// malloc arena of its own, and each arena keeps the pages of the frames it once encoded: with
// a stock client that was half of a session's private memory. The policy caps the process at
// one arena; the worker threads' small blocks still come from their thread caches. An arena
// limit the operator set (MALLOC_ARENA_MAX, or glibc.malloc.arena_max in GLIBC_TUNABLES)
// stands as it is.

#pragma once

#include <cstddef>

// The arena limit the policy sets.
constexpr size_t kVNCMemoryArenaMax = 1;

// Whether the environment's settings (the values of MALLOC_ARENA_MAX and GLIBC_TUNABLES, null
// when unset) leave the arena limit to the policy.
bool VNCMemoryPolicy_Applies(const char *arenaMax, const char *tunables);

// Applies the policy to this process unless the environment sets the limit; true when it set it.
bool VNCMemoryPolicy_Apply();
