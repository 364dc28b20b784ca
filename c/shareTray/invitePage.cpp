// The invitation page: the entry for user names, the history pop-up offered while typing, the big
// invitation buttons and "Cancel".

#include "trayPages.h"

#include "agentLog.h"
#include "collabMessages.h"

#include <cstring>

// The handlers of the big buttons and of "Cancel" (invitationSend.cpp).
void cbEmailButton(GtkButton *button, gpointer main);
void cbCopyLinkButton(GtkButton *button, gpointer main);
void cbCancelButton(GtkButton *button, gpointer main);
// The pending-invitee box of the ":" check (inviteeArea.cpp).
void tstDisplayTempInvitee(const char *name);

namespace {

// Counted in bytes, not characters, so names with non-ASCII letters reach the limit sooner.
constexpr size_t kEntryMaxBytes = 127;
// Also the width of the entry's frame, so that the pop-up lines up with the entry above it.
constexpr int kPopupWidth = 398;
constexpr int kPopupScrollHeight = 156;
// What is left of a pop-up row beside the picture and the spacer.
constexpr int kPopupTextWidth = kPopupWidth - 36 - 20 - 24;

// Set while the tray changes the entry itself, so that the typing handlers stay out.
bool settingText = false;

InputPageData &page()
{
   return trayUi().inputPage;
}

// The placeholder is real text in the entry, not a GTK hint, so code that reads the entry has to
// compare with it. It is translated, so the comparison must go through this function and not
// through a literal.
const char *placeholder()
{
   return _("Enter usernames to invite.");
}

// For "  anna " the first non-blank is at 2 and the last at 5, which gives substr(2, 4), "anna".
// Text of blanks alone returns early, as there is no first position to count from.
std::string trimmed(const std::string &text)
{
   const char *blanks = " \t\r\n\v\f";
   const size_t first = text.find_first_not_of(blanks);
   if (first == std::string::npos) {
      return std::string();
   }
   return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// gtk_entry_set_text emits "insert-text" before it returns, so the flag covers exactly that call.
// Changing the entry directly would make cbEntryInsertText take the new text for typing and open a
// pop-up.
void setEntryText(const char *text)
{
   settingText = true;
   gtk_entry_set_text(GTK_ENTRY(page().entry), text);
   settingText = false;
}

void showPlaceholder()
{
   setEntryText(placeholder());
   // With the whole placeholder selected, the next key replaces it instead of adding to it.
   gtk_editable_select_region(GTK_EDITABLE(page().entry), 0, -1);
   gtk_widget_grab_focus(page().entry);
}

void destroyPopup()
{
   destroyWidget(&page().popup);
}

// Sends "lookup" for the text without its blanks, unless nothing or the placeholder is left.
void lookupEntryText(const std::string &text)
{
   const std::string name = trimmed(text);
   if (name.empty() || name == placeholder()) {
      return;
   }
   LogVerbose("after insert enter, entry content:%s\n", name.c_str());
   handleCollaborationCmd("lookup", name.c_str());
}

void cbPopupButton(GtkButton *, gpointer data)
{
   // The text belongs to the button's signal closure, and destroyPopup takes that button down, so
   // the name is copied first and used from the copy.
   const std::string name = static_cast<const char *>(data);
   destroyPopup();
   LogVerbose("look for %s\n", name.c_str());
   handleCollaborationCmd("lookup", name.c_str());
   showPlaceholder();
}

// One row of the pop-up. The picture may be null, as createShortNameLabel returns null for a name
// without initials; the row then starts with the spacer.
GtkWidget *popupButton(GtkWidget *picture, GtkWidget *texts, const std::string &lookup)
{
   GtkWidget *button = named(gtk_button_new(), "find_button");
   gtk_widget_set_size_request(button, -1, 48);
   GtkWidget *row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
   if (picture != nullptr) {
      gtk_widget_set_size_request(picture, 36, 36);
      gtk_box_pack_start(GTK_BOX(row), picture, FALSE, FALSE, 0);
   }
   GtkWidget *spacer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
   gtk_widget_set_size_request(spacer, 20, -1);
   gtk_box_pack_start(GTK_BOX(row), spacer, FALSE, FALSE, 0);
   gtk_box_pack_start(GTK_BOX(row), texts, TRUE, TRUE, 0);
   gtk_container_add(GTK_CONTAINER(button), row);
   // Screen readers would otherwise name the button after its first label, the initials.
   atk_object_set_name(gtk_widget_get_accessible(button), lookup.c_str());
   // The closure owns this copy of the name and frees it when the button goes, so the caller's
   // string need not outlive the call.
   g_signal_connect_data(button, "clicked", G_CALLBACK(cbPopupButton), g_strdup(lookup.c_str()),
                         GClosureNotify(+[](gpointer data, GClosure *) { g_free(data); }),
                         GConnectFlags(0));
   return button;
}

GtkWidget *leftLabel(const char *text, const char *name)
{
   GtkWidget *label = named(gtk_label_new(text), name);
   gtk_label_set_xalign(GTK_LABEL(label), 0);
   ellipsizeWithin(label, kPopupTextWidth);
   return label;
}

// The history pop-up below the entry: one button per match, then one for the typed text.
void createEntryPopup(const std::string &text)
{
   LogVerbose("ENTER %s, state %d, pName %s\n", "createEntryPopup", pageState(), text.c_str());
   InputPageData &p = page();
   destroyPopup();
   // Kept in the page record, which the rows below are built from; the buttons hold copies of the
   // names and do not depend on it.
   p.matches = GetNodeSet(text.c_str());
   GtkWidget *buttons = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
   for (const HistoryMatch &match : p.matches) {
      if (!match.name) {
         continue;
      }
      GtkWidget *texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
      gtk_box_pack_start(GTK_BOX(texts), leftLabel(match.name->c_str(), "popup_name_label"), TRUE,
                         TRUE, 0);
      gtk_box_pack_start(GTK_BOX(texts),
                         leftLabel(match.email.value_or("").c_str(), "popup_email_label"), TRUE,
                         TRUE, 0);
      gtk_box_pack_start(GTK_BOX(buttons),
                         popupButton(createShortNameLabel(match.name->c_str()), texts, *match.name),
                         FALSE, FALSE, 0);
   }
   // Added whether or not there are matches, so a name that the history does not know can still be
   // looked up.
   gtk_box_pack_start(
       GTK_BOX(buttons),
       popupButton(trayImage("search.png", 36, 36), leftLabel(text.c_str(), "find_label"), text),
       FALSE, FALSE, 0);
   GtkWidget *frame = shadowlessFrame("find_box_frame", false);
   // Up to two matches make a pop-up as tall as its rows. From three on the height is fixed at 156
   // pixels and the rows scroll.
   if (p.matches.size() > 2) {
      GtkWidget *scrolled = gtk_scrolled_window_new(nullptr, nullptr);
      gtk_widget_set_size_request(scrolled, kPopupWidth, kPopupScrollHeight);
      gtk_container_set_border_width(GTK_CONTAINER(scrolled), 5);
      gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_AUTOMATIC,
                                     GTK_POLICY_ALWAYS);
      gtk_container_add(GTK_CONTAINER(scrolled), buttons);
      gtk_container_add(GTK_CONTAINER(frame), scrolled);
   } else {
      gtk_widget_set_size_request(buttons, kPopupWidth, -1);
      gtk_container_add(GTK_CONTAINER(frame), buttons);
   }
   // The box already holds the entry's frame, so the pop-up lands directly below it and pushes the
   // rest of the page down.
   gtk_box_pack_start(GTK_BOX(p.entryBox), frame, FALSE, FALSE, 0);
   gtk_widget_show_all(frame);
   // Recorded so that the next destroyPopup finds it; without this the pop-ups would pile up below
   // the entry.
   p.popup = frame;
}

// A press of any button closes the pop-up, and a single left press also empties the entry, whether
// it held the placeholder or typed text. The second press of a double click has another event type
// and clears nothing.
gboolean cbEntryPress(GtkWidget *, GdkEventButton *event, gpointer)
{
   destroyPopup();
   if (event->type == GDK_BUTTON_PRESS && event->button == 1) {
      setEntryText("");
      gtk_widget_grab_focus(page().entry);
   }
   // TRUE ends the handling of the event, so the entry's own reaction to a press, such as placing
   // the cursor, does not run. That is why the focus is taken by hand above.
   return TRUE;
}

// Enter looks up the whole text and empties the entry. The text is copied before setEntryText,
// which replaces the entry's buffer. If the placeholder is still there, lookupEntryText sends
// nothing, but the entry is emptied as well.
void cbEntryInsertEnter(GtkEntry *entry, gpointer)
{
   destroyPopup();
   const std::string text = gtk_entry_get_text(entry);
   if (!text.empty()) {
      lookupEntryText(text);
   }
   setEntryText("");
}

// Runs before GTK inserts the text, so the entry still holds the old content and the insertion can
// be refused by stopping the emission. A leading "," or ";" ends a name and looks it up, a leading
// ":" shows the name as a pending invitee, and other text refreshes the pop-up. Just the first
// character is tested: a pasted "anna,bob" is treated as one text.
void cbEntryInsertText(GtkEditable *editable, const gchar *text, gint length, gint *position,
                       gpointer)
{
   if (settingText) {
      return;
   }
   destroyPopup();
   const std::string current = gtk_entry_get_text(GTK_ENTRY(editable));
   // GTK passes a negative length for text that ends at its null byte.
   const size_t added = length < 0 ? strlen(text) : size_t(length);
   // With 120 bytes in the entry, 7 more are accepted (127) and 8 more are refused as a whole
   // (128), not cut to fit.
   if (current.size() + added > kEntryMaxBytes) {
      LogError("Not process a string with length %d\n", int(current.size() + added));
      g_signal_stop_emission_by_name(editable, "insert-text");
      return;
   }
   const std::string inserted(text, added);
   if (added > 0 && (text[0] == ',' || text[0] == ';') && !current.empty()) {
      LogVerbose("look for %s\n", current.c_str());
      lookupEntryText(current);
      setEntryText("");
      *position = 0;
      // Without the stop, GTK would put the separator into the entry that was just emptied.
      g_signal_stop_emission_by_name(editable, "insert-text");
   } else if (added > 0 && text[0] == ':') {
      tstDisplayTempInvitee(current.c_str());
      setEntryText("");
      *position = 0;
      g_signal_stop_emission_by_name(editable, "insert-text");
      return;
   } else if (added > 0) {
      // The entry does not contain the new text yet, so old and new are joined here to search for
      // what the owner is about to see.
      page().typedText = trimmed(current + inserted);
      if (page().typedText != placeholder()) {
         createEntryPopup(page().typedText);
      }
   }
   LogVerbose("entry insert :%s, length %d (all: %d)\n", inserted.c_str(), int(added),
              int(current.size() + added));
}

// Also runs before the entry changes: the text still has the character about to go, so the pop-up
// is made for the text without its last character.
void cbBackspace(GtkEntry *entry, gpointer)
{
   destroyPopup();
   const std::string text = gtk_entry_get_text(entry);
   // Nothing would be left to search for after a single byte, and the placeholder is not a name.
   if (text.size() == 1 || text == placeholder()) {
      return;
   }
   // g_utf8_find_prev_char below steps over whole characters and relies on valid UTF-8.
   if (!g_utf8_validate(text.c_str(), gssize(text.size()), nullptr)) {
      LogError("Encode Error: only support utf-8 now\n");
      return;
   }
   page().typedText = text;
   size_t lastLength = 0;
   if (!text.empty()) {
      const char *end = text.c_str() + text.size();
      // The last character's length in bytes. For "José", 5 bytes long, it is 2, so the pop-up
      // searches for "Jos" and not for a name ending in half a letter.
      lastLength = size_t(end - g_utf8_find_prev_char(text.c_str(), end));
   }
   int nonBlank = 0;
   for (char c : text) {
      nonBlank += !g_ascii_isspace(c);
   }
   // With one non-blank byte in the text, as in "a ", no pop-up is made; the old one is already
   // gone.
   if (nonBlank > 1) {
      createEntryPopup(trimmed(text.substr(0, text.size() - lastLength)));
   }
   LogVerbose("after backspace, entry is %s (%d), the last char len %d\n", text.c_str(),
              int(text.size()), int(lastLength));
}

GtkWidget *spacer(int height)
{
   GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
   gtk_widget_set_size_request(box, -1, height);
   return box;
}

void createInputTopBox(TrayUiData &ui, GtkWidget *mainBox)
{
   InputPageData &p = ui.inputPage;
   gtk_box_pack_start(GTK_BOX(mainBox), spacer(38), FALSE, FALSE, 0);
   GtkWidget *column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 32);
   gtk_widget_set_halign(column, GTK_ALIGN_CENTER);
   // Holds the entry's frame now and takes the pop-up later, hence a box of its own apart from the
   // instruction label.
   p.entryBox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
   GtkWidget *frame = shadowlessFrame("entry_frame", false);
   gtk_widget_set_size_request(frame, kPopupWidth, 32);
   p.entry = gtk_entry_new();
   gtk_container_add(GTK_CONTAINER(frame), p.entry);
   gtk_box_pack_start(GTK_BOX(p.entryBox), frame, FALSE, FALSE, 0);
   p.instructionLabel =
       gtk_label_new(_("To start collaboration, choose one invitation method below:"));
   gtk_widget_set_size_request(p.instructionLabel, -1, 40);
   gtk_label_set_line_wrap(GTK_LABEL(p.instructionLabel), TRUE);
   gtk_label_set_max_width_chars(GTK_LABEL(p.instructionLabel), 50);
   gtk_box_pack_start(GTK_BOX(column), p.entryBox, FALSE, FALSE, 0);
   gtk_box_pack_start(GTK_BOX(column), p.instructionLabel, FALSE, FALSE, 0);
   gtk_box_pack_start(GTK_BOX(mainBox), column, FALSE, FALSE, 0);
   // The empty box takes the spare height, which keeps the buttons packed after it at the lower
   // end of the page.
   gtk_box_pack_start(GTK_BOX(mainBox), gtk_box_new(GTK_ORIENTATION_VERTICAL, 0), TRUE, TRUE, 0);
}

