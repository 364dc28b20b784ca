// The invitation page's invitee area: one box per looked-up or pending invitee, in rows of at
// most 398 pixels, the notice above it, and the initials labels.

#include "trayPages.h"

#include "agentLog.h"
#include "collabMessages.h"
#include "shortName.h"

#include <memory>

// Draws the invitees of the invitation page from callbacks in the form of GLib sources. A redraw
// is createInviteeStart, then createInviteeBar per collaborator, then createInviteeEnd; they pass
// their progress on through the page record, which holds the current row, its used width, the row
// count and the notice. Start empties the area and the notice, each bar adds a box and perhaps a
// warning, and the end closes the last row, settles the notice, adds scrolling and calls
// setInputWidgetState. If the page is gone, the callbacks find null widgets and draw nothing. The
// ":" check adds a pending box outside this sequence.
void tstDisplayTempInvitee(const char *name);

namespace {

constexpr int kRowsWidth = 398;
constexpr int kNameMaxWidth = 322;
constexpr int kBoxExtraWidth = 78;
constexpr int kBoxGap = 5;
constexpr int kRowsScrollHeight = 116;
constexpr int kInitialsSize = 32;

InputPageData &page()
{
   return trayUi().inputPage;
}

// The widget's natural width; it is shown first, as GTK measures hidden widgets as empty.
int naturalWidth(GtkWidget *widget)
{
   int minimum = 0;
   int natural = 0;
   gtk_widget_show(widget);
   gtk_widget_get_preferred_width(widget, &minimum, &natural);
   return natural;
}

// Frees the name copied for a remove button once the button's closure goes, so the name is valid
// for as long as the button can be clicked.
void freeText(gpointer data, GClosure *)
{
   g_free(data);
}

// For an invitee that has been looked up. "list" follows "delete" so that the area is drawn again
// without the removed name.
void cbDeleteInvitee(GtkButton *, gpointer name)
{
   handleCollaborationCmd("delete", static_cast<const char *>(name));
   handleCollaborationCmd("list", nullptr);
}

// For a pending invitee, whose box still shows the spinner; it differs from cbDeleteInvitee in the
// command sent.
void cbDeleteTempInvitee(GtkButton *, gpointer name)
{
   handleCollaborationCmd("deleteUnivited", static_cast<const char *>(name));
   handleCollaborationCmd("list", nullptr);
}

// Runs when the rows get their size, because the adjustment's range is not known before. It
// scrolls to the end, where the newest boxes are: with an upper bound of 180 and a page of 106 the
// value becomes 74. An open pop-up is closed as well.
void cbSetScrollBar(GtkWidget *, GdkRectangle *, gpointer scrolled)
{
   destroyWidget(&page().popup);
   GtkAdjustment *adjustment = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrolled));
   gtk_adjustment_set_value(adjustment, gtk_adjustment_get_upper(adjustment) -
                                            gtk_adjustment_get_page_size(adjustment));
}

// A new invitee area (spacer, rows, filler) in the top area, with an empty first row.
void startInviteeArea()
{
   InputPageData &p = page();
   destroyWidget(&p.inviteeArea);
   p.inviteeArea = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
   GtkWidget *spacer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
   gtk_widget_set_size_request(spacer, -1, 38);
   gtk_box_pack_start(GTK_BOX(p.inviteeArea), spacer, FALSE, FALSE, 0);
   p.rowsBox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
   gtk_widget_set_halign(p.rowsBox, GTK_ALIGN_CENTER);
   gtk_box_pack_start(GTK_BOX(p.inviteeArea), p.rowsBox, FALSE, FALSE, 0);
   gtk_box_pack_start(GTK_BOX(p.inviteeArea), gtk_box_new(GTK_ORIENTATION_VERTICAL, 0), TRUE, TRUE,
                      0);
   gtk_box_pack_start(GTK_BOX(p.topArea), p.inviteeArea, FALSE, FALSE, 0);
   // The row and both counters are reset together, as placeBox trusts rowWidth to describe
   // currentRow.
   p.currentRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, kBoxGap);
   gtk_box_pack_start(GTK_BOX(p.rowsBox), p.currentRow, FALSE, FALSE, 0);
   p.rowCount = 0;
   p.rowWidth = 0;
}

// Counts the current row as finished but does not start another, so the last row needs its own
// call, which createInviteeEnd makes.
void closeRow()
{
   InputPageData &p = page();
   GtkWidget *filler = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
   gtk_widget_set_size_request(filler, kBoxGap, -1);
   gtk_box_pack_end(GTK_BOX(p.currentRow), filler, TRUE, TRUE, 0);
   LogVerbose("add collabor row box to collabor box\n");
   p.rowCount++;
}

