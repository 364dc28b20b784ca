// The interface's start-up, the window, its title bar, the indicator and the question dialog.

#include "trayPages.h"
#include "trayUi.h"

#include "agentLog.h"
#include "desktopKind.h"
#include "traySettings.h"

#include <cstdlib>

namespace {

constexpr int kWindowWidth = 480;
constexpr int kWindowHeight = 528;
constexpr const char kStyleSheet[] = "shareTray.css";

// Adds the style sheet for the whole screen, so that it also reaches dialogs and pages created
// later. Its selectors match the names given through named().
void loadStyleSheet()
{
   GtkCssProvider *provider = gtk_css_provider_new();
   // A missing or broken style sheet leaves GTK's own look.
   gtk_css_provider_load_from_path(provider, trayImagePath(kStyleSheet).c_str(), nullptr);
   gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
   // The screen keeps its own reference to the provider, so the local one can go.
   g_object_unref(provider);
}

// Builds the undecorated, fixed-size window and the vertical box that holds the title bar and,
// below it, the current page.
void createMainWindow(TrayUiData &ui)
{
   GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
   gtk_widget_set_size_request(window, kWindowWidth, kWindowHeight);
   gtk_window_set_default_size(GTK_WINDOW(window), kWindowWidth, kWindowHeight);
   gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
   gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
   gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
   gtk_window_set_modal(GTK_WINDOW(window), TRUE);
   gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
   if (ui.desktopKind == DESKTOP_GNOME || ui.desktopKind == DESKTOP_GNOME_EL9) {
      gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_SPLASHSCREEN);
   }
   // Destroying the window ends the GTK main loop, which is why closing it in cbCloseMainWindow
   // merely hides it.
   g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
   // Must be stored before the move, because moveMainWindow returns early while the record has no
   // window.
   ui.mainWindow = window;
   moveMainWindow();
   ui.windowBox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
   gtk_container_add(GTK_CONTAINER(window), ui.windowBox);
}

void createTitleWidget(TrayUiData &ui)
{
   GtkWidget *box = named(gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0), "title_box");
   GtkWidget *exit = named(gtk_button_new(), "exit_button");
   gtk_button_set_image(GTK_BUTTON(exit), trayImage("close.png", 10, 10));
   gtk_button_set_relief(GTK_BUTTON(exit), GTK_RELIEF_NONE);
   // Keeps keyboard focus off the close button.
   gtk_widget_set_can_focus(exit, FALSE);
   g_signal_connect(exit, "clicked", G_CALLBACK(cbCloseMainWindow), &ui);
   GtkWidget *title =
       named(gtk_label_new(_("Velkor Zarnith Session Collaboration")), "title_label");
   gtk_widget_set_size_request(title, -1, 32);
   gtk_box_pack_start(GTK_BOX(box), exit, FALSE, FALSE, 0);
   gtk_box_pack_start(GTK_BOX(box), title, TRUE, TRUE, 0);
   // Packed before the first page, so the title bar stays on top; replacePage leaves it alone and
   // appends each new page below it.
   gtk_box_pack_start(GTK_BOX(ui.windowBox), box, FALSE, FALSE, 0);
}

void showThenMove(TrayUiData &ui)
{
   gtk_widget_show_all(ui.mainWindow);
   moveMainWindow();
}

void moveThenShow(TrayUiData &ui)
{
   moveMainWindow();
   gtk_widget_show_all(ui.mainWindow);
}

// Repositions the window after a monitor was added, removed or resized. Where the window is
// visible it is also hidden and shown again, in the same order of showing and moving that
// cbDisplayMainWindow uses for that desktop. A hidden window is just moved and stays hidden.
void cbMonitorsChanged(GdkScreen *, gpointer data)
{
   TrayUiData &ui = *static_cast<TrayUiData *>(data);
   switch (ui.desktopKind) {
   case DESKTOP_KDE:
   case DESKTOP_MATE:
      if (mainWindowVisible) {
         gtk_widget_hide(ui.mainWindow);
         gtk_widget_show(ui.mainWindow);
      }
      moveMainWindow();
      break;
   case DESKTOP_GNOME:
   case DESKTOP_GNOME_EL9:
   case DESKTOP_MATE_UBUNTU:
      moveMainWindow();
      if (mainWindowVisible) {
         gtk_widget_hide(ui.mainWindow);
         gtk_widget_show(ui.mainWindow);
      }
      // The indicator is built anew on these desktops except for DESKTOP_GNOME_EL9, which keeps
      // the one from start-up.
      if (ui.desktopKind != DESKTOP_GNOME_EL9) {
         buildIndicatorMenu();
      }
      break;
   default:
      LogError("Cannot support this Desktop\n");
      break;
   }
}

