// The display-environment PAM module's entry point on arbitrary DISPLAY values and module
// arguments: the input's NUL-separated fields are the value and then the arguments. Checks the
// DISPLAY left in PAM's environment list against the rule (host part dropped up to the first
// ':', the rest kept whole; loopback hosts and local values untouched), that the process
// environment is never changed, and the argument scan against a plain search. The word "debug"
// is dropped from the arguments given to the module, so that runs stay off the system log.

#include "displayLocalForm.h"

#include <security/pam_appl.h>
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

   static const struct pam_conv kNoConversation = {nullptr, nullptr};
   pam_handle_t *pamh = nullptr;
   if (pam_start("vlk-fuzz", "nobody", &kNoConversation, &pamh) != PAM_SUCCESS) {
      abort();
   }
   setenv("DISPLAY", value.c_str(), 1);
   if (pam_sm_authenticate(pamh, 0, int(quietArgv.size()), quietArgv.data()) != PAM_IGNORE ||
       pam_sm_setcred(pamh, 0, int(quietArgv.size()), quietArgv.data()) != PAM_IGNORE) {
      abort();
   }
   const char *start = vlkpam::LocalDisplayStart(value.c_str());
   const size_t colon = value.find(':');
   if (start != nullptr && (colon == std::string::npos || start != value.c_str() + colon)) {
      abort();
   }
   const char *listed = pam_getenv(pamh, "DISPLAY");
   const char *process = getenv("DISPLAY");
   if (process == nullptr || value != process) {
      abort();
   }
   if (start == nullptr ? listed != nullptr : listed == nullptr || value.substr(colon) != listed) {
      abort();
   }
   pam_end(pamh, PAM_SUCCESS);
   return 0;
}
