// The collaborator list page: one row per invited, valid collaborator with its status, "Remove"
// and the control switch, and the button bar (end, add, give back control).

#include "trayPages.h"

#include "agentLog.h"
#include "collabMessages.h"

#include <memory>

namespace {

// The grid gets scroll bars from the fifth valid collaborator on; with exactly four it stays
// directly in the table box.
constexpr int kScrollAbove = 4;
constexpr int kNameWidth = 200;

// What a switch asks to be confirmed.
struct ControlRequest {
   TrayUiData *main;
   bool on;
   // An own copy: the string the switch holds is freed with its signal handler, which may happen
   // before the delayed request runs.
   std::string sid;
};

const char *controlQuestion()
{
   return _("This will cause you to lose mouse and keyboard control of the session until this "
            "user gives it back. Do you want to continue?");
}

ListPageData &page()
{
   return trayUi().listPage;
}

bool listPageReady()
{
   // Work queued for the GTK thread can run after the page has changed, so the redraw steps ask
   // this before they touch a widget.
   return page().tableBox != nullptr;
}

GtkWidget *sizedLabel(const char *text, const char *name, int width, int height)
{
   GtkWidget *label = named(gtk_label_new(text), name);
   gtk_label_set_xalign(GTK_LABEL(label), 0);
   gtk_widget_set_size_request(label, width, height);
   return label;
}

// Swaps the single widget above the table. The old one is destroyed first, so the info box holds
// one at a time.
void setInfoWidget(GtkWidget *widget)
{
   ListPageData &p = page();
   destroyWidget(&p.infoWidget);
   p.infoWidget = widget;
   gtk_box_pack_start(GTK_BOX(p.infoBox), widget, FALSE, FALSE, 0);
   gtk_widget_show_all(p.infoBox);
}

void eraseInfoWidget()
{
   // Acts in UI_COLLABORATING alone, so a caller leaving the control state must set the page state
   // before calling this; otherwise the old notice stays.
   if (pageState() != UI_COLLABORATING || !listPageReady()) {
      return;
   }
   // An empty label takes the place of the notice, so infoWidget keeps pointing at a live widget
   // for the next swap.
   setInfoWidget(gtk_label_new(""));
}

void createCollabBottomBox(TrayUiData *main);

void cbEndCollaboration(GtkButton *, gpointer main)
{
   if (!askQuestion(_("Are you sure that you want to end collaboration?"))) {
      return;
   }
   // The command goes out before the page state changes; the invitation page is then built for the
   // state just set.
   handleCollaborationCmd("end", nullptr);
   setPageState(UI_INVITE_EMPTY);
   createInputWidget(static_cast<TrayUiData *>(main));
   setInputWidgetState(static_cast<TrayUiData *>(main));
}

void cbAddMoreCollabors(GtkButton *, gpointer main)
{
   // Unlike ending, this sends no command: the session goes on while the invitation page is open
   // in its adding state.
   setPageState(UI_ADD_EMPTY);
   createInputWidget(static_cast<TrayUiData *>(main));
   setInputWidgetState(static_cast<TrayUiData *>(main));
}

void cbGiveBackControl(GtkButton *, gpointer main)
{
   if (!askQuestion(controlQuestion())) {
      return;
   }
   // The state comes first because both calls below read it: eraseInfoWidget returns early in any
   // other state, and createCollabBottomBox picks its buttons by it.
   setPageState(UI_COLLABORATING);
   eraseInfoWidget();
   createCollabBottomBox(static_cast<TrayUiData *>(main));
   const std::optional<Collaborator> holder = findControllingCollaborator();
   // When nobody holds control any more, or the holder has no sid, the page is still reset but
   // nothing is sent.
   if (holder && holder->sid) {
      handleCollaborationCmd("uncontrol", holder->sid->c_str());
      handleCollaborationCmd("list", nullptr);
   }
}

void cbRemoveCollabor(GtkButton *, gpointer data)
{
   // The record is the copy attached to the button's handler. It belongs to that handler and must
   // not be deleted here.
   const Collaborator &record = *static_cast<const Collaborator *>(data);
   gchar *question =
       g_strdup_printf(_("Are you sure that you want to remove %s (%s) from the collaboration "
                         "session?"),
                       record.name.c_str(), record.email.value_or("").c_str());
   const bool yes = askQuestion(question);
   g_free(question);
   // Without a sid nothing is sent, even after "Yes". The "list" request comes last, so that it
   // follows the removal.
   if (yes && record.sid) {
      const std::string sid = *record.sid;
      handleCollaborationCmd("remove", sid.c_str());
      handleCollaborationCmd("invite", nullptr);
      handleCollaborationCmd("list", nullptr);
   }
}

gboolean createControlDialog(gpointer data)
{
   // Takes ownership of the request made by cbSwitcherActive, so it is freed on every return path,
   // including a refused question.
   const std::unique_ptr<ControlRequest> request(static_cast<ControlRequest *>(data));
   if (!request) {
      LogError("ERROR: no params\n");
      return G_SOURCE_REMOVE;
   }
   if (askQuestion(controlQuestion())) {
      if (request->on) {
         // Set before the notice and the bottom box are built: createCollabBottomBox shows "Give
         // Back Control" only in this state.
         setPageState(UI_CONTROL_PASSED);
         if (listPageReady()) {
            setInfoWidget(createInfoWidget("info_box",
                                           _("Double-click or press a key to take back control."),
                                           "info.png", 86));
         }
         handleCollaborationCmd("control", request->sid.c_str());
      } else {
         // eraseInfoWidget works only once the state is UI_COLLABORATING, so these two lines
         // cannot be swapped.
         setPageState(UI_COLLABORATING);
         eraseInfoWidget();
         handleCollaborationCmd("uncontrol", request->sid.c_str());
      }
      createCollabBottomBox(request->main);
   }
   // Sent after "No" as well: the rows are then rebuilt from the recorded state, which puts a
   // switch the user has flipped back to its real position.
   handleCollaborationCmd("list", nullptr);
   return G_SOURCE_REMOVE;
}

// Opens no dialog itself. A 10 ms one-shot timer carries the request to createControlDialog, so
// the modal question runs after the switch's signal has been handled.
gboolean cbSwitcherActive(GtkSwitch *, gboolean state, gpointer sid)
{
   LogVerbose("ENTER %s, now switcher is %d\n", "cbSwitcherActive", int(state));
   // The switch keeps its state; the redraw after the confirmation shows the outcome.
   g_timeout_add(10, createControlDialog,
                 new ControlRequest{&trayUi(), state != FALSE, static_cast<const char *>(sid)});
   // TRUE stops GTK's default handler, which would otherwise set the underlying state of the
   // switch to match the new position.
   return TRUE;
}

void createCollabRowSwitcher(const Collaborator &record, bool anotherHolds, int row)
{
   GtkWidget *toggle = gtk_switch_new();
   gtk_widget_set_size_request(toggle, 50, 25);
   // With nobody else in control, a connected row can be switched. If another collaborator holds
   // control, a connected row with allowInput false is greyed out. A row that is not connected is
   // greyed out and shown off.
   bool sensitive = record.connected && (!anotherHolds || record.allowInput);
   // Done before the handler is connected: setting an active switch emits "state-set", and each
   // redraw would otherwise open the confirmation question.
   gtk_switch_set_active(GTK_SWITCH(toggle), record.connected && record.allowInput);
   gtk_widget_set_sensitive(toggle, sensitive);
   // The handler owns this duplicate of the sid and frees it when it is disconnected, for instance
   // when a redraw destroys the row.
   g_signal_connect_data(
       toggle, "state-set", G_CALLBACK(cbSwitcherActive), g_strdup(record.sid.value_or("").c_str()),
       GClosureNotify(+[](gpointer text, GClosure *) { g_free(text); }), GConnectFlags(0));
   GtkWidget *fixed = gtk_fixed_new();
   gtk_fixed_put(GTK_FIXED(fixed), toggle, 5, 20);
   // Column 1 of the outer grid; createCollaborBar puts the name and status cells of the same row
   // in column 0.
   gtk_grid_attach(GTK_GRID(page().grid), fixed, 1, row, 1, 1);
}

void createCollabTableHeader(TrayUiData &ui)
{
   GtkWidget *frame = shadowlessFrame("table_header_frame", false);
   GtkWidget *row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
   gtk_box_pack_start(GTK_BOX(row), sizedLabel(_("Name"), "header_name_label", 205, 32), FALSE,
                      FALSE, 0);
   gtk_box_pack_start(GTK_BOX(row), sizedLabel(_("Status"), "header_status_label", 150, 32), FALSE,
                      FALSE, 0);
   // The same flag decides in createCollaborBar whether rows get a switch, so the heading and the
   // column appear together.
   if (ui.enableControlPassing) {
      gtk_box_pack_start(GTK_BOX(row), sizedLabel(_("Control"), "header_control_label", -1, 32),
                         TRUE, TRUE, 0);
   }
   gtk_container_add(GTK_CONTAINER(frame), row);
   gtk_box_pack_start(GTK_BOX(page().tableBox), frame, FALSE, FALSE, 0);
}

GtkWidget *barButton(const char *text, const char *name, GCallback handler, TrayUiData *main)
{
   GtkWidget *button = named(gtk_button_new_with_label(text), name);
   gtk_widget_set_size_request(button, 160, 36);
   g_signal_connect(button, "clicked", handler, main);
   return button;
}

// Rebuilds the button bar for the current page state, so callers set the state first. In a state
// other than the two list page states it logs and leaves the old bar alone.
void createCollabBottomBox(TrayUiData *main)
{
   const int state = pageState();
   if ((state != UI_COLLABORATING && state != UI_CONTROL_PASSED) || !listPageReady()) {
      LogError("State Error\n");
      return;
   }
   ListPageData &p = page();
   destroyWidget(&p.bottomBox);
   p.bottomBox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
   // An empty box that expands takes the spare height and pushes the buttons down; the one in the
   // button row below pushes them to the right in the same way.
   gtk_box_pack_start(GTK_BOX(p.bottomBox), gtk_box_new(GTK_ORIENTATION_VERTICAL, 0), TRUE, TRUE,
                      0);
   GtkWidget *buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
   gtk_box_pack_start(GTK_BOX(buttons), gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0), TRUE, TRUE, 0);
   if (state == UI_COLLABORATING) {
      gtk_box_pack_start(GTK_BOX(buttons),
                         barButton(_("End Collaboration"), "end_collab_button",
                                   G_CALLBACK(cbEndCollaboration), main),
                         FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(buttons),
                         barButton(_("Add Collaborators"), "add_collabor_button",
                                   G_CALLBACK(cbAddMoreCollabors), main),
                         FALSE, FALSE, 0);
   } else {
      GtkWidget *giveBack = barButton(_("Give Back Control"), "end_collab_button",
                                      G_CALLBACK(cbGiveBackControl), main);
      gtk_box_pack_start(GTK_BOX(buttons), giveBack, FALSE, FALSE, 0);
      // With the focus here, Space or Enter gives control back without the mouse.
      gtk_widget_grab_focus(giveBack);
   }
   // Fixed empty boxes serve as margins: 27 pixels to the right of the buttons and 34 below them.
   GtkWidget *right = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
   gtk_widget_set_size_request(right, 27, -1);
   gtk_box_pack_start(GTK_BOX(buttons), right, FALSE, FALSE, 0);
   gtk_box_pack_start(GTK_BOX(p.bottomBox), buttons, FALSE, FALSE, 0);
   GtkWidget *below = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
   gtk_widget_set_size_request(below, -1, 34);
   gtk_box_pack_start(GTK_BOX(p.bottomBox), below, FALSE, FALSE, 0);
   gtk_box_pack_start(GTK_BOX(trayUi().pageBox), p.bottomBox, TRUE, TRUE, 0);
   gtk_widget_show_all(p.bottomBox);
}

} // namespace

