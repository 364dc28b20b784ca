// The display-environment PAM module: during authentication it rewrites DISPLAY from
// host:display to the local :display, so that what the application starts next talks to the
// local X server. The value comes from PAM's environment list, else from the process
// environment, and the local form goes into PAM's list (pam_putenv), which applications hand
// to the sessions they start: a module must not change its host's own environment, which other
// threads of the host may be reading.
//
// The module takes no part in the decision: both entry points return PAM_IGNORE, so the stack's
// real modules decide and a stack of this module alone, or one where it stands "sufficient",
// lets nobody in. Only a failed allocation is reported, as PAM_BUF_ERR.
//
// The argument "debug" logs to the system log (no identity or facility of its own): the value
// found and the value set at info priority; the allocation failure is logged at error priority
// in any case.

#include "displayLocalForm.h"

#include <security/pam_appl.h>
#include <security/pam_modules.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

namespace {

constexpr const char *kDisplayVariable = "DISPLAY";

} // namespace

extern "C" __attribute__((visibility("default"))) int
pam_sm_authenticate(pam_handle_t *pamh, int flags, int argc, const char **argv)
{
   (void)flags;
   const char *display = pam_getenv(pamh, kDisplayVariable);
   if (display == nullptr) {
      display = getenv(kDisplayVariable);
   }
   const bool debug = vlkpam::HasDebugArgument(argc, argv);
   if (debug) {
      syslog(LOG_INFO, "Begin to set vlk env, current DISPLAY=%s\n",
             display != nullptr ? display : "NULL");
   }
   const char *start = vlkpam::LocalDisplayStart(display);
   if (start == nullptr) {
      return PAM_IGNORE;
   }
   const size_t length = strlen(kDisplayVariable) + 1 + strlen(start);
   char *entry = static_cast<char *>(malloc(length + 1));
   if (entry == nullptr) {
      syslog(LOG_ERR, "Failed to alloc memory for DISPLAY env");
      return PAM_BUF_ERR;
   }
   snprintf(entry, length + 1, "%s=%s", kDisplayVariable, start);
   if (pam_putenv(pamh, entry) != PAM_SUCCESS) {
      syslog(LOG_ERR, "Failed to alloc memory for DISPLAY env");
      free(entry);
      return PAM_BUF_ERR;
   }
   if (debug) {
      syslog(LOG_INFO, "Set %s as %s", kDisplayVariable, start);
   }
   free(entry);
   return PAM_IGNORE;
}

extern "C" __attribute__((visibility("default"))) int pam_sm_setcred(pam_handle_t *pamh, int flags,
                                                                     int argc, const char **argv)
{
   (void)pamh;
   (void)flags;
   (void)argc;
   (void)argv;
   return PAM_IGNORE;
}
