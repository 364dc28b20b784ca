/*
 * Turns three configuration entries into one settings record, with the collaborator limit forced
 * into 0 to 20.
 */
#include "traySettings.h"

#include "config.h"

namespace {

constexpr int kDefaultMaxCollabors = 5;
constexpr int kMaxCollaboratorsCap = 20;

} // namespace

TraySettings readTraySettings()
{
   TraySettings settings;
   const int max = Config_GetLong(kDefaultMaxCollabors, "collaboration.maxCollabors");
   // -1 and 21 both become 20, not the default 5; 0 stays 0.
   settings.maxCollabors = max < 0 || max > kMaxCollaboratorsCap ? kMaxCollaboratorsCap : max;
   settings.enableEmail = Config_GetBool(true, "collaboration.enableEmail");
   settings.enableControlPassing = Config_GetBool(true, "collaboration.enableControlPassing");
   return settings;
}