// A framed button of a picture above its label.
GtkWidget *createBigButton(const char *image, const char *label, GCallback handler, gpointer data)
{
   GtkWidget *frame = shadowlessFrame("big_button_frame", false);
   gtk_widget_set_size_request(frame, 87, 91);
   GtkWidget *button = named(gtk_button_new(), "big_button");
   GtkWidget *column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
   GtkWidget *picture = gtk_image_new_from_file(trayImagePath(image).c_str());
   gtk_box_pack_start(GTK_BOX(column), picture, TRUE, TRUE, 0);
   GtkWidget *text = named(gtk_label_new(label), "big_button_label");
   gtk_widget_set_size_request(text, -1, 34);
   gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
   gtk_label_set_line_wrap_mode(GTK_LABEL(text), PANGO_WRAP_WORD_CHAR);
   gtk_label_set_max_width_chars(GTK_LABEL(text), 15);
   gtk_box_pack_start(GTK_BOX(column), text, FALSE, FALSE, 0);
   gtk_container_add(GTK_CONTAINER(button), column);
   gtk_container_add(GTK_CONTAINER(frame), button);
   // The handlers get data as it is, so it must live as long as the button; the callers pass the
   // tray's own record.
   g_signal_connect(button, "clicked", handler, data);
   return frame;
}