// The indicator library fetches the session bus and, apart from that, watches the host's name;
// when the name's answer arrives before the bus it never registers with the host. A connection
// made beforehand (kept for the life of the process) lets the fetch finish first.
void connectSessionBus()
{
   // The static makes this a one-time step: later calls from menu rebuilds reuse the result, and a
   // failed first attempt is not repeated.
   static GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
   (void)bus;
}

} // namespace

// Fills the record, then builds the window from it. The order matters: settings and desktop kind
// decide how widgets look and which exist, gtk_init must precede every widget, and the GTK version
// must be known before shadowlessFrame is used.
void initShareTray()
{
   TrayUiData &ui = trayUi();
   ui = TrayUiData();
   const TraySettings settings = readTraySettings();
   ui.maxCollabors = settings.maxCollabors;
   ui.enableEmail = settings.enableEmail;
   ui.enableControlPassing = settings.enableControlPassing;
   if (ui.enableEmail) {
      // E-mail needs both the setting and a detected mail client; with the setting off, detection
      // is skipped.
      ui.enableEmail = detectMailClient();
   }
   ui.desktopKind = desktopKindFor(getenv("XDG_CURRENT_DESKTOP"));
   LogInfo("Desktop is %d\n", int(ui.desktopKind));
   // An unsupported desktop is logged but does not stop the start-up; the switches on the desktop
   // kind fall to their default case.
   if (ui.desktopKind == DESKTOP_UNSUPPORTED) {
      LogError("Current Desktop is Not Supported\n");
   }
   gtk_init(nullptr, nullptr);
   ui.gtkMajor = int(gtk_get_major_version());
   ui.gtkMinor = int(gtk_get_minor_version());
   ui.gtkMicro = int(gtk_get_micro_version());
   LogVerbose("ENTER %s, current gtk version %d.%d.%d\n", "initShareTray", ui.gtkMajor, ui.gtkMinor,
              ui.gtkMicro);
   if (ui.gtkMajor != 3) {
      LogError("Style Not Support in gtk %d\n", ui.gtkMajor);
   }
   loadStyleSheet();
   createMainWindow(ui);
   createTitleWidget(ui);
   // The page state is set before the page is built, so the first page starts as an invitation
   // without invitees.
   setPageState(UI_INVITE_EMPTY);
   createInputWidget(&ui);
   // The tray starts with its window hidden; the indicator's menu item brings it up through
   // cbDisplayMainWindow, and the flag has to agree with that.
   gtk_widget_hide(ui.mainWindow);
   mainWindowVisible = false;
   buildIndicatorMenu();
   g_signal_connect(gdk_screen_get_default(), "monitors-changed", G_CALLBACK(cbMonitorsChanged),
                    &ui);
}

// Places the window at the top right of the primary monitor, one pixel from the right edge.
// Without a window or a monitor it does nothing.
void moveMainWindow()
{
   TrayUiData &ui = trayUi();
   GdkDisplay *display = gdk_display_get_default();
   GdkMonitor *monitor = gdk_display_get_primary_monitor(display);
   // A display need not have a primary monitor; the first one then serves instead.
   if (monitor == nullptr) {
      monitor = gdk_display_get_monitor(display, 0);
   }
   if (monitor == nullptr || ui.mainWindow == nullptr) {
      return;
   }
   GdkRectangle geometry;
   GdkRectangle workarea;
   gdk_monitor_get_geometry(monitor, &geometry);
   gdk_monitor_get_workarea(monitor, &workarea);
   LogVerbose("geometry: (%d, %d) (%d, %d); workarea (%d, %d) (%d, %d)\n", geometry.x, geometry.y,
              geometry.width, geometry.height, workarea.x, workarea.y, workarea.width,
              workarea.height);
   LogVerbose("move main window to (%d-%d-1, %d)\n", geometry.width, kWindowWidth, workarea.y);
   gtk_window_set_gravity(GTK_WINDOW(ui.mainWindow), GDK_GRAVITY_NORTH_WEST);
   // A monitor 1920 wide starting at x 0 gives 0 + 1920 - 480 - 1 = 1439; a second one starting at
   // 1920 gives 3359. Below 481 pixels the result would lie left of the monitor, so the work
   // area's left edge is used.
   const int x = geometry.width >= kWindowWidth + 1 ? geometry.x + geometry.width - kWindowWidth - 1
                                                    : workarea.x;
   // The work area's top, unlike the geometry's, leaves room for a panel at the upper edge.
   gtk_window_move(GTK_WINDOW(ui.mainWindow), x, workarea.y);
}

