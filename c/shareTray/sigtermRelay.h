// Carries SIGTERM out of the signal context: the handler only sets SIGTERM to ignored (so a second
// one has no effect) and writes a byte to a pipe; a relay thread then runs the reaction, once,
// where it may take locks, log and drive GTK and the IPC client.
#pragma once

// Installs the handler and starts the relay thread; false (nothing installed) when the pipe,
// sigaction or the thread fails.
bool startSigtermRelay(void (*reaction)());
// Sets SIGTERM to ignored and ends the relay thread, after its reaction when that is running.
void stopSigtermRelay();
