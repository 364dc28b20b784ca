// The tray's window, dialogs and pages, all on the GTK thread. The invitation page (entry,
// history pop-up, invitee area, the two invitation paths) and the collaborator list page are
// rebuilt from the collaborator list by the redraw hooks, which queue the *Start, *Bar and *End
// steps below as one-shot idle work.
#pragma once

#include "collaboratorList.h"
#include "trayUiData.h"

// Window and dialogs.
void moveMainWindow();
void buildIndicatorMenu();
void cbDisplayMainWindow(GtkMenuItem *item, gpointer main);
void cbCloseMainWindow(GtkButton *button, gpointer main);
// A modal question with "Yes" (GTK_RESPONSE_ACCEPT) and "No"; the caller runs and destroys it.
GtkWidget *createQuestionDialog(const char *text);
// Runs createQuestionDialog modally: true only for "Yes"; logs the answer.
bool askQuestion(const char *text);

// Invitation page.
void createInputWidget(TrayUiData *main);
void setInputWidgetState(TrayUiData *main);
// The success message of kind 0 to 3 (0, 2: e-mail; 1, 3: clipboard).
void createDialogWidget(int kind);
// A horizontal box of that name: the picture (width x 36) and the text.
GtkWidget *createInfoWidget(const char *name, const char *text, const char *image, int width);
// The initials label of a name, or null when it is not UTF-8 (logged).
GtkWidget *createShortNameLabel(const char *name);
// Idle work of a redraw in states 1 and 6; the record is a copy, freed by the work.
gboolean createInviteeStart(gpointer unused);
gboolean createInviteeBar(gpointer record);
gboolean createInviteeEnd(gpointer unused);

// E-mail steps of a redraw in state 2, on the redraw's thread under the list lock.
void emailStart();
void emailAddRecipient(Collaborator &record);
void emailLaunch();

// Collaborator list page.
gboolean createListWidget(gpointer main);
gboolean createCollaborStart(gpointer unused);
gboolean createCollaborBar(gpointer record);
gboolean createCollaborEnd(gpointer unused);