// The row rule: a box that does not fit the current row starts the next one.
void placeBox(GtkWidget *box, int width)
{
   InputPageData &p = page();
   // Each box is charged one gap. Two boxes of 138 use 286 of the 398 pixels; a third would reach
   // 429, so it opens a new row, whose width starts at 143.
   const int need = width + kBoxGap;
   if (p.rowWidth + need > kRowsWidth) {
      closeRow();
      p.currentRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, kBoxGap);
      gtk_box_pack_start(GTK_BOX(p.rowsBox), p.currentRow, FALSE, FALSE, 0);
      p.rowWidth = need;
   } else {
      p.rowWidth += need;
   }
   gtk_box_pack_start(GTK_BOX(p.currentRow), box, FALSE, FALSE, 0);
}

GtkWidget *nameLabel(const char *name, int *width)
{
   GtkWidget *label = named(gtk_label_new(name), "invitee_name_label");
   *width = naturalWidth(label);
   // The width reported must be the one after shortening, since inviteeBox computes the place in
   // the row from it.
   if (*width > kNameMaxWidth) {
      ellipsizeWithin(label, kNameMaxWidth);
      *width = kNameMaxWidth;
   }
   return label;
}

GtkWidget *removeButton(const char *name, GCallback handler)
{
   GtkWidget *button = named(gtk_button_new(), "remove_invitee_button");
   gtk_button_set_image(GTK_BUTTON(button), trayImage("close.png", 32, 32));
   gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
   g_signal_connect_data(button, "clicked", handler, g_strdup(name), freeText, GConnectFlags(0));
   return button;
}

// An invitee's frame around its picture (initials or spinner), name and remove button; width is
// the box's width in the row.
GtkWidget *inviteeBox(const char *frameName, GtkWidget *picture, const char *name, GCallback remove,
                      int *width)
{
   GtkWidget *frame = shadowlessFrame(frameName, true);
   GtkWidget *box = named(gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0), "invitee_box");
   if (picture != nullptr) {
      gtk_box_pack_start(GTK_BOX(box), picture, FALSE, FALSE, 0);
   }
   int labelWidth = 0;
   gtk_box_pack_start(GTK_BOX(box), nameLabel(name, &labelWidth), TRUE, TRUE, 0);
   gtk_box_pack_start(GTK_BOX(box), removeButton(name, remove), FALSE, FALSE, 0);
   gtk_container_add(GTK_CONTAINER(frame), box);
   *width = labelWidth + kBoxExtraWidth;
   // A label of 244 gives 322 and the box keeps its size; one of 245 gives 323 and the box takes
   // the full 398. With the gap that is 403, more than a row holds, so neither an earlier nor a
   // later box shares its row.
   if (*width > kNameMaxWidth) {
      *width = kRowsWidth;
      gtk_widget_set_size_request(frame, kRowsWidth, -1);
   }
   return frame;
}

GtkWidget *createTempInviteeBox(const char *name, int *width)
{
   GtkWidget *spinner = trayImage("spinner.gif", kInitialsSize, kInitialsSize);
   return inviteeBox("valid_invitee_frame", spinner, name, G_CALLBACK(cbDeleteTempInvitee), width);
}

// Puts one notice in place of the other. The new one is recorded in p.notice, which
// createInviteeBar and createInviteeEnd read to learn whether a warning is shown.
void setNotice(GtkWidget *notice)
{
   InputPageData &p = page();
   destroyWidget(&p.notice);
   p.notice = notice;
   gtk_box_pack_start(GTK_BOX(p.noticeBox), notice, FALSE, FALSE, 0);
   gtk_widget_show_all(p.noticeBox);
}

// Work queued for a page that is gone finds its record cleared.
bool inviteeAreaReady()
{
   return page().rowsBox != nullptr && page().noticeBox != nullptr;
}

} // namespace

// Returns null if the name yields no initials, so callers must test the result before packing it.
// Initials wider than 32 pixels are shortened, which keeps the label square.
GtkWidget *createShortNameLabel(const char *name)
{
   const std::optional<std::string> initials = shortNameInitials(name);
   if (!initials) {
      return nullptr;
   }
   GtkWidget *label = named(gtk_label_new(initials->c_str()), "short_name_label");
   if (naturalWidth(label) > kInitialsSize) {
      ellipsizeWithin(label, kInitialsSize);
   }
   gtk_widget_set_size_request(label, kInitialsSize, kInitialsSize);
   return label;
}

GtkWidget *createInfoWidget(const char *name, const char *text, const char *image, int width)
{
   GtkWidget *box = named(gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0), name);
   gtk_box_pack_start(GTK_BOX(box), trayImage(image, width, 36), FALSE, FALSE, 0);
   GtkWidget *label = gtk_label_new(text);
   gtk_label_set_xalign(GTK_LABEL(label), 0);
   gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
   gtk_label_set_max_width_chars(GTK_LABEL(label), 40);
   gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
   return box;
}

void tstDisplayTempInvitee(const char *name)
{
   // Adds to the rows already there, or starts an area if the page has none yet. The row is left
   // open, so the next box can join it.
   if (page().rowsBox == nullptr) {
      startInviteeArea();
   } else {
      LogVerbose("<%s, %d> pInviteeBar has been created\n", "tstDisplayTempInvitee", __LINE__);
   }
   int width = 0;
   placeBox(createTempInviteeBox(name, &width), width);
   gtk_widget_show_all(page().inviteeArea);
}

