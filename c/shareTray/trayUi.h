// What the tray's core asks of its user interface. The redraw and notification hooks run on the
// caller's thread under the collaborator-list lock and only queue work for the GTK thread (apart
// from the e-mail steps of the inviting state); everything else here belongs to the program's
// start-up and shutdown.
#pragma once

struct Collaborator;

// The start of a redraw of the collaborator list.
void uiShowCollaborStart();
// One record of the redraw, in list order; the hook may mark it mailed.
void uiShowCollaborBar(Collaborator &record);
// The end of a redraw.
void uiShowCollaborEnd();
// Queues the joined or disconnected notification of the record (its connected flag already
// stored); a null record is logged and ignored.
void uiShowNotification(const Collaborator *record);

// Settings, desktop detection, gtk_init and the windows; on the main thread before the GTK
// thread starts.
void initShareTray();
// The GTK thread: runs the GTK main loop until it is told to quit.
void *uiThreadMain(void *arg);
// Asks the GTK thread to leave its main loop and clears the interface's record; from any thread,
// also before the loop runs.
void quitShareTrayUi();