void createInputCenterBox(TrayUiData &ui, GtkWidget *mainBox)
{
   InputPageData &p = ui.inputPage;
   GtkWidget *fixed = gtk_fixed_new();
   p.copyLinkButton =
       createBigButton("copylink.png", _("Copy Link"), G_CALLBACK(cbCopyLinkButton), &ui);
   // Without e-mail no button is made here, which is why setInputWidgetState tests emailButton for
   // null before hiding it.
   if (ui.enableEmail) {
      p.emailButton = createBigButton("email.png", _("Email"), G_CALLBACK(cbEmailButton), &ui);
      // With buttons 87 wide, the pair spans 109 to 287 + 87 = 374, with its middle at 241.5. The
      // single button below spans 198 to 285 and has the same middle, so a change of one position
      // or of the width calls for changing the others.
      gtk_fixed_put(GTK_FIXED(fixed), p.emailButton, 109, 16);
      gtk_fixed_put(GTK_FIXED(fixed), p.copyLinkButton, 287, 16);
   } else {
      gtk_fixed_put(GTK_FIXED(fixed), p.copyLinkButton, 198, 16);
   }
   gtk_box_pack_start(GTK_BOX(mainBox), fixed, FALSE, FALSE, 0);
}

void createInputBottomBox(TrayUiData &ui, GtkWidget *mainBox)
{
   GtkWidget *fixed = gtk_fixed_new();
   gtk_widget_set_size_request(fixed, -1, 112);
   ui.inputPage.cancelButton = named(gtk_button_new_with_label(_("Cancel")), "cancel_button");
   gtk_widget_set_size_request(ui.inputPage.cancelButton, 83, 32);
   g_signal_connect(ui.inputPage.cancelButton, "clicked", G_CALLBACK(cbCancelButton), &ui);
   gtk_fixed_put(GTK_FIXED(fixed), ui.inputPage.cancelButton, 358, 40);
   gtk_box_pack_start(GTK_BOX(mainBox), fixed, FALSE, FALSE, 0);
}

} // namespace

