#include "greeterSmartCard.h"

#include "greeterConfig.h"
#include "greeterState.h"
#include "greeterUi.h"

#include "smartCardUser.h"

#include <cerrno>
#include <cstring>
#include <string>

void *smartCardThread(void *)
{
   GreeterGlobals &g = greeter();
   for (;;) {
      if (sem_wait(&g.smartCardSemaphore) != 0) {
         if (errno == EINTR) {
            continue;
         }
         return nullptr;
      }
      if (g.uiState.load() != GREETER_UI_USERNAME) {
         continue;
      }
      greeterPostUiEvent("smartcard-thread-ready", nullptr);
      std::string user;
      if (smartCardGetUser(kGreeterConfigPath, &user) == 0) {
         greeterPostUiEvent("smartcard-username-ready", strdup(user.c_str()));
      } else {
         greeterPostUiEvent("smartcard-username-failed", nullptr);
      }
   }
}
