// The defaults file's location, replaceable so that tests read a file of their own.

#pragma once

// Reads go to path from now on; null restores "/etc/velkor/config".
void HostDefSetPath(const char *path);
