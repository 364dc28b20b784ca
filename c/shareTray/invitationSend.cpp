// The two invitation paths (e-mail through xdg-email, the invitation text on the clipboard), the
// success message and "Cancel".

#include "trayPages.h"

#include "agentLog.h"
#include "clientInfo.h"
#include "collabMessages.h"

#include <atomic>
#include <cstring>
#include <strings.h>
#include <vector>

namespace {

// Runs the two ways of sending an invitation and the step back from it. Either button handler
// sends "invite", shows the success page if the page state allows it, moves the state to
// UI_INVITING and schedules the list page five seconds later. The clipboard text is written in a
// callback, while the e-mail is put together in three calls that must come in order: emailStart,
// emailAddRecipient per collaborator, emailLaunch. These three do nothing unless cbEmailButton has
// set mailPending, and emailLaunch clears it again. "Cancel" sends "deleteUnivited" and goes
// straight to the list page.
constexpr unsigned kListDelayMs = 5000;

// The e-mail being composed. A redraw in state 2 composes and launches it only while an e-mail
// invitation is pending: "Copy Link" also passes through state 2, and a collaborator joining
// meanwhile must not open the mail client. The texts are used under the list lock only.
std::atomic<bool> mailPending{false};
std::string body;
std::string subject;
std::vector<std::string> recipients;

const char *joinText()
{
   return _("Please join my Zarnith session. Here are some options:");
}

const char *downloadText()
{
   return _("Don't have the Zarnith client installed? You can find it here: ");
}

// An address that xdg-email takes as one recipient: not an option (a leading "-" could attach
// the owner's files), not a mailto URI of its own, and no blank or control character.
bool mailableAddress(const std::string &address)
{
   // The prefix is compared without regard to case, so "MAILTO:" is refused like "mailto:".
   if (address.empty() || address[0] == '-' || strncasecmp(address.c_str(), "mailto:", 7) == 0) {
      return false;
   }
   // The bytes must be unsigned: as signed chars the bytes of UTF-8 letters could be negative,
   // pass for control characters and get the address refused.
   for (unsigned char c : address) {
      if (c <= ' ' || c == 0x7f) {
         return false;
      }
   }
   return true;
}

void scheduleListPage(gpointer main)
{
   g_timeout_add(kListDelayMs, createListWidget, main);
}

// GTK calls this once the request made by cbCopyLinkButton is answered. The old clipboard text
// that it passes is ignored; the answer is just the moment at which the invitation replaces it.
void cbTextRequest(GtkClipboard *clipboard, const gchar *, gpointer)
{
   const std::string text = std::string(joinText()) + "\n\n\t- " + _("Join with web browser: ") +
                            collabGetWebLink() + "\n\t- " +
                            _("Join with installed Zarnith client: ") + collabGetClientLink() +
                            "\n\n" + downloadText() + collabGetDownloadLink() + "\n";
   gtk_clipboard_set_text(clipboard, text.c_str(), gint(text.size()));
   LogVerbose("The clipboard text is now %s\n", text.c_str());
}

} // namespace

void emailStart()
{
   if (!mailPending) {
      return;
   }
   const std::string client = collabGetClientLink();
   body = std::string(joinText()) + "\n\n\t- " + _("Join with web browser: ") + collabGetWebLink() +
          "\n\t- " + _("Join with installed Zarnith client (link for Outlook): ") + client +
          "\n\t- " + _("Join with installed Zarnith client (all other e-mail clients): ") + client +
          "\n\n" + downloadText() + collabGetDownloadLink();
   subject = _("Invitation to join my Zarnith session");
   // Recipients left from an earlier composition must not receive this one.
   recipients.clear();
}

void emailAddRecipient(Collaborator &record)
{
   // The mailed mark lasts across redraws, so a collaborator added later gets an e-mail without
   // the earlier ones being addressed again.
   if (!mailPending || record.mailed) {
      return;
   }
   if (record.email && mailableAddress(*record.email)) {
      recipients.push_back(*record.email);
   } else if (record.email) {
      LogError("Not mailing the address of %s: it is not a plain address\n", record.name.c_str());
   }
   // Set for a refused or absent address too, so the error above is logged once per record and not
   // at each pending redraw.
   record.mailed = true;
}

