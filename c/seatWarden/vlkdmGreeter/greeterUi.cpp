#include "greeterUi.h"

#include "greeterAccount.h"
#include "greeterLink.h"
#include "greeterSessions.h"
#include "greeterState.h"

#include "agentLog.h"

#include <gtk/gtk.h>
#include <libintl.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int kCoverWindows = 3;
constexpr GdkCursorType kArrow = GDK_LEFT_PTR;
constexpr GdkCursorType kWatch = GDK_WATCH;

const char *tr(const char *text)
{
   return dgettext(kGreeterDomain, text);
}

struct Ui {
   GtkBuilder *builder = nullptr;
   GtkWidget *mainWindow = nullptr;
   GtkWidget *mainVbox = nullptr;
   GtkWidget *usernameVbox = nullptr;
   GtkWidget *usernameImg = nullptr;
   GtkWidget *usernameLabel = nullptr;
   GtkWidget *passwdLabel = nullptr;
   GtkWidget *entry = nullptr;
   GtkWidget *authLabel = nullptr;
   GtkWidget *unlockBtn = nullptr;
   GtkWidget *cancelBtn = nullptr;
   GtkWidget *cancelImg = nullptr;
   GtkWidget *separator = nullptr;
   GtkWidget *sessionBtn = nullptr;
   GtkWidget *sessionEnterImg = nullptr;
   GtkWidget *sessionLeaveImg = nullptr;
   GtkWidget *popover = nullptr;
   GtkWidget *covers[kCoverWindows] = {};
   GdkDisplay *display = nullptr;
   GdkScreen *screen = nullptr;
   bool sessionImageShown = false;
};

Ui gUi;

GtkWidget *object(const char *id)
{
   GObject *found = gtk_builder_get_object(gUi.builder, id);
   if (found == nullptr) {
      LogError("The UI file has no object %s.\n", id);
   }
   return found != nullptr && GTK_IS_WIDGET(found) ? GTK_WIDGET(found) : nullptr;
}

void setCursor(GtkWidget *window, GdkCursorType type)
{
   GdkWindow *w = window != nullptr ? gtk_widget_get_window(window) : nullptr;
   if (w != nullptr) {
      GdkCursor *cursor = gdk_cursor_new_for_display(gUi.display, type);
      gdk_window_set_cursor(w, cursor);
      g_object_unref(cursor);
   }
}

void greeterSetCursor(GdkCursorType type)
{
   setCursor(gUi.mainWindow, type);
}

void styleWidget(GtkWidget *w, const char *name, const char *styleClass)
{
   if (w == nullptr) {
      return;
   }
   gtk_widget_set_name(w, name);
   if (styleClass != nullptr) {
      gtk_style_context_add_class(gtk_widget_get_style_context(w), styleClass);
   }
}

