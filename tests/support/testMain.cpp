// main() of the test programs: GoogleTest's, except that more than one selected case run each in
// a process of their own (testCasesApart.h).

#include "testCasesApart.h"

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
   const int status = VlkTestRunCasesApart(&argc, argv);
   return status >= 0 ? status : RUN_ALL_TESTS();
}
