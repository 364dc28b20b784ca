// What cups-vlk takes from the CUPS scheduler: its arguments (job-id user title copies options
// [file], counted after the program name) and the PRINTER variable, turned into the job's
// CupsPrintParams and the name of its dump file.
#pragma once

#include "cupsMessage.h"

#include <cstdint>
#include <string>

// How the program was started, by its argument count (argc).
enum class BackendRole {
   kListDevice,   // no arguments
   kJobFromStdin, // five arguments
   kJobFromFile,  // six: the last names the print file
   kUsage,        // anything else
};

BackendRole RoleOfArgc(int argc);

// A whole base-10 number in the range of int32_t, with an optional sign; false otherwise.
bool ParseJobNumber(const char *text, int32_t *value);

// Fills params (zeroed first) for a job of argc 6 or 7: the job id from the first argument, the
// copies from the fourth with a file (argc 7) and 1 without, the printer, user, title and
// options cut to their fields. False, with the message in *error, when the job id, or the copies
// that are used, are not numbers.
bool FillPrintParams(int argc, const char *const *argv, const char *printer,
                     CupsPrintParams *params, std::string *error);

// "/tmp/<printer>_<user>_<jobId>_<title>.pdf" with every '/' of the three texts replaced by
// '_', so that the file lies directly in /tmp.
std::string DumpFilePath(const CupsPrintParams &params);
