/*
 * Runs one authentication through a PAM stack of a private configuration directory and prints
 * what the application sees afterwards:
 *
 *   pamStackDriver <confdir> <service> <user> [password]
 *
 * prints "authenticate <code>", "setcred <code>" (only after a successful authentication),
 * "DISPLAY=<value>" or "DISPLAY unset" (the process environment), and "PAM DISPLAY=<value>" or
 * "PAM DISPLAY unset" (PAM's environment list), one per line. The password, when given, answers every
 * prompt that hides its echo. Exit status 0 when the run completed, 2 on a usage or set-up error.
 */
#include <security/pam_appl.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int answer(int count, const struct pam_message **messages, struct pam_response **out,
                  void *data)
{
   const char *password = data;
   struct pam_response *responses = calloc((size_t)count, sizeof *responses);
   if (responses == NULL) {
      return PAM_BUF_ERR;
   }
   for (int i = 0; i < count; i++) {
      if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF && password != NULL) {
         responses[i].resp = strdup(password);
      }
   }
   *out = responses;
   return PAM_SUCCESS;
}

int main(int argc, char **argv)
{
   if (argc != 4 && argc != 5) {
      fprintf(stderr, "usage: %s confdir service user [password]\n", argv[0]);
      return 2;
   }
   struct pam_conv conversation = {answer, argc == 5 ? argv[4] : NULL};
   pam_handle_t *pamh = NULL;
   if (pam_start_confdir(argv[2], argv[3], &conversation, argv[1], &pamh) != PAM_SUCCESS) {
      fprintf(stderr, "pam_start_confdir failed\n");
      return 2;
   }
   const int authenticated = pam_authenticate(pamh, 0);
   printf("authenticate %d\n", authenticated);
   int last = authenticated;
   if (authenticated == PAM_SUCCESS) {
      last = pam_setcred(pamh, PAM_ESTABLISH_CRED);
      printf("setcred %d\n", last);
   }
   const char *display = getenv("DISPLAY");
   if (display != NULL) {
      printf("DISPLAY=%s\n", display);
   } else {
      printf("DISPLAY unset\n");
   }
   const char *listed = pam_getenv(pamh, "DISPLAY");
   if (listed != NULL) {
      printf("PAM DISPLAY=%s\n", listed);
   } else {
      printf("PAM DISPLAY unset\n");
   }
   pam_end(pamh, last);
   return 0;
}
