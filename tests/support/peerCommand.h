// Runs shell commands of test peers (real tools used as oracles) and answers what they print.
#pragma once

#include <cstdio>
#include <string>

// Runs `command` through the shell and answers its standard output ("" when it can't start).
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

// peerOutput() with every trailing character found in `trailing` removed.
inline std::string peerOutputTrimmed(const std::string &command, const char *trailing = "\n")
{
   std::string out = peerOutput(command);
   const size_t end = out.find_last_not_of(trailing);
   out.erase(end == std::string::npos ? 0 : end + 1);
   return out;
}

// `s` quoted for the shell as one word.
inline std::string shellQuote(const std::string &s)
{
   std::string q = "'";
   for (char c : s) {
      q += c == '\'' ? std::string("'\\''") : std::string(1, c);
   }
   return q + "'";
}