// Discards any earlier menu and indicator and creates both afresh, so it can be called repeatedly.
// Both old pointers are cleared before new objects are stored.
void buildIndicatorMenu()
{
   TrayUiData &ui = trayUi();
   destroyWidget(&ui.menu);
   if (ui.indicator != nullptr) {
      g_object_unref(ui.indicator);
      ui.indicator = nullptr;
   }
   ui.menu = gtk_menu_new();
   ui.menuItem = gtk_menu_item_new_with_label(_("Velkor Zarnith Collaboration"));
   gtk_menu_shell_append(GTK_MENU_SHELL(ui.menu), ui.menuItem);
   // The item needs its own show call, as nothing here shows the menu's children.
   gtk_widget_show(ui.menuItem);
   // Has to come before the indicator is created, or the indicator could miss its host.
   connectSessionBus();
   ui.indicator = app_indicator_new("zarnith", "velkor-collaboration-tray-icon",
                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
   app_indicator_set_status(ui.indicator, APP_INDICATOR_STATUS_ACTIVE);
   app_indicator_set_attention_icon_full(ui.indicator, "velkor", nullptr);
   app_indicator_set_menu(ui.indicator, GTK_MENU(ui.menu));
   g_signal_connect(ui.menuItem, "activate", G_CALLBACK(cbDisplayMainWindow), &ui);
}

void cbDisplayMainWindow(GtkMenuItem *, gpointer data)
{
   g_return_if_fail(data != NULL);
   TrayUiData &ui = *static_cast<TrayUiData *>(data);
   switch (ui.desktopKind) {
   case DESKTOP_KDE:
   case DESKTOP_MATE:
      showThenMove(ui);
      break;
   case DESKTOP_GNOME:
   case DESKTOP_GNOME_EL9:
   case DESKTOP_MATE_UBUNTU:
      moveThenShow(ui);
      break;
   default:
      // Without a known order of showing and moving, the window appears wherever it was last
      // placed.
      LogError("Cannot support this Desktop\n");
      gtk_widget_show_all(ui.mainWindow);
      break;
   }
   gtk_window_present(GTK_WINDOW(ui.mainWindow));
   // Read by cbMonitorsChanged to decide whether the window must be shown again.
   mainWindowVisible = true;
   setInputWidgetState(&ui);
}

void cbCloseMainWindow(GtkButton *, gpointer data)
{
   g_return_if_fail(data != NULL);
   // Hiding keeps the widgets and the page record, so the next display continues with them.
   gtk_widget_hide(static_cast<TrayUiData *>(data)->mainWindow);
   mainWindowVisible = false;
}

// Builds and shows a Yes/No dialog over the main window. The caller has to destroy the returned
// widget, as askQuestion does.
GtkWidget *createQuestionDialog(const char *text)
{
   LogVerbose("ENTER %s\n", "createQuestionDialog");
   TrayUiData &ui = trayUi();
   GtkWidget *dialog = gtk_dialog_new_with_buttons(
       _("Velkor Zarnith"), GTK_WINDOW(ui.mainWindow),
       GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), _("Yes"),
       GTK_RESPONSE_ACCEPT, _("No"), GTK_RESPONSE_REJECT, nullptr);
   // Enter without a choice therefore answers No.
   gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);
   GtkWidget *row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
   gtk_container_set_border_width(GTK_CONTAINER(row), 10);
   gtk_box_pack_start(GTK_BOX(row),
                      gtk_image_new_from_icon_name("dialog-question", GTK_ICON_SIZE_LARGE_TOOLBAR),
                      FALSE, FALSE, 0);
   GtkWidget *label = gtk_label_new(text);
   gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
   gtk_label_set_max_width_chars(GTK_LABEL(label), 50);
   gtk_box_pack_start(GTK_BOX(row), label, TRUE, TRUE, 0);
   GtkWidget *content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
   // On these two desktops the dialog loses the window manager's frame and gets a header bar of
   // its own with title and close button.
   if (ui.desktopKind == DESKTOP_KDE || ui.desktopKind == DESKTOP_MATE) {
      gtk_window_set_decorated(GTK_WINDOW(dialog), FALSE);
      GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
      GtkWidget *header = gtk_header_bar_new();
      gtk_header_bar_set_title(GTK_HEADER_BAR(header), _("Velkor Zarnith"));
      gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
      gtk_box_pack_start(GTK_BOX(box), header, FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(box), row, TRUE, TRUE, 0);
      gtk_container_add(GTK_CONTAINER(content), box);
   } else {
      gtk_container_add(GTK_CONTAINER(content), row);
   }
   gtk_widget_set_size_request(dialog, 370, -1);
   gtk_widget_show_all(dialog);
   return dialog;
}

// Blocks its caller but not the interface: gtk_dialog_run spins a nested main loop, so queued
// work, redraws included, can run before it returns. Call it on the GTK thread, and expect the
// record to have changed afterwards.
bool askQuestion(const char *text)
{
   GtkWidget *dialog = createQuestionDialog(text);
   const gint answer = gtk_dialog_run(GTK_DIALOG(dialog));
   if (answer == GTK_RESPONSE_ACCEPT) {
      LogVerbose("press ok\n");
   } else {
      LogVerbose("press %d\n", int(answer));
   }
   gtk_widget_destroy(dialog);
   // Closing the dialog yields another response code than Yes and so counts as No.
   return answer == GTK_RESPONSE_ACCEPT;
}
