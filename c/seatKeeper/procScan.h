// Finds whether some process holds a given file open, by walking /proc/<pid>/fd.
#pragma once

#include <sys/types.h>

// True when a process under procRoot (normally "/proc") whose /proc entry is not owned by
// skipUid has a descriptor on the file with device dev and inode ino. traceEach logs every
// process visited at trace level.
bool procHoldsFile(const char *procRoot, uid_t skipUid, dev_t dev, ino_t ino, bool traceEach);
