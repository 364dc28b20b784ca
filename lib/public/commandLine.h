/*
 * A program's first look at its command line, before it acts on any option or touches anything:
 * "--help" is answered with the program's usage text on standard output (exit status 0), an
 * option the program does not know, or one that lacks its argument, with getopt's diagnostic
 * and the usage text on standard error (exit status 2). Anything else is left to the program's
 * own option parsing, which then starts afresh.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/* The result of CommandLine_Check that lets the program go on. */
#define COMMANDLINE_CONTINUE (-1)
/* The exit status of a command line the program refuses. */
#define COMMANDLINE_BAD_USAGE 2

/*
 * Scans argv[1] to argv[argc - 1] by getopt's rules for `options` (getopt's option string; a
 * leading '+' ends the scan at the first operand) plus the long option "--help", without acting
 * on any option and without reordering argv. Returns 0 after writing `usage` to standard output
 * when "--help" is met; COMMANDLINE_BAD_USAGE after writing getopt's diagnostic, then
 * `invalidText` (when not null, as it stands) and `usage` to standard error, for an unknown
 * option or a missing argument; else COMMANDLINE_CONTINUE. getopt's scan is reset (optind 0)
 * whatever the result.
 */
VLK_EXPORT int CommandLine_Check(int argc, char *const argv[], const char *options,
                                 const char *usage, const char *invalidText);

VLK_EXTERN_C_END