// Builds the page and fills the page record that the typing handlers, the invitee area and
// setInputWidgetState work on. It shows all parts; setInputWidgetState then hides those that do
// not fit the state and sets the placeholder.
void createInputWidget(TrayUiData *main)
{
   g_return_if_fail(main != NULL);
   TrayUiData &ui = *main;
   GtkWidget *mainBox = named(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0), "main_box");
   replacePage(mainBox);
   InputPageData &p = ui.inputPage;
   // The top area holds the notice and, below it, the invitee area that startInviteeArea adds
   // later.
   p.topArea = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
   p.noticeBox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
   p.notice = gtk_label_new("");
   // The empty label reserves 48 pixels, the same height as the spacer that createInviteeEnd puts
   // in when there is no warning.
   gtk_widget_set_size_request(p.notice, -1, 48);
   gtk_box_pack_start(GTK_BOX(p.noticeBox), p.notice, FALSE, FALSE, 0);
   gtk_box_pack_start(GTK_BOX(p.topArea), p.noticeBox, FALSE, FALSE, 0);
   gtk_box_pack_start(GTK_BOX(mainBox), p.topArea, FALSE, FALSE, 0);
   createInputTopBox(ui, mainBox);
   createInputCenterBox(ui, mainBox);
   createInputBottomBox(ui, mainBox);
   // Connected last, since p.entry is made by createInputTopBox.
   g_signal_connect(p.entry, "activate", G_CALLBACK(cbEntryInsertEnter), main);
   g_signal_connect(p.entry, "insert-text", G_CALLBACK(cbEntryInsertText), main);
   g_signal_connect(p.entry, "button-press-event", G_CALLBACK(cbEntryPress), main);
   g_signal_connect(p.entry, "backspace", G_CALLBACK(cbBackspace), main);
   gtk_widget_show_all(mainBox);
}

