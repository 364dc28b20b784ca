// The display-environment PAM module: during authentication it rewrites DISPLAY of the calling
// process from host:display to the local :display, so that what the application starts next
// talks to the local X server. It changes the process environment, not PAM's list.
//
// The module takes no part in the decision: both entry points return PAM_IGNORE, so the stack's
// real modules decide and a stack of this module alone, or one where it stands "sufficient",
// lets nobody in. Only a failed allocation is reported, as PAM_BUF_ERR.
//
// The argument "debug" logs to the system log (no identity or facility of its own): the value
// found and the value set at info priority; the allocation failure is logged at error priority
// in any case.

#include "displayLocalForm.h"

#include <security/pam_modules.h>

#include <cstdlib>
#include <syslog.h>

namespace {

constexpr const char *kDisplayVariable = "DISPLAY";

} // namespace

extern "C" __attribute__((visibility("default"))) int
pam_sm_authenticate(pam_handle_t *pamh, int flags, int argc, const char **argv)
{
   (void)pamh;
   (void)flags;
   const char *display = getenv(kDisplayVariable);
   const bool debug = vlkpam::HasDebugArgument(argc, argv);
   if (debug) {
      syslog(LOG_INFO, "Begin to set vlk env, current DISPLAY=%s\n",
             display != nullptr ? display : "NULL");
   }
   const char *start = vlkpam::LocalDisplayStart(display);
   if (start == nullptr) {
      return PAM_IGNORE;
   }
   char *local = static_cast<char *>(calloc(vlkpam::kLocalDisplayMaxChars + 1, 1));
   if (local == nullptr) {
      syslog(LOG_ERR, "Failed to alloc memory for DISPLAY env");
      return PAM_BUF_ERR;
   }
   vlkpam::CopyLocalDisplay(start, local);
   if (setenv(kDisplayVariable, local, 1) != 0) {
      syslog(LOG_ERR, "Failed to alloc memory for DISPLAY env");
      free(local);
      return PAM_BUF_ERR;
   }
   if (debug) {
      syslog(LOG_INFO, "Set %s as %s", kDisplayVariable, local);
   }
   free(local);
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
