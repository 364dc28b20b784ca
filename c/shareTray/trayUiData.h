// The tray's user-interface record and page state, shared by the window, the invitation page and
// the collaborator list page. Widgets are touched on the GTK thread only; the page state is also
// read and changed by the redraw hooks on the caller's thread, so it is atomic.
#pragma once

#include "desktopKind.h"
#include "historyFile.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <libintl.h>

#include <atomic>
#include <string>
#include <vector>

#define _(text) gettext(text)

// Which page a redraw builds.
enum TrayPageState {
   UI_INVITE_EMPTY = 0,   // invitation page, no invitable invitee
   UI_INVITE_READY = 1,   // invitation page, a valid uninvited invitee within the limit
   UI_INVITING = 2,       // invitation sent: success message, e-mail being prepared
   UI_COLLABORATING = 3,  // list page, the owner holds input
   UI_CONTROL_PASSED = 4, // list page, a collaborator holds input
   UI_ADD_EMPTY = 5,      // invitation page opened from the list, no invitable invitee
   UI_ADD_READY = 6,      // the same with an invitable invitee
};

struct TrayUiData;

// The invitation page's record, cleared each time the page is built.
struct InputPageData {
   GtkWidget *entry = nullptr;
   GtkWidget *entryBox = nullptr; // holds the entry's frame and the history pop-up
   GtkWidget *instructionLabel = nullptr;
   GtkWidget *emailButton = nullptr; // frames of the big buttons; no e-mail button when disabled
   GtkWidget *copyLinkButton = nullptr;
   GtkWidget *cancelButton = nullptr;
   GtkWidget *topArea = nullptr; // above the entry: the notice box, then the invitee area
   GtkWidget *noticeBox = nullptr;
   GtkWidget *notice = nullptr; // a warning or a 48-pixel spacer
   GtkWidget *inviteeArea = nullptr;
   GtkWidget *rowsBox = nullptr;
   GtkWidget *currentRow = nullptr;
   int rowCount = 0; // closed rows
   int rowWidth = 0; // used in the current row
   GtkWidget *popup = nullptr;
   std::vector<HistoryMatch> matches;
   std::string typedText;
};

// The collaborator list page's record, cleared each time the page is built.
struct ListPageData {
   TrayUiData *main = nullptr;
   GtkWidget *infoBox = nullptr;
   GtkWidget *infoWidget = nullptr;
   GtkWidget *tableBox = nullptr;
   GtkWidget *gridContainer = nullptr; // the grid, or a scrolled window around it
   GtkWidget *grid = nullptr;
   int rowCount = 0;
   GtkWidget *bottomBox = nullptr;
};

struct TrayUiData {
   int gtkMajor = 0;
   int gtkMinor = 0;
   int gtkMicro = 0;
   DesktopKind desktopKind = DESKTOP_UNSUPPORTED;
   int maxCollabors = 5;
   bool enableEmail = true;
   bool enableControlPassing = true;
   GtkWidget *menu = nullptr;
   GtkWidget *menuItem = nullptr;
   AppIndicator *indicator = nullptr;
   GtkWidget *mainWindow = nullptr;
   GtkWidget *windowBox = nullptr;
   GtkWidget *pageBox = nullptr;
   InputPageData inputPage;
   bool invalidInvitee = false;
   ListPageData listPage;
};

// The one record, and whether the window is shown (GTK thread).
TrayUiData &trayUi();
extern bool mainWindowVisible;

// The page state, from any thread.
int pageState();
void setPageState(int state);

// Runs work(data) once on the GTK thread, from any thread. The hand-over is also ordered in C++
// terms (GLib orders it with locks of its own), so that everything the caller wrote before is
// visible to the work.
void queueOnGtkThread(GSourceFunc work, gpointer data);

// The picture of that file name in the tray's image folder.
std::string trayImagePath(const char *file);
// A new image of the picture, with that size request.
GtkWidget *trayImage(const char *file, int width, int height);
// Sets the widget's name (the style sheet's selector) and answers it.
GtkWidget *named(GtkWidget *widget, const char *name);
// A frame without shadow from GTK 3.19 on (the style sheet draws it), named.
GtkWidget *shadowlessFrame(const char *name, bool onlyFromGtk319);
// Replaces the current page box by box (packed into the window box, expanding) and clears both
// page records.
void replacePage(GtkWidget *box);
// Ellipsizes the label at its end within width pixels, so that no text from the server or the
// owner widens the window (a window that may not be resized grows to its content).
void ellipsizeWithin(GtkWidget *label, int width);
// Destroys *widget when there is one and clears it.
void destroyWidget(GtkWidget **widget);
