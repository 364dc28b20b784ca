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
#include <vector>

// One control message: an epoll operation, the events asked for and the epoll user data (the
// descriptor in the low 32 bits). Bytes 4..15 are laid out as a packed epoll event.
struct __attribute__((packed)) PollCtlMsg {
   int32_t op;
   uint32_t events;
   uint64_t data;
};
static_assert(sizeof(PollCtlMsg) == 16, "control messages are 16 bytes");

// 0 with both ends set (ctlFd blocking, serverFd non-blocking); otherwise negative and no
// descriptor stays open.
int makePollSocketPair(int &ctlFd, int &serverFd);

// Ask the poll thread to watch, re-arm or stop watching (and close) fd. Any thread may call
// them; a sender blocks while the pair's queue is full. 0 or -errno.
int pollLoop_add_fd(int pollCtlFd, int fd, uint32_t events);
int pollLoop_mod_fd(int pollCtlFd, int fd, uint32_t events);
int pollLoop_del_fd(int pollCtlFd, int fd);

// The descriptors of one cycle, handed to one of the loop's callables.
using ReadyFdsHandler = std::function<void(const std::vector<int> &fds)>;

// The loop over the epoll set: control messages change the set (every add and modify is
// one-shot and edge-triggered), ready descriptors go to the callables once per cycle.
// Descriptors reported with only an error or hang-up are handed to onReadReady as well, so
// that a worker's receive meets the error and re-arms or drops the descriptor; onError still
// sees every error report. Returns 0 once stopFd is readable, or -errno on a failure.
int pollLoop(PollThreadParam &param, const ReadyFdsHandler &onReadReady,
             const ReadyFdsHandler &onWriteReady, const ReadyFdsHandler &onError);

// The error callable: logs the descriptors at debug level; they are not closed here.
void reportEpollErrors(const std::vector<int> &fds);

// Body of the poll thread (arg: the PollThreadParam). Dispatches read-ready descriptors to a
// copy of the receive workers taken at start, write-ready ones to the (empty) send workers.
// Returns when its stopFd is readable or on a failure.
void *pollLoopThread(void *arg);

// Runs task every interval until stop is requested; returns then.
void runPeriodicTask(const std::function<void()> &task, std::chrono::nanoseconds interval,
                     const std::string &name, StopSignal &stop);