void loadCss(const char *path)
{
   GtkCssProvider *provider = gtk_css_provider_new();
   if (gtk_css_provider_load_from_path(provider, path, nullptr)) {
      gtk_style_context_add_provider_for_screen(gdk_screen_get_default(),
                                                GTK_STYLE_PROVIDER(provider),
                                                GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
   }
   g_object_unref(provider);
}

void setInputSensitive(bool sensitive)
{
   for (GtkWidget *w : {gUi.unlockBtn, gUi.cancelBtn, gUi.sessionBtn, gUi.entry}) {
      if (w != nullptr) {
         gtk_widget_set_sensitive(w, sensitive);
      }
   }
}

void setEntryText(const char *text)
{
   gtk_entry_set_text(GTK_ENTRY(gUi.entry), text);
}

void submitIfSensitive()
{
   if (gtk_widget_get_sensitive(gUi.unlockBtn)) {
      greeterSubmit();
   }
}

// The user's ids, or -1 each when the account is unknown or cannot be read (logged).
void lookUpIds(const std::string &user, uint32_t *uid, uint32_t *gid)
{
   uid_t foundUid;
   gid_t foundGid;
   const bool found = greeterLookupAccount(user, &foundUid, &foundGid) == AccountLookup::kFound;
   *uid = found ? foundUid : UINT32_MAX;
   *gid = found ? foundGid : UINT32_MAX;
}

void newSmartCardSearch()
{
   sem_post(&greeter().smartCardSemaphore);
}

// Signal handlers.
void onEntryChanged(GtkEditable *, gpointer)
{
   if (greeter().uiState.load() == GREETER_UI_USERNAME) {
      const char *text = gtk_entry_get_text(GTK_ENTRY(gUi.entry));
      gtk_widget_set_sensitive(gUi.unlockBtn, text != nullptr && text[0] != '\0');
   }
   greeterSetAuthText("");
}

void onUnlockClicked(GtkButton *, gpointer)
{
   submitIfSensitive();
}

void onCancelClicked(GtkButton *, gpointer)
{
   if (greeter().uiState.load() != GREETER_UI_SENT) {
      greeterShowUsernameStep();
      newSmartCardSearch();
   }
}

gboolean onKeyPress(GtkWidget *, GdkEventKey *event, gpointer)
{
   if (greeter().uiState.load() == GREETER_UI_SENT) {
      return FALSE;
   }
   if (event->keyval == GDK_KEY_Return) {
      submitIfSensitive();
      return TRUE;
   }
   if (event->keyval == GDK_KEY_Escape) {
      greeterShowUsernameStep();
      newSmartCardSearch();
      return TRUE;
   }
   return FALSE;
}

void onSessionButtonClicked(GtkButton *, gpointer)
{
   gtk_button_set_image(GTK_BUTTON(gUi.sessionBtn),
                        gUi.sessionImageShown ? gUi.sessionLeaveImg : gUi.sessionEnterImg);
   gUi.sessionImageShown = !gUi.sessionImageShown;
}

void onMonitorsChanged(GdkScreen *, gpointer)
{
   greeterLayoutMonitors();
}

void placeWindow(GtkWidget *window, GdkMonitor *monitor)
{
   GdkRectangle geometry;
   GdkRectangle work;
   gdk_monitor_get_geometry(monitor, &geometry);
   gdk_monitor_get_workarea(monitor, &work);
   if (geometry.width > 0 && geometry.height > 0) {
      gtk_window_move(GTK_WINDOW(window), geometry.x, geometry.y);
   }
   if (work.width > 0 && work.height > 0) {
      gtk_window_resize(GTK_WINDOW(window), work.width, work.height);
   }
}

// UI events.
struct UiEvent {
   const char *name;
   void (*run)(const char *text);
};

void onSmartCardReady(const char *)
{
   greeterSetAuthText("Waiting for smart card.");
   gtk_widget_set_sensitive(gUi.mainVbox, FALSE);
   greeterSetCursor(kWatch);
}

void onSmartCardUser(const char *text)
{
   greeter().credentials.authMode = 1;
   setEntryText(text != nullptr ? text : "");
   greeterSetAuthText("Smart card found.");
   gtk_widget_set_sensitive(gUi.mainVbox, TRUE);
   submitIfSensitive();
   greeterSetCursor(kArrow);
}

void onSmartCardFailed(const char *)
{
   greeterSetCursor(kArrow);
   greeterSetAuthText("Smart card not found, press ESC to try again.");
   gtk_widget_set_sensitive(gUi.mainVbox, TRUE);
   // The entry lost its focus while the box was insensitive; the user types the name next.
   gtk_widget_grab_focus(gUi.entry);
   greeter().credentials.authMode = 0;
}

void onSetUsername(const char *text)
{
   setEntryText(text != nullptr ? text : "");
   submitIfSensitive();
}

void onAuthResult(const char *text)
{
   greeterSetAuthText(text != nullptr ? text : "");
   gtk_widget_set_sensitive(gUi.unlockBtn, TRUE);
   greeter().uiState.store(GREETER_UI_SECRET);
   greeterSetCursor(kArrow);
}

void onUiEnable(const char *text)
{
   greeterSetAuthText(text != nullptr ? text : "");
   setInputSensitive(true);
   greeterSetCursor(kArrow);
   gtk_widget_grab_focus(gUi.entry);
}

void onUiDisable(const char *text)
{
   greeterSetAuthText(text != nullptr ? text : "");
   setInputSensitive(false);
   greeterSetCursor(kWatch);
   gtk_widget_grab_focus(gUi.entry);
}

const UiEvent kEvents[] = {
    {"smartcard-thread-ready", onSmartCardReady},     {"smartcard-username-ready", onSmartCardUser},
    {"smartcard-username-failed", onSmartCardFailed}, {"mainui-set-username", onSetUsername},
    {"mainui-set-authresult", onAuthResult},          {"mainui-signal-ui-enable", onUiEnable},
    {"mainui-signal-ui-disable", onUiDisable},
};

struct PostedEvent {
   const UiEvent *event;
   char *text;
};

gboolean runPosted(gpointer data)
{
   auto *posted = static_cast<PostedEvent *>(data);
   posted->event->run(posted->text);
   free(posted->text);
   delete posted;
   return G_SOURCE_REMOVE;
}

bool buildObjects(const char *uiFile)
{
   gUi.builder = gtk_builder_new();
   GError *error = nullptr;
   if (!gtk_builder_add_from_file(gUi.builder, uiFile, &error)) {
      LogError("Failed to load %s: %s\n", uiFile, error->message);
      g_error_free(error);
      return false;
   }
   return true;
}

} // namespace