gboolean createListWidget(gpointer data)
{
   LogVerbose("ENTER %s\n", "createListWidget");
   if (data == nullptr) {
      LogError("Param Error\n");
      return FALSE;
   }
   // Relies on the order of the state constants: those below UI_INVITING are turned away, and
   // UI_INVITING itself may pass.
   if (pageState() < UI_INVITING) {
      LogError("Invalid state\n");
      return FALSE;
   }
   TrayUiData &ui = *static_cast<TrayUiData *>(data);
   // Must precede createCollabBottomBox, which refuses to build the bar while the state is still
   // UI_INVITING.
   setPageState(UI_COLLABORATING);
   GtkWidget *mainBox = named(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0), "main_box");
   replacePage(mainBox);
   ListPageData &p = ui.listPage;
   p.main = &ui;
   p.infoBox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
   p.infoWidget = gtk_label_new("");
   gtk_box_pack_start(GTK_BOX(p.infoBox), p.infoWidget, FALSE, FALSE, 0);
   gtk_box_pack_start(GTK_BOX(mainBox), p.infoBox, FALSE, FALSE, 0);
   GtkWidget *frame = shadowlessFrame("table_frame", true);
   p.tableBox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
   gtk_container_add(GTK_CONTAINER(frame), p.tableBox);
   createCollabTableHeader(ui);
   // Asked for only after tableBox is set, since createCollaborStart drops its work while that
   // pointer is null.
   handleCollaborationCmd("list", nullptr);
   gtk_box_pack_start(GTK_BOX(mainBox), frame, FALSE, FALSE, 0);
   createCollabBottomBox(&ui);
   gtk_widget_show_all(mainBox);
   gtk_widget_hide(ui.mainWindow);
   mainWindowVisible = false;
   // FALSE makes GLib remove the source, so the page is built once per request.
   return FALSE;
}

