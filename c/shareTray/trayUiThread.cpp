// The GTK thread and the interface's end.

#include "trayUi.h"

#include "agentLog.h"
#include "trayUiData.h"

namespace {

gboolean quitOnGtkThread(gpointer)
{
   LogVerbose("gtk_main_level is %d\n", int(gtk_main_level()));
   if (gtk_main_level() != 0) {
      gtk_main_quit();
   }
   // Drops the pointers without destroying the widgets.
   trayUi() = TrayUiData();
   return G_SOURCE_REMOVE;
}

} // namespace

void *uiThreadMain(void *)
{
   LogInfo("Collaboration UI thread started\n");
   gtk_main();
   return nullptr;
}

void quitShareTrayUi()
{
   // Being queued, a request made before gtk_main starts waits and is handled once the loop runs.
   queueOnGtkThread(quitOnGtkThread, nullptr);
}
