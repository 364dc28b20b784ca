// The display server's allocator policy.
//
// One malloc arena: every worker thread of the encoder pools would get an arena of its own,
// and each arena keeps the pages of the frames it once encoded (with a stock client that was
// half of a session's private memory); the worker threads' small blocks still come from their
// thread caches.
//
// Fixed mmap and trim thresholds: glibc raises both as soon as a block it had mapped on its own
// is freed (a session's first full-screen update grows its buffers past 1 MiB), after which
// blocks of that size come from the heap and up to twice that stays at the heap's top once
// they are freed. Fixed, a block above the mmap threshold goes back to the system when freed
// and the heap keeps at most the trim threshold free at its top. Blocks above the threshold are
// rare after a session's first updates (its steady buffers are smaller), so the fixed
// thresholds cost no more system calls or page faults than the raised ones; a trim threshold
// at the mmap threshold would give the heap back and fault it in again on every update.
//
// Release gives the free pages inside the heap back (malloc_trim), for the points where a
// connection's buffers have just been freed.
//
// A setting the operator made in the environment (MALLOC_ARENA_MAX, MALLOC_MMAP_THRESHOLD_,
// MALLOC_TRIM_THRESHOLD_, or the matching glibc.malloc tunable in GLIBC_TUNABLES) stands as
// it is; the policy then leaves that one setting alone.

#pragma once

#include <cstddef>

// The settings the policy makes, as bits of VNCMemoryPolicy_Apply's result.
enum VNCMemorySetting : unsigned {
   kVNCMemoryArenaMax = 1u << 0,
   kVNCMemoryMmapThreshold = 1u << 1,
   kVNCMemoryTrimThreshold = 1u << 2,
};

// The values the policy sets.
constexpr size_t kVNCMemoryArenas = 1;
constexpr size_t kVNCMemoryMmapThresholdBytes = 128 * 1024;
constexpr size_t kVNCMemoryTrimThresholdBytes = 1024 * 1024;

// Whether the environment leaves setting to the policy: envValue is the value of the
// setting's own variable, tunables that of GLIBC_TUNABLES (each null when unset).
bool VNCMemoryPolicy_Applies(VNCMemorySetting setting, const char *envValue, const char *tunables);

// Applies the policy to this process: the settings (bits) it made, leaving out those the
// environment sets and any the allocator refused.
unsigned VNCMemoryPolicy_Apply();

// Returns the allocator's free pages to the system.
void VNCMemoryPolicy_Release();
