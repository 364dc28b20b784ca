// Runs a command for a test and returns its standard output.
#pragma once

#include <cstdio>
#include <string>

inline std::string peerOutput(const std::string &command)
{
   std::string out;
   FILE *p = popen(command.c_str(), "r");
   if (p == nullptr) {
      return out;
   }
   char buf[4096];
   size_t n;
   while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
      out.append(buf, n);
   }
   pclose(p);
   return out;
}
