// Internals shared by the signal handling and the core-dump code.

#pragma once

#include "sig.h"

// Creates (true) or frees (false) the core-dump region table and its lock.
void SigRegionTable(bool create);
