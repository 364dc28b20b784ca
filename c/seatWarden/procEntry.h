// Pure readers of the texts of /proc/<pid>/cmdline and /proc/<pid>/stat, as the leftover scan
// needs them. They read only the bytes they are given and never allocate beyond one command.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The next NUL-terminated field of a cmdline content from pos on (a last field without its NUL
// counts too); pos moves behind it. False at the end of the content.
bool nextCmdlineField(std::string_view content, size_t &pos, std::string_view &field);

// The leading fields of a stat content.
struct ProcStat {
   int pid = 0;
   std::string comm;
   char state = 0;
   int ppid = 0;
};

// Reads "pid (comm) state ppid" from a stat content. The command runs from behind the first '('
// to the last ')', since a command may hold blanks and parentheses itself; the state and the
// parent follow that last ')'. False when a field is missing or a number does not fit an int.
bool parseProcStat(std::string_view content, ProcStat &stat);

// The display number of an X server argument ":N", N one or more decimal digits that fit an
// int; false for anything else.
bool displayArgument(std::string_view field, int &number);
