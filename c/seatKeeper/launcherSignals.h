// Signals of the session launcher. SIGUSR1 (the X server's ready signal) and SIGUSR2 (single
// sign-on credentials for the main thread) stay blocked in every thread, from the first line of
// main on, so that only the main thread collects them, through signalfd. SIGTERM never ends the
// launcher: its handler forwards it to the ready X server and records it for the X server start.
#pragma once

namespace launcher {

// Blocks SIGUSR1 and SIGUSR2 in the calling thread; call before any thread starts.
void blockLauncherSignals();

// Installs onWorkerSigterm for SIGTERM. False when the handler or its event could not be made.
bool installSigtermHandler();
// True once a SIGTERM reached the launcher process.
bool sigtermReceived();
// A descriptor that becomes readable at the first SIGTERM (-1 before installSigtermHandler).
int sigtermEventFd();

// For the pre-exec hooks of children: every signal unblocked, SIGUSR1 and SIGUSR2 back to their
// default actions. Async-signal-safe.
void resetChildSignals();

} // namespace launcher

// The SIGTERM handler. In the launcher process it sends SIGTERM to the X server when one is
// ready and records the signal; in a forked child that has not yet replaced its image it
// restores the default action and raises SIGTERM again.
extern "C" void onWorkerSigterm(int signal);
