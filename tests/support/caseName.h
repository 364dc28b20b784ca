// Names for the cases of parameterized tests, so that ctest lists each case by what it tests.
#pragma once

#include <cctype>
#include <string>

// A case's description ("a link in place of the file") in camel case ("ALinkInPlaceOfTheFile").
inline std::string CaseName(const char *what)
{
   std::string name;
   bool upper = true;
   for (const char *p = what; *p != '\0'; p++) {
      if (isalnum(static_cast<unsigned char>(*p))) {
         name += upper ? static_cast<char>(toupper(static_cast<unsigned char>(*p))) : *p;
         upper = false;
      } else {
         upper = true;
      }
   }
   return name;
}
