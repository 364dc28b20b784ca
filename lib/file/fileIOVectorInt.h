// Internals of the vectored transfers shared with their tests and benchmarks.
#pragma once

#include "fileIO.h"

#include <cstdint>
#include <sys/uio.h>

namespace vlk::file {

struct CoalesceSettings {
   bool enable = true;
   bool aligned = false;
   int32_t count = 5;
   int32_t size = 16384;
};

// Replaces the settings (marking them read), as if the configuration had said so.
void setCoalesceSettings(const CoalesceSettings &settings);

// The monotonic clock of the aligned pool, in nanoseconds (null: the system timer).
void setAlignedPoolClock(int64_t (*clockNs)());

// The element-by-element fallbacks of the positional transfers.
FileIOResult preadvCoalesced(FileIODescriptor *fd, const struct iovec *v, int numEntries,
                             uint64_t offset, size_t totalSize, size_t *done);
FileIOResult pwritevCoalesced(FileIODescriptor *fd, const struct iovec *v, int numEntries,
                              uint64_t offset, size_t totalSize, size_t *done);

} // namespace vlk::file
