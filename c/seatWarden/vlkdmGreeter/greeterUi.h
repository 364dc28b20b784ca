// The greeter's windows (GTK thread only): the login window on the primary monitor with one
// entry that asks for the user name, then for the password or PIN; blank cover windows on up
// to three other monitors; and the background-only window of "-b". Other threads reach the
// windows through named UI events, run as idle callbacks.
#pragma once

#include <sys/types.h>

// Builds the login window from the UI file and shows it: 0, or -1 without a display.
int greeterGuiInit(int *argc, char ***argv, const char *uiFile);
// Shows the background-only window and runs the GTK main loop: 0 when it ends, -1 without a
// display.
int greeterGuiInitBG(int *argc, char ***argv, const char *uiFile);

// Queues the event's idle callback with text (owned by the callback, may be null); callable
// from any thread. Unknown names are ignored (the text is freed).
void greeterPostUiEvent(const char *event, char *text);

// The login box's steps and its status text.
void greeterShowUsernameStep();
void greeterSubmit();
void greeterLayoutMonitors();
void greeterSetAuthText(const char *text);

// The session chooser's list (a box of buttons) put into the session button's popover, and the
// popover hidden again.
void greeterAttachSessionList(struct _GtkWidget *list);
void greeterHideSessionPopover();
