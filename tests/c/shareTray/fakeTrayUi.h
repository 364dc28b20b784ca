// Stand-in for the tray's windows in the core's tests: the hooks record what the core asked for,
// one line per call ("start", "bar <name> v<valid> l<lookedUp> i<invited> c<connected>
// a<allowInput>", "end", "notify <name> <connected>", "quit"), and the program hooks do nothing
// else.
#pragma once

#include <string>
#include <vector>

// The calls so far, oldest first.
std::vector<std::string> fakeUiCalls();
void fakeUiClear();