gboolean createCollaborStart(gpointer)
{
   if (!listPageReady()) {
      return G_SOURCE_REMOVE;
   }
   TrayUiData &ui = trayUi();
   // With no valid collaborator left the tray returns to the invitation page and ends the session
   // instead of showing an empty table.
   if (countValidCollaborators() == 0) {
      setPageState(UI_INVITE_EMPTY);
      createInputWidget(&ui);
      setInputWidgetState(&ui);
      handleCollaborationCmd("end", nullptr);
      return G_SOURCE_REMOVE;
   }
   // The holder may have lost control or left since the last redraw; the notice and the "Give Back
   // Control" button are then withdrawn here.
   if (pageState() == UI_CONTROL_PASSED && !findControllingCollaborator()) {
      LogVerbose("<%s, %d> nobody has control\n", "createCollaborStart", __LINE__);
      setPageState(UI_COLLABORATING);
      eraseInfoWidget();
      createCollabBottomBox(&ui);
   }
   ListPageData &p = page();
   // Destroying the container covers both layouts: it is either the grid itself or the scrolled
   // window around it.
   destroyWidget(&p.gridContainer);
   // Packed at once and shown by createCollaborEnd, which may move it into a scrolled window.
   p.grid = gtk_grid_new();
   p.gridContainer = p.grid;
   gtk_box_pack_start(GTK_BOX(p.tableBox), p.grid, FALSE, FALSE, 0);
   p.rowCount = 0;
   return G_SOURCE_REMOVE;
}