void emailLaunch()
{
   // Testing and clearing are one atomic step, so of two redraws just one launches the mail
   // client.
   if (!mailPending.exchange(false)) {
      return;
   }
   std::vector<std::string> args = {"xdg-email", "--subject", subject, "--body", body};
   if (!recipients.empty()) {
      args.push_back("--to");
      args.insert(args.end(), recipients.begin(), recipients.end());
   }
   std::string shown;
   std::vector<char *> argv;
   // The loop needs references: argv points into the strings held by args, so args must neither
   // change nor go away before the spawn. No shell splits the arguments, so the line breaks and
   // blanks of the body stay within one argument. The joined text in shown is for the log.
   for (std::string &arg : args) {
      shown += (shown.empty() ? "" : " ") + arg;
      argv.push_back(&arg[0]);
   }
   // g_spawn_async finds the end of the arguments by this null pointer.
   argv.push_back(nullptr);
   LogVerbose("Invite collaborator by command: %s\n", shown.c_str());
   GError *error = nullptr;
   // Returns without waiting for the program to end. mailPending is already false here, so a
   // failed launch is logged and not repeated by the next redraw.
   if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                      &error)) {
      LogError("Failed to send email ret=%d, error=%s\n", error != nullptr ? error->code : -1,
               error != nullptr ? error->message : "");
      g_clear_error(&error);
   }
   body.clear();
   recipients.clear();
}

// Works in the two READY states. In another state it logs and returns before mailPending is set,
// so a later redraw launches nothing.
void cbEmailButton(GtkButton *, gpointer main)
{
   g_return_if_fail(main != NULL);
   handleCollaborationCmd("invite", nullptr);
   const int state = pageState();
   if (state == UI_INVITE_READY) {
      createDialogWidget(0);
   } else if (state == UI_ADD_READY) {
      createDialogWidget(2);
   } else {
      LogError("Current State Error\n");
      return;
   }
   // Set before "list" is sent, so that the redraw answering it finds the e-mail pending.
   mailPending = true;
   setPageState(UI_INVITING);
   handleCollaborationCmd("list", nullptr);
   scheduleListPage(main);
}

void cbCopyLinkButton(GtkButton *, gpointer main)
{
   g_return_if_fail(main != NULL);
   handleCollaborationCmd("invite", nullptr);
   const int state = pageState();
   if (state == UI_INVITE_READY) {
      createDialogWidget(1);
   } else if (state == UI_ADD_READY) {
      createDialogWidget(3);
   } else {
      LogError("%s> State ERROR\n", "cbCopyLinkButton");
      return;
   }
   gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), cbTextRequest, main);
   setPageState(UI_INVITING);
   scheduleListPage(main);
}

void cbCancelButton(GtkButton *, gpointer main)
{
   g_return_if_fail(main != NULL);
   TrayUiData &ui = *static_cast<TrayUiData *>(main);
   handleCollaborationCmd("deleteUnivited", nullptr);
   createListWidget(main);
   moveMainWindow();
   gtk_widget_show_all(ui.mainWindow);
   gtk_window_present(GTK_WINDOW(ui.mainWindow));
   mainWindowVisible = true;
}

// Even kinds (0, 2) show the e-mail message, odd kinds (1, 3) the clipboard message. For another
// kind the page is still replaced, but stays empty below the spacer.
void createDialogWidget(int kind)
{
   TrayUiData &ui = trayUi();
   GtkWidget *mainBox = named(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0), "main_box");
   replacePage(mainBox);
   GtkWidget *spacer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
   gtk_widget_set_size_request(spacer, -1, 96);
   gtk_box_pack_start(GTK_BOX(mainBox), spacer, FALSE, FALSE, 0);
   if (kind < 0 || kind > 3) {
      LogError("%s> dialog %d ERROR\n", "createDialogWidget", kind);
   } else {
      GtkWidget *grid = gtk_grid_new();
      gtk_grid_set_row_spacing(GTK_GRID(grid), 5);
      gtk_widget_set_halign(grid, GTK_ALIGN_CENTER);
      const char *text = kind % 2 == 0 ? _("Success! Your e-mail client will open shortly.")
                                       : _("Success! The invitation is now in your clipboard.");
      GtkWidget *label = named(gtk_label_new(text), "dialog_label");
      gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
      gtk_label_set_max_width_chars(GTK_LABEL(label), 48);
      gtk_grid_attach(GTK_GRID(grid), trayImage("success.png", 100, 42), 0, 0, 1, 1);
      gtk_grid_attach(GTK_GRID(grid), label, 1, 0, 1, 1);
      // The flag was set by createInviteeEnd when the invitee area was last drawn; the invitation
      // is reported as a success all the same, with this warning in a second row.
      if (ui.invalidInvitee) {
         gtk_grid_attach(GTK_GRID(grid), trayImage("alert.png", 100, 20), 0, 1, 1, 1);
         gtk_grid_attach(GTK_GRID(grid), gtk_label_new(_("At least 1 invitee is not valid.")), 1, 1,
                         1, 1);
      }
      gtk_box_pack_start(GTK_BOX(mainBox), grid, FALSE, FALSE, 0);
   }
   gtk_widget_show_all(ui.mainWindow);
   mainWindowVisible = true;
}
