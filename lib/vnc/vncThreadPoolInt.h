// Internal seams of the worker pool.

#pragma once

#include "vncThreadPool.h"

// The pool size for cpus processors (0xFFFFFFFF, unknown, counts as one).
uint32_t VNCThreadPoolComputeSize(uint32_t cpus, const VNCThreadPoolInitParams *params);
// The number of workers the pool was created with.
uint32_t VNCThreadPoolGetSize(const VNCThreadPool *pool);