void greeterPostUiEvent(const char *event, char *text)
{
   for (const UiEvent &e : kEvents) {
      if (strcmp(e.name, event) == 0) {
         g_idle_add(runPosted, new PostedEvent{&e, text});
         return;
      }
   }
   free(text);
}

void greeterSetAuthText(const char *text)
{
   // Texts from the launcher are plain text, never markup.
   gtk_label_set_text(GTK_LABEL(gUi.authLabel), text[0] != '\0' ? tr(text) : "");
}

void greeterShowUsernameStep()
{
   greeter().uiState.store(GREETER_UI_USERNAME);
   for (GtkWidget *w :
        {gUi.cancelBtn, gUi.sessionBtn, gUi.separator, gUi.popover, gUi.usernameVbox}) {
      if (w != nullptr) {
         gtk_widget_hide(w);
      }
   }
   gtk_label_set_text(GTK_LABEL(gUi.passwdLabel), tr("Username"));
   gtk_entry_set_placeholder_text(GTK_ENTRY(gUi.entry), tr("Username"));
   gtk_button_set_label(GTK_BUTTON(gUi.unlockBtn), tr("Next"));
   gtk_entry_set_visibility(GTK_ENTRY(gUi.entry), TRUE);
   setEntryText("");
   // Also when the entry was empty already (no "changed" then): Next waits for a name.
   gtk_widget_set_sensitive(gUi.unlockBtn, FALSE);
   greeterSetAuthText("");
   gtk_widget_grab_focus(gUi.entry);
   greeter().credentials.clear();
}

void greeterSubmit()
{
   GreeterGlobals &g = greeter();
   GreeterCredentials &cred = g.credentials;
   switch (g.uiState.load()) {
   case GREETER_UI_USERNAME: {
      const char *text = gtk_entry_get_text(GTK_ENTRY(gUi.entry));
      if (text == nullptr || text[0] == '\0') {
         return;
      }
      cred.user = text;
      g.uiState.store(GREETER_UI_SECRET);
      const char *prompt = cred.authMode == 1 ? tr("PIN") : tr("Password");
      gtk_label_set_text(GTK_LABEL(gUi.passwdLabel), prompt);
      gtk_entry_set_placeholder_text(GTK_ENTRY(gUi.entry), prompt);
      for (GtkWidget *w : {gUi.cancelBtn, gUi.sessionBtn, gUi.separator}) {
         if (w != nullptr) {
            gtk_widget_show(w);
         }
      }
      if (gUi.popover != nullptr) {
         gtk_widget_hide(gUi.popover);
      }
      gtk_button_set_label(GTK_BUTTON(gUi.unlockBtn), tr("Login"));
      gtk_label_set_text(GTK_LABEL(gUi.usernameLabel), cred.user.c_str());
      gtk_widget_show(gUi.usernameVbox);
      gtk_entry_set_visibility(GTK_ENTRY(gUi.entry), FALSE);
      setEntryText("");
      greeterSetAuthText("");
      gtk_widget_set_sensitive(gUi.cancelBtn, TRUE);
      gtk_widget_grab_focus(gUi.entry);
      break;
   }
   case GREETER_UI_SECRET: {
      cred.wipeSecret();
      cred.secret = gtk_entry_get_text(GTK_ENTRY(gUi.entry));
      // The entry keeps no copy of the secret once it is taken.
      setEntryText("");
      lookUpIds(cred.user, &cred.uid, &cred.gid);
      gtk_widget_set_sensitive(gUi.unlockBtn, FALSE);
      greeterQueueUserSession(cred.uid);
      g.uiState.store(GREETER_UI_SENT);
      greeterSendCredentials();
      greeterSetCursor(kWatch);
      break;
   }
   default:
      break;
   }
}

