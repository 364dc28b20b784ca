// Internals of the log file output: its private directory and its rotation.

#pragma once

#include <string>

// Where the per-user private log directories are made (normally "/tmp"); tests point it at a
// scratch directory.
void LogFileSetPrivateDirBase(const char *base);

// The per-user private directory "<base>/velkor-<user>", made with mode 0700 when missing and
// refused (false, errno set) unless it is a real directory of the effective user that no one
// else may enter.
bool LogFilePrivateDir(std::string *dir);

// Moves path aside and keeps at most keepOld old files: "<stem>-0<ext>" to
// "<stem>-<keepOld-1><ext>" shifted up, or with fastRotation the next free number.
void LogFileRotate(const char *path, int keepOld, bool fastRotation);
