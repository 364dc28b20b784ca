// The redraw hooks of the collaborator list: by page state they queue the invitation page's or
// the list page's steps for the GTK thread, or compose the e-mail invitation.

#include "trayUi.h"

#include "agentLog.h"
#include "collaboratorList.h"
#include "trayPages.h"

namespace {

void queue(GSourceFunc work, gpointer data = nullptr)
{
   queueOnGtkThread(work, data);
}

} // namespace

void uiShowCollaborStart()
{
   int state = pageState();
   if (state == UI_INVITE_EMPTY || state == UI_ADD_EMPTY) {
      // The local copy changes along with the page state, so the switch below already sees it:
      // UI_ADD_EMPTY becomes UI_ADD_READY and queues createInviteeStart.
      state = state == UI_INVITE_EMPTY ? UI_INVITE_READY : UI_ADD_READY;
      setPageState(state);
   }
   switch (state) {
   case UI_INVITE_READY:
   case UI_ADD_READY:
      queue(createInviteeStart);
      break;
   case UI_COLLABORATING:
   case UI_CONTROL_PASSED:
      queue(createCollaborStart);
      break;
   case UI_INVITING:
      // The e-mail steps run directly on the calling thread, not through the GTK queue.
      emailStart();
      break;
   default:
      break;
   }
}

void uiShowCollaborBar(Collaborator &record)
{
   switch (pageState()) {
   case UI_INVITE_READY:
   case UI_ADD_READY:
      queue(createInviteeBar, new Collaborator(record));
      break;
   case UI_COLLABORATING:
   case UI_CONTROL_PASSED:
      // The work runs later on another thread, so it gets its own copy; createCollaborBar frees
      // it.
      queue(createCollaborBar, new Collaborator(record));
      break;
   case UI_INVITING:
      emailAddRecipient(record);
      break;
   default:
      LogError("%s> State ERROR\n", "uiShowCollaborBar");
      break;
   }
}

void uiShowCollaborEnd()
{
   const int state = pageState();
   const int uninvited = countUninvitedValid();
   const int valid = countValidCollaborators();
   LogVerbose("ENTER %s, state %d, there are %d uninvited in %d users\n", "uiShowCollaborEnd",
              state, uninvited, valid);
   switch (state) {
   case UI_INVITE_READY:
   case UI_ADD_READY:
      // Falls back to the empty state when nobody is left to invite or the limit is exceeded: with
      // maxCollabors 5, 5 valid users are accepted and 6 are not.
      if (uninvited == 0 || valid > trayUi().maxCollabors) {
         setPageState(state == UI_INVITE_READY ? UI_INVITE_EMPTY : UI_ADD_EMPTY);
      }
      // Queued after the state change, so the step finds the new state when it runs.
      queue(createInviteeEnd);
      break;
   case UI_COLLABORATING:
   case UI_CONTROL_PASSED:
      queue(createCollaborEnd);
      break;
   case UI_INVITING:
      emailLaunch();
      break;
   default:
      break;
   }
}