void greeterAttachSessionList(GtkWidget *list)
{
   if (gUi.popover == nullptr || gUi.sessionBtn == nullptr || !GTK_IS_MENU_BUTTON(gUi.sessionBtn)) {
      return;
   }
   gtk_container_add(GTK_CONTAINER(gUi.popover), list);
   gtk_menu_button_set_popover(GTK_MENU_BUTTON(gUi.sessionBtn), gUi.popover);
   gtk_widget_show_all(list);
}

void greeterHideSessionPopover()
{
   if (gUi.popover != nullptr) {
      gtk_widget_hide(gUi.popover);
   }
}

void greeterLayoutMonitors()
{
   const int count = gdk_display_get_n_monitors(gUi.display);
   GdkMonitor *primary = gdk_display_get_primary_monitor(gUi.display);
   if (primary == nullptr && count > 0) {
      primary = gdk_display_get_monitor(gUi.display, 0);
   }
   for (GtkWidget *cover : gUi.covers) {
      gtk_widget_hide(cover);
   }
   if (primary != nullptr) {
      placeWindow(gUi.mainWindow, primary);
   }
   int used = 0;
   for (int i = 0; i < count && used < kCoverWindows; i++) {
      GdkMonitor *monitor = gdk_display_get_monitor(gUi.display, i);
      if (monitor == primary) {
         continue;
      }
      GtkWidget *cover = gUi.covers[used++];
      gtk_widget_show(cover);
      placeWindow(cover, monitor);
   }
}

