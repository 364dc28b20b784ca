// Stopping the relay's threads: each kind is asked to stop through its own flag and wake-up,
// then joined.
#pragma once

#include "pollThreadParam.h"

#include <pthread.h>

// Joins a thread that has been asked to stop. 0, or the error pthread_join gave (logged).
int stopThread(pthread_t thread);

// Asks every worker to stop, then joins them in order.
void stopRecvThreads(const PollParamList &workers);

// Asks the poll thread to stop by making its stop event readable.
void requestPollLoopStop(const PollThreadParam &param);
