// The default poll implementation as the front end sees it.

#pragma once

#include "vlkPoll.h"

// The default implementation's table.
const PollImpl *PollDefaultImpl();

// Keeps the invoker hook of the options for the next Init.
void PollDefaultSetOptions(const PollOptions *options);
