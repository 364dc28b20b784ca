// What both demo programs set up before anything else: the thread registry, the preference
// store without user files (rooted elsewhere when asked, so a run reads nothing of the machine's
// own settings), the runtime log into its rotating file output or, for errors only, standard
// error, the poll loop, and SIGINT/SIGTERM turned into a stop request.
#pragma once

#include <string>

namespace demo {

struct ProgramOptions {
   std::string configRoot; // prefix of every settings file path; "" for the real ones
   std::string logFile;    // "" for errors on standard error
};

// Once, first thing in main; false with *error set when the log file cannot be opened.
bool SetUpProgram(const char *name, const ProgramOptions &options, std::string *error);
void TearDownProgram();

// Whether SIGINT or SIGTERM arrived.
bool StopRequested();

// Writes a usage text (one option a line): to standard output when it was asked for with
// "--help", giving exit status 0, else to standard error, giving 2 (a refused command line).
int Usage(const char *text, bool asked);

// Reads the value of "--name VALUE" at argv[*i] into *out, moving *i past it; false when absent.
bool OptionValue(int argc, char **argv, int *i, const char *name, std::string *out);

} // namespace demo
