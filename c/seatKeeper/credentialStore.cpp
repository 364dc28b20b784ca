#include "credentialStore.h"

#include "launcherState.h"

#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>

namespace {

void wipe(std::string &text)
{
   explicit_bzero(&text[0], text.size());
   text.clear();
}

struct Store {
   std::mutex lock;
   std::condition_variable changed;
   std::string user;
   std::string secret;
   uint64_t generation = 0;
};

struct Relay {
   std::mutex lock;
   bool active = false;
   bool pending = false;
   std::string type;
   std::string user;
   std::string secret;
};

Store gStore;
Relay gRelay;

} // namespace

namespace credentials {

void store(const std::string &user, const std::string &secret)
{
   std::lock_guard<std::mutex> hold(gStore.lock);
   wipe(gStore.secret);
   gStore.user = user;
   gStore.secret = secret;
   gStore.generation++;
   gStore.changed.notify_all();
}

bool waitFor(std::chrono::steady_clock::time_point deadline, std::string *user,
             std::string *secret, bool *both)
{
   std::unique_lock<std::mutex> hold(gStore.lock);
   const auto complete = [] { return !gStore.user.empty() && !gStore.secret.empty(); };
   if (!complete()) {
      const uint64_t seen = gStore.generation;
      if (!gStore.changed.wait_until(hold, deadline,
                                     [seen] { return gStore.generation != seen; })) {
         return false;
      }
   }
   *both = complete();
   *user = gStore.user;
   *secret = gStore.secret;
   return true;
}

void wipeSecret()
{
   std::lock_guard<std::mutex> hold(gStore.lock);
   wipe(gStore.secret);
}

void setLinkActive(bool active)
{
   std::string type;
   std::string user;
   std::string secret;
   {
      std::lock_guard<std::mutex> hold(gRelay.lock);
      gRelay.active = active;
      if (active || !gRelay.pending) {
         return;
      }
      // A request the loop did not take before it ended is kept for a later login.
      gRelay.pending = false;
      user = gRelay.user;
      secret = gRelay.secret;
      wipe(gRelay.secret);
   }
   store(user, secret);
   wipe(secret);
}

void postSso(const std::string &type, const std::string &user, const std::string &secret)
{
   {
      std::lock_guard<std::mutex> hold(gRelay.lock);
      if (gRelay.active) {
         gRelay.type = type;
         gRelay.user = user;
         wipe(gRelay.secret);
         gRelay.secret = secret;
         gRelay.pending = true;
         pthread_kill(launcher::mainThread(), SIGUSR2);
         return;
      }
   }
   store(user, secret);
}

bool takeRelayed(std::string *type, std::string *user, std::string *secret)
{
   std::lock_guard<std::mutex> hold(gRelay.lock);
   if (!gRelay.pending) {
      return false;
   }
   gRelay.pending = false;
   *type = gRelay.type;
   *user = gRelay.user;
   *secret = gRelay.secret;
   wipe(gRelay.secret);
   return true;
}

} // namespace credentials
