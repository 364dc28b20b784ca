/*
 * Implements the tray's UI hooks as recorders: record appends their text lines to one list shared
 * by the whole program, which tests read and empty. A mutex guards the list, so hooks and tests
 * may run on different threads. Readers get a copy.
 */
#include "fakeTrayUi.h"

#include "collaboratorList.h"
#include "trayUi.h"

#include <mutex>

namespace {

std::mutex lock;
std::vector<std::string> calls;

void record(const std::string &call)
{
   std::lock_guard<std::mutex> hold(lock);
   calls.push_back(call);
}

} // namespace

std::vector<std::string> fakeUiCalls()
{
   std::lock_guard<std::mutex> hold(lock);
   return calls;
}

void fakeUiClear()
{
   std::lock_guard<std::mutex> hold(lock);
   calls.clear();
}

void uiShowCollaborStart()
{
   record("start");
}

void uiShowCollaborBar(Collaborator &c)
{
   auto flag = [](const char *letter, bool on) {
      return std::string(" ") + letter + (on ? "1" : "0");
   };
   record("bar " + c.name + flag("v", c.valid) + flag("l", c.lookedUp) + flag("i", c.invited) +
          flag("c", c.connected) + flag("a", c.allowInput));
}

void uiShowCollaborEnd()
{
   record("end");
}

void uiShowNotification(const Collaborator *c)
{
   record(c == nullptr ? "notify null" : "notify " + c->name + " " + std::to_string(c->connected));
}

void initShareTray() {}

// Returns at once, so a thread started on it ends immediately.
void *uiThreadMain(void *)
{
   return nullptr;
}

void quitShareTrayUi()
{
   record("quit");
}
