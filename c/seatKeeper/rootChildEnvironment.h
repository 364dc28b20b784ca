// The variables a request may not hand a program that the launcher starts as root: those that
// make the dynamic loader, the C library or an interpreter load or run other code than the
// program's own (the loader's, the C library's that its secure mode drops for set-user-id
// programs, the program search path, the interpreters' start-up and module paths, the home and
// configuration folders, and libraries' plug-in paths).
#pragma once

#include <string>

// True when the entry ("NAME=value", or a bare "NAME") names such a variable.
bool UnsafeForRootChild(const std::string &entry);
