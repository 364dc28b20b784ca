// One-shot work for seatWarden's main thread: a zero-delay real-time callback on the main poll
// class, which the poll loop runs at its next pass. Any thread may schedule; once the service
// has closed the loop for its shutdown, work is dropped instead of reaching a poll loop that is
// gone.
#pragma once

#include "vlkPoll.h"

// Schedules fn(clientData) once on the main thread; false (logged) when the loop is closed or
// refuses the callback.
bool scheduleOnMainLoop(PollerFunction fn, void *clientData, const char *what);

// Closes the loop for new work; called before Poll_Exit.
void closeMainLoop();
