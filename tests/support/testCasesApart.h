// Running a test program's cases each in a process of its own.
#pragma once

// Initialises GoogleTest from argc/argv (taking its flags out). When the flags select more than
// one case, runs the program once per case (with the same flags and that case as the filter),
// prints a summary naming the failed cases, and answers 0 when all passed, 1 otherwise. Answers
// -1 when the cases are to run in this process: one case (ctest's way), a listing
// (--gtest_list_tests), a death test's child, or a report file (--gtest_output).
int VlkTestRunCasesApart(int *argc, char **argv);
