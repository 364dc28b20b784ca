// The poll loop: the control socket pair through which any thread changes the watched set,
// the poll thread that hands read-ready descriptors to the receive workers, and the runner of
// periodic tasks.
#pragma once

#include "pollThreadParam.h"
#include "stopSignal.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

// 0 with both ends set; otherwise negative and no descriptor stays open.
int makePollSocketPair(int &ctlFd, int &serverFd);

// Ask the poll thread to watch, re-arm or stop watching (and close) fd. 0 or -errno.
int pollLoop_add_fd(int pollCtlFd, int fd, uint32_t events);
int pollLoop_mod_fd(int pollCtlFd, int fd, uint32_t events);
int pollLoop_del_fd(int pollCtlFd, int fd);

// Body of the poll thread (arg: the PollThreadParam). Returns when its stopFd is readable or
// on a failure.
void *pollLoopThread(void *arg);

// Runs task every interval until stop is requested; returns then.
void runPeriodicTask(const std::function<void()> &task, std::chrono::nanoseconds interval,
                     const std::string &name, StopSignal &stop);
