// Process-wide state of the session launcher that its threads and signal handlers share. The
// main thread fills it before it starts any other thread; afterwards only the X server's pid
// (written by the main thread, read by the SIGTERM handler) and the desktop identifier (which
// the pipe thread may refresh) change.
#pragma once

#include <pthread.h>
#include <string>
#include <sys/types.h>

namespace launcher {

// Records the calling process and thread as the launcher's main ones.
void saveMainIds();
pid_t mainPid();
pthread_t mainThread();

// The X server's pid once it is ready, else -1; setting it also takes a pidfd of the process, so
// that a later signal never reaches a recycled pid.
void setXServerPid(pid_t pid);
pid_t xServerPid();
// True once the ready X server has terminated, whether or not it was reaped yet.
bool xServerEnded();
// Sends the signal to the ready X server, when there is one. Async-signal-safe.
void signalXServer(int signal);

void setDisplay(const std::string &display);
// ":" and the number.
const std::string &display();

void setDesktopId(const std::string &desktopId);
std::string desktopId();

} // namespace launcher