gboolean createCollaborBar(gpointer data)
{
   // The queued copy belongs to this step and is freed on return, also when the row is skipped.
   const std::unique_ptr<Collaborator> record(static_cast<Collaborator *>(data));
   if (!listPageReady() || page().grid == nullptr || !record->valid) {
      return G_SOURCE_REMOVE;
   }
   ListPageData &p = page();
   // Counted only after the validity check, so skipped records leave no gap: valid, invalid, valid
   // gives rows 0 and 1.
   const int row = p.rowCount++;
   const std::optional<Collaborator> holder = findControllingCollaborator();
   GtkWidget *cells = gtk_grid_new();
   GtkWidget *names = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
   gtk_widget_set_size_request(names, 200, 68);
   GtkWidget *name = sizedLabel(record->name.c_str(), "grid_name_label", -1, 36);
   ellipsizeWithin(name, kNameWidth);
   gtk_widget_set_size_request(name, kNameWidth, 36);
   GtkWidget *email = named(gtk_label_new(record->email.value_or("").c_str()), "grid_email_label");
   gtk_label_set_xalign(GTK_LABEL(email), 0);
   ellipsizeWithin(email, kNameWidth);
   gtk_box_pack_start(GTK_BOX(names), name, FALSE, FALSE, 0);
   gtk_box_pack_start(GTK_BOX(names), email, TRUE, TRUE, 0);
   gtk_grid_attach(GTK_GRID(cells), names, 0, 0, 1, 1);
   GtkWidget *status = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
   gtk_widget_set_size_request(status, 148, 68);
   const char *joined = record->connected ? _("Joined") : _("Not Joined");
   // While anyone holds control, every row shows its status alone; "Remove" comes back with the
   // first redraw after control is returned.
   if (holder) {
      GtkWidget *label = named(gtk_label_new(joined), "grid_bigstatus_label");
      gtk_widget_set_valign(label, GTK_ALIGN_CENTER);
      gtk_box_pack_start(GTK_BOX(status), label, TRUE, TRUE, 0);
   } else {
      GtkWidget *remove = named(gtk_button_new_with_label(_("Remove")), "remove_button");
      gtk_button_set_relief(GTK_BUTTON(remove), GTK_RELIEF_NONE);
      gtk_widget_set_size_request(remove, -1, 36);
      g_signal_connect_data(remove, "clicked", G_CALLBACK(cbRemoveCollabor),
                            new Collaborator(*record),
                            GClosureNotify(+[](gpointer copy, GClosure *) {
                               delete static_cast<Collaborator *>(copy);
                            }),
                            GConnectFlags(0));
      gtk_box_pack_start(GTK_BOX(status), remove, FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(status), named(gtk_label_new(joined), "grid_status_label"), TRUE,
                         TRUE, 0);
   }
   gtk_grid_attach(GTK_GRID(cells), status, 1, 0, 1, 1);
   gtk_grid_attach(GTK_GRID(p.grid), cells, 0, row, 1, 1);
   if (trayUi().enableControlPassing) {
      // With holder sid "7", row "7" gives false and row "9" gives true; without a holder it is
      // false for all rows.
      const bool anotherHolds = holder && holder->sid != record->sid;
      createCollabRowSwitcher(*record, anotherHolds, row);
   }
   return G_SOURCE_REMOVE;
}

