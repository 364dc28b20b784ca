// Files that only root can have put there: the programs and modules a root process runs or
// loads on someone else's word (a path in a request or a configuration file).
#pragma once

#include <string>

// The canonical form of path (symbolic links resolved) when path is absolute and names a regular
// file that root owns and neither group nor others may write, in folders of which every one, up
// to "/", is root's and writable by neither group nor others; then nobody but root can change
// what the canonical path names. Empty otherwise, with the reason in *why. Run or load the
// canonical path, not the one given: a link on the way could be another user's to swap.
std::string RootOwnedPath(const std::string &path, std::string *why);