int greeterGuiInit(int *argc, char ***argv, const char *uiFile)
{
   if (!gtk_init_check(argc, argv)) {
      return -1;
   }
   buildObjects(uiFile);
   gUi.mainWindow = object("greeter-mainwindow");
   gUi.mainVbox = object("greeter-mainvbox");
   gUi.usernameVbox = object("greeter-username-vbox");
   gUi.usernameImg = object("greeter-username-img");
   gUi.usernameLabel = object("greeter-username-label");
   gUi.passwdLabel = object("greeter-passwd-label");
   gUi.entry = object("greeter-passwd-entry");
   gUi.authLabel = object("greeter-auth-label");
   gUi.unlockBtn = object("greeter-unlockbtn");
   gUi.cancelBtn = object("greeter-cancelbtn");
   gUi.cancelImg = object("greeter-cancelbtn-img");
   gUi.separator = object("greeter-entrybox-separator");
   gUi.sessionBtn = object("greeter-session-chooser-btn");
   gUi.sessionEnterImg = object("greeter-session-chooser-btn-enter-img");
   gUi.sessionLeaveImg = object("greeter-session-chooser-btn-leave-img");
   gUi.popover = object("greeter-session-chooser-popover");
   // Both pictures live on while the button shows the other one.
   for (GtkWidget *picture : {gUi.sessionEnterImg, gUi.sessionLeaveImg, gUi.cancelImg}) {
      if (picture != nullptr) {
         g_object_ref(picture);
      }
   }
   for (const char *id :
        {"greeter-mainpaned", "greeter-passwd-hbox", "greeter-auth-btnbox", "greeter-unlockbtn-img",
         "greeter-lockbtn-img", "greeter-logo-img", "greeter-logo-separator"}) {
      object(id);
   }
   if (gUi.mainWindow == nullptr || gUi.entry == nullptr || gUi.unlockBtn == nullptr ||
       gUi.authLabel == nullptr || gUi.passwdLabel == nullptr) {
      return -1;
   }

   gUi.display = gdk_display_get_default();
   gUi.screen = gdk_display_get_default_screen(gUi.display);
   for (GtkWidget *&cover : gUi.covers) {
      cover = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_widget_set_visible(cover, FALSE);
      gtk_widget_realize(cover);
      setCursor(cover, kArrow);
      gtk_window_fullscreen(GTK_WINDOW(cover));
      gtk_widget_show(cover);
   }
   styleWidget(gUi.usernameImg, "usernameimage", "circular");
   styleWidget(gUi.usernameLabel, "usernamelabel", nullptr);
   styleWidget(gUi.passwdLabel, "userorpwdlabel", nullptr);
   styleWidget(gUi.authLabel, "userauthlabel", nullptr);
   styleWidget(gUi.unlockBtn, "unlockbtn", nullptr);
   styleWidget(gUi.cancelBtn, "cancelbtn", "circular");
   styleWidget(gUi.sessionBtn, "sessionchooserbtn", "circular");
   if (gUi.sessionBtn != nullptr && GTK_IS_MENU_BUTTON(gUi.sessionBtn)) {
      gtk_menu_button_set_direction(GTK_MENU_BUTTON(gUi.sessionBtn), GTK_ARROW_RIGHT);
   }
   GdkWindow *root = gdk_screen_get_root_window(gUi.screen);
   const int width = gdk_window_get_width(root);
   const int height = gdk_window_get_height(root);

   g_signal_connect(gUi.mainWindow, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
   g_signal_connect(gUi.screen, "size-changed", G_CALLBACK(onMonitorsChanged), nullptr);
   g_signal_connect(gUi.screen, "monitors-changed", G_CALLBACK(onMonitorsChanged), nullptr);
   g_signal_connect(gUi.unlockBtn, "clicked", G_CALLBACK(onUnlockClicked), nullptr);
   g_signal_connect(gUi.mainWindow, "key-press-event", G_CALLBACK(onKeyPress), nullptr);
   if (gUi.cancelBtn != nullptr) {
      g_signal_connect(gUi.cancelBtn, "clicked", G_CALLBACK(onCancelClicked), nullptr);
   }
   g_signal_connect(gUi.entry, "changed", G_CALLBACK(onEntryChanged), nullptr);
   if (gUi.sessionBtn != nullptr) {
      g_signal_connect(gUi.sessionBtn, "clicked", G_CALLBACK(onSessionButtonClicked), nullptr);
   }
   loadCss(kGreeterCssFile);

   gtk_entry_set_placeholder_text(GTK_ENTRY(gUi.entry), tr("Password"));
   gtk_entry_set_visibility(GTK_ENTRY(gUi.entry), FALSE);
   if (gUi.cancelBtn != nullptr) {
      gtk_button_set_always_show_image(GTK_BUTTON(gUi.cancelBtn), TRUE);
      gtk_button_set_image(GTK_BUTTON(gUi.cancelBtn), gUi.cancelImg);
   }
   if (gUi.sessionBtn != nullptr) {
      gtk_button_set_always_show_image(GTK_BUTTON(gUi.sessionBtn), TRUE);
      gtk_button_set_image(GTK_BUTTON(gUi.sessionBtn), gUi.sessionEnterImg);
   }
   LogInfo("Loading all session types.\n");
   greeterLoadSessionTypes();
   // The step grabs the entry's focus: a grab before the window is shown leaves the box
   // undrawn until the first change.
   gtk_window_resize(GTK_WINDOW(gUi.mainWindow), width, height);
   gtk_widget_show(gUi.mainWindow);
   greeterShowUsernameStep();
   greeterSetCursor(kArrow);
   return 0;
}

int greeterGuiInitBG(int *argc, char ***argv, const char *uiFile)
{
   if (!gtk_init_check(argc, argv)) {
      return -1;
   }
   buildObjects(uiFile);
   GtkWidget *main = object("greeter-mainwindow");
   GtkWidget *background = object("greeter-mainwindow-onlybg");
   if (main != nullptr) {
      gtk_widget_hide(main);
   }
   loadCss(kGreeterBackgroundCssFile);
   if (background != nullptr) {
      g_signal_connect(background, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
      gtk_window_fullscreen(GTK_WINDOW(background));
      gtk_widget_show(background);
   }
   gtk_main();
   return 0;
}