gboolean createCollaborEnd(gpointer)
{
   // The count is tested again because createCollaborStart has left the list page when it was
   // zero, so there is no table to finish.
   if (!listPageReady() || page().grid == nullptr || countValidCollaborators() == 0) {
      return G_SOURCE_REMOVE;
   }
   ListPageData &p = page();
   // The second test keeps a grid that already sits in a scrolled window from being wrapped again.
   if (countValidCollaborators() > kScrollAbove && p.gridContainer == p.grid) {
      GtkWidget *scrolled = gtk_scrolled_window_new(nullptr, nullptr);
      gtk_container_set_border_width(GTK_CONTAINER(scrolled), 0);
      gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_AUTOMATIC,
                                     GTK_POLICY_AUTOMATIC);
      // Removing the grid drops the reference its parent held, which could be the last one; the
      // extra reference keeps the grid alive until the scrolled window holds it.
      g_object_ref(p.grid);
      gtk_container_remove(GTK_CONTAINER(p.tableBox), p.grid);
      gtk_container_add(GTK_CONTAINER(scrolled), p.grid);
      g_object_unref(p.grid);
      gtk_box_pack_start(GTK_BOX(p.tableBox), scrolled, FALSE, FALSE, 0);
      p.gridContainer = scrolled;
   }
   // The table is 18 pixels lower while someone holds control, when the notice can stand above it.
   gtk_widget_set_size_request(p.gridContainer, -1, findControllingCollaborator() ? 277 : 295);
   gtk_widget_show_all(p.gridContainer);
   return G_SOURCE_REMOVE;
}
