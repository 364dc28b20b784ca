#include "commandLine.h"

#include <getopt.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace {

// getopt_long's value for "--help": outside every option letter.
constexpr int kHelp = 0x100;

int check(int argc, char *const argv[], const char *options, const char *usage,
          const char *invalidText)
{
   // getopt permutes what it scans: a copy keeps the caller's argv as it came.
   std::vector<char *> scanned(argv, argv + argc);
   scanned.push_back(nullptr);
   // Any leading ':' would silence the diagnostics this check is for.
   std::string optionString = options;
   const size_t colon = optionString.find_first_not_of("+-");
   if (colon != std::string::npos && optionString[colon] == ':') {
      optionString.erase(colon, optionString.find_first_not_of(':', colon) - colon);
   }
   static const struct option kLongOptions[] = {{"help", no_argument, nullptr, kHelp},
                                                {nullptr, 0, nullptr, 0}};
   optind = 0;
   opterr = 1;
   int result = COMMANDLINE_CONTINUE;
   int option;
   while (result == COMMANDLINE_CONTINUE &&
          (option = getopt_long(argc, scanned.data(), optionString.c_str(), kLongOptions,
                                nullptr)) != -1) {
      if (option == kHelp) {
         fputs(usage, stdout);
         fflush(stdout);
         result = 0;
      } else if (option == '?') {
         if (invalidText != nullptr) {
            fputs(invalidText, stderr);
         }
         fputs(usage, stderr);
         result = COMMANDLINE_BAD_USAGE;
      }
   }
   optind = 0;
   return result;
}

} // namespace

int CommandLine_Check(int argc, char *const argv[], const char *options, const char *usage,
                      const char *invalidText)
{
   try {
      return check(argc, argv, options, usage, invalidText);
   } catch (const std::exception &) {
      // Only the copy of argv allocates: without memory the program cannot run either.
      fputs(usage, stderr);
      return COMMANDLINE_BAD_USAGE;
   }
}
