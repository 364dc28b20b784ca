// Runs a shell command of a test peer and answers its standard output, trailing newline removed.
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
   while (!out.empty() && out.back() == '\n') {
      out.pop_back();
   }
   return out;
}

inline std::string shellQuote(const std::string &s)
{
   std::string q = "'";
   for (char c : s) {
      q += c == '\'' ? std::string("'\\''") : std::string(1, c);
   }
   return q + "'";
}