// Fits the page to the state after a redraw. The order matters: everything is shown first and the
// parts that do not belong are hidden afterwards, so a part hidden in an earlier state comes back
// by itself.
void setInputWidgetState(TrayUiData *main)
{
   g_return_if_fail(main != NULL);
   const int state = pageState();
   // In these states the window shows another page, and a late redraw must not bring the window up
   // for this one.
   if (state == UI_INVITING || state == UI_COLLABORATING || state == UI_CONTROL_PASSED) {
      LogVerbose("%s> state error\n", "setInputWidgetState");
      return;
   }
   InputPageData &p = main->inputPage;
   // The entry is null when there is no invitation page to adjust.
   if (p.entry == nullptr) {
      return;
   }
   gtk_widget_show_all(main->mainWindow);
   mainWindowVisible = true;
   gtk_widget_grab_focus(p.entry);
   // The placeholder comes back only into an empty entry: a redraw for an answer that arrives
   // while the owner types must not replace what was typed.
   const std::string text = gtk_entry_get_text(GTK_ENTRY(p.entry));
   if ((state == UI_INVITE_EMPTY && text.empty()) || text == placeholder()) {
      showPlaceholder();
   } else {
      // Focusing selected the whole text, which the next key would replace.
      gtk_editable_set_position(GTK_EDITABLE(p.entry), -1);
   }
   // With nobody to invite yet, the invitation buttons and the text that explains them would have
   // no use.
   if (state == UI_INVITE_EMPTY || state == UI_ADD_EMPTY) {
      gtk_widget_hide(p.instructionLabel);
      if (p.emailButton != nullptr) {
         gtk_widget_hide(p.emailButton);
      }
      gtk_widget_hide(p.copyLinkButton);
   }
   // "Cancel" stays visible for the ADD states, where a session exists to return to.
   if (state == UI_INVITE_EMPTY || state == UI_INVITE_READY) {
      gtk_widget_hide(p.cancelButton);
   }
}
