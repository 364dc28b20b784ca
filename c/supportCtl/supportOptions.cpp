// supportCtl's command line.

#include "supportOptions.h"

#include <unistd.h>

namespace support {

const char kOptionString[] = "i:t:";
const char kUsage[] =
    "usage: supportCtl -i REQUEST [-i REQUEST]... [-t SECONDS]...\n"
    "  -i REQUEST  request text, beginning with <admin><id>; the -i texts are joined\n"
    "  -t SECONDS  how long to wait for the answer (default 30; 0: send only); the -t texts\n"
    "              are joined\n"
    "  --help      print this text and exit\n";

bool AddTimeoutText(Options *options, const char *text, std::string *error)
{
   // Joined before parsing, so "-t 1 -t 5" means 15 seconds. After "-t 5 -t x" the text is "5x"
   // and the time-out stays 5; digits added later cannot make it valid again.
   options->timeoutText += text;
   const std::string &all = options->timeoutText;
   if (all.empty() || all.find_first_not_of("0123456789") != std::string::npos) {
      return true;
   }
   int64_t seconds = 0;
   for (char digit : all) {
      seconds = seconds * 10 + (digit - '0');
      // Checked after each digit, so the 64-bit sum cannot overflow however long the text is.
      // 2147483647 still passes, 2147483648 fails.
      if (seconds > INT32_MAX) {
         *error = "the time-out " + all + " is beyond " + std::to_string(INT32_MAX) + " seconds";
         return false;
      }
   }
   options->timeoutS = int32_t(seconds);
   return true;
}

bool ParseOptions(int argc, char **argv, Options *options, std::string *error)
{
   // In glibc, 0 rather than 1 makes getopt reset its internal state, so an earlier scan of the
   // arguments does not affect this one.
   optind = 0;
   int option;
   while ((option = getopt(argc, argv, kOptionString)) != -1) {
      if (option == 'i') {
         options->request += optarg;
      } else if (option == 't' && !AddTimeoutText(options, optarg, error)) {
         return false;
      }
   }
   return true;
}

} // namespace support
