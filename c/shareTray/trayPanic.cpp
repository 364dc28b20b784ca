// The tray's panic entry: a fatal error of the runtime (a buffer too small, no memory) ends the
// process at once with status 255, writing nothing.

#include "panic.h"

#include <unistd.h>

extern "C" void Panic(const char *, ...)
{
   _exit(255);
}