gboolean createInviteeStart(gpointer)
{
   // Reset even if the page is gone, so that the success page does not repeat the warning of an
   // earlier list.
   trayUi().invalidInvitee = false;
   if (page().topArea == nullptr) {
      return G_SOURCE_REMOVE;
   }
   // Needed for the test in createInviteeEnd: that function stores even a blank spacer as the
   // notice, and a spacer left over would be taken for a warning about an invalid invitee.
   destroyWidget(&page().notice);
   startInviteeArea();
   return G_SOURCE_REMOVE;
}

gboolean createInviteeBar(gpointer data)
{
   // Takes ownership of the record, so it is freed on the early return too. The caller must pass
   // an object made with new and not touch it afterwards.
   const std::unique_ptr<Collaborator> record(static_cast<Collaborator *>(data));
   if (!inviteeAreaReady() || record->invited) {
      return G_SOURCE_REMOVE;
   }
   const char *name = record->name.c_str();
   // The first invalid invitee sets the warning; for further ones the notice is no longer null.
   if (record->lookedUp && !record->valid && page().notice == nullptr) {
      setNotice(
          createInfoWidget("warning_box", _("At least 1 invitee is not valid."), "alert.png", 156));
   }
   int width = 0;
   GtkWidget *box;
   if (record->lookedUp) {
      box = inviteeBox(record->valid ? "valid_invitee_frame" : "invalid_invitee_frame",
                       createShortNameLabel(name), name, G_CALLBACK(cbDeleteInvitee), &width);
      gchar *tip = record->valid
                       ? g_strdup_printf("%s(%s)", name, record->email.value_or("").c_str())
                       : g_strdup_printf(_("User account '%s' is not valid"), name);
      // GTK keeps its own copy of the tooltip, so the formatted text is freed right after.
      gtk_widget_set_tooltip_text(box, tip);
      g_free(tip);
   } else {
      box = createTempInviteeBox(name, &width);
   }
   placeBox(box, width);
   return G_SOURCE_REMOVE;
}

gboolean createInviteeEnd(gpointer)
{
   TrayUiData &ui = trayUi();
   const int valid = countValidCollaborators();
   LogVerbose("ENTER %s, state %d, number %d\n", "createInviteeEnd", pageState(), valid);
   if (!inviteeAreaReady()) {
      return G_SOURCE_REMOVE;
   }
   InputPageData &p = page();
   // A notice at this point comes from createInviteeBar and means an invalid invitee. It takes
   // precedence over the warning about too many users, and the flag carries it on to the success
   // page.
   if (p.notice != nullptr) {
      ui.invalidInvitee = true;
   } else if (valid > ui.maxCollabors) {
      // The maximum itself is still allowed: with a limit of 9, the warning appears from 10 valid
      // users on.
      gchar *text =
          g_strdup_printf(_("%d invited users exceeds the maximum of %d."), valid, ui.maxCollabors);
      setNotice(createInfoWidget("warning_box", text, "alert.png", 80));
      g_free(text);
   } else {
      GtkWidget *spacer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
      gtk_widget_set_size_request(spacer, -1, 48);
      setNotice(spacer);
   }
   // Must come before the test of rowCount, which would otherwise miss the last row.
   closeRow();
   if (p.rowCount > 2) {
      GtkWidget *scrolled = gtk_scrolled_window_new(nullptr, nullptr);
      gtk_widget_set_size_request(scrolled, kRowsWidth, kRowsScrollHeight);
      gtk_container_set_border_width(GTK_CONTAINER(scrolled), 5);
      gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_AUTOMATIC,
                                     GTK_POLICY_ALWAYS);
      gtk_widget_set_halign(scrolled, GTK_ALIGN_CENTER);
      // The reference keeps the rows alive between the two containers: removing them drops the
      // container's reference, which could be the last one.
      g_object_ref(p.rowsBox);
      gtk_container_remove(GTK_CONTAINER(p.inviteeArea), p.rowsBox);
      gtk_container_add(GTK_CONTAINER(scrolled), p.rowsBox);
      g_object_unref(p.rowsBox);
      gtk_box_pack_start(GTK_BOX(p.inviteeArea), scrolled, FALSE, FALSE, 0);
      // Packing puts the scrolled window behind the filler; position 1 is the rows' old place
      // between spacer and filler.
      gtk_box_reorder_child(GTK_BOX(p.inviteeArea), scrolled, 1);
      g_signal_connect(p.rowsBox, "size-allocate", G_CALLBACK(cbSetScrollBar), scrolled);
   } else {
      gtk_widget_set_size_request(p.rowsBox, kRowsWidth, -1);
   }
   gtk_widget_show_all(p.inviteeArea);
   // Comes last because it works out focus, placeholder and visible buttons for the finished page.
   setInputWidgetState(&ui);
   return G_SOURCE_REMOVE;
}
