// Pointers in log lines ("%p" takes a void pointer).
#pragma once

inline void *LogPtr(const void *p)
{
   return const_cast<void *>(p);
}
