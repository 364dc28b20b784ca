// Desktop notifications when a collaborator joins or leaves.

#include "trayUi.h"

#include "agentLog.h"
#include "collaboratorList.h"
#include "trayUiData.h"

#include <libnotify/notify.h>

namespace {

// What the notification shows, copied when it is queued.
struct Joined {
   std::string name;
   std::optional<std::string> email;
   bool connected;
};

gboolean createNotification(gpointer data)
{
   std::unique_ptr<Joined> joined(static_cast<Joined *>(data));
   if (joined->name.empty() || !joined->email) {
      LogError("collabor info error!\n");
      return G_SOURCE_REMOVE;
   }
   const char *title =
       joined->connected ? _("Collaborator connected") : _("Collaborator disconnected");
   // Servers may read the body as markup: the names are escaped.
   gchar *name = g_markup_escape_text(joined->name.c_str(), -1);
   gchar *email = g_markup_escape_text(joined->email->c_str(), -1);
   gchar *body =
       joined->connected
           ? g_strdup_printf(_("%s (%s) has joined your session as a collaborator"), name, email)
           : g_strdup_printf(_("%s (%s) has disconnected"), name, email);
   notify_init(title);
   NotifyNotification *note = notify_notification_new(title, body, "dialog-information");
   // A notification that cannot be shown is dropped.
   notify_notification_show(note, nullptr);
   g_object_unref(note);
   notify_uninit();
   g_free(body);
   g_free(email);
   g_free(name);
   return G_SOURCE_REMOVE;
}

} // namespace

void uiShowNotification(const Collaborator *record)
{
   if (record == nullptr) {
      LogError("%s> Callabor Info ERROR\n", "uiShowNotification");
      return;
   }
   queueOnGtkThread(createNotification, new Joined{record->name, record->email, record->connected});
}
