// Receive workers: the hand-over of ready descriptors from the poll thread, and the worker
// loop that serves its descriptors in rotation, one datagram each per pass.
#pragma once

#include "pollParam.h"
#include "pollThreadParam.h"

#include <cstdint>
#include <vector>

// Hands one batch to the workers: descriptor j goes to worker (counter + j) mod N, with one
// lock and one wake-up per worker; counter advances by the batch size. Returns the batch size.
// With no workers nothing is handed over.
size_t dispatchReadyFds(const std::vector<int> &fds, const PollParamList &workers,
                        uint64_t &counter);

// Body of a receive worker thread (arg: its PollParam). Returns once stopRequested is set.
void *recvThreadLoop(void *arg);
