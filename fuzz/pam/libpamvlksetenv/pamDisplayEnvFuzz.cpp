// The display-environment PAM module's entry point on arbitrary DISPLAY values and module
// arguments: the input's NUL-separated fields are the value and then the arguments. Checks the
// DISPLAY left behind against the rule (host part dropped from the first ':' on, at most nine
// characters kept) and the argument scan against a plain search. The word "debug" is dropped
// from the arguments given to the module, so that runs stay off the system log.

#include "displayLocalForm.h"

#include <security/pam_modules.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::vector<std::string> fields(1);
   for (size_t i = 0; i < size; i++) {
      if (data[i] == '\0') {
         fields.emplace_back();
      } else {
         fields.back() += char(data[i]);
      }
   }
   const std::string value = fields[0];
   std::vector<const char *> argv;
   std::vector<const char *> quietArgv;
   bool debug = false;
   for (size_t i = 1; i < fields.size(); i++) {
      argv.push_back(fields[i].c_str());
      if (fields[i] == "debug") {
         debug = true;
      } else {
         quietArgv.push_back(fields[i].c_str());
      }
   }
   if (vlkpam::HasDebugArgument(int(argv.size()), argv.data()) != debug) {
      abort();
   }

   setenv("DISPLAY", value.c_str(), 1);
   if (pam_sm_authenticate(nullptr, 0, int(quietArgv.size()), quietArgv.data()) != PAM_IGNORE ||
       pam_sm_setcred(nullptr, 0, int(quietArgv.size()), quietArgv.data()) != PAM_IGNORE) {
      abort();
   }
   const size_t colon = value.find(':');
   const std::string expected = colon == std::string::npos || colon == 0
                                    ? value
                                    : value.substr(colon, vlkpam::kLocalDisplayMaxChars);
   const char *now = getenv("DISPLAY");
   if (now == nullptr || expected != now) {
      abort();
   }
   return 0;
}
