// Single sign-on credentials on their way from the desktop manager's pipe (pipe thread) to the
// PAM login (main thread): the store the login waits on, and the relay slots that carry a
// request into a running greeter loop, where SIGUSR2 (read through signalfd) wakes the main
// thread. Secrets are wiped when replaced and after each use.
#pragma once

#include <chrono>
#include <string>

namespace credentials {

// Replaces the stored user and secret (empty texts for none) and wakes a waiting login.
void store(const std::string &user, const std::string &secret);
// Copies of the stored credentials once both are there, waiting up to the deadline when they
// are not (once woken, whatever was stored counts). False when nothing came in time.
bool waitFor(std::chrono::steady_clock::time_point deadline, std::string *user,
             std::string *secret, bool *both);
// Wipes the stored secret.
void wipeSecret();

// While a greeter loop runs, postSso fills the relay slots and signals the main thread.
void setLinkActive(bool active);
// The pipe thread's entry: stores the credentials, or relays them to the running loop.
void postSso(const std::string &type, const std::string &user, const std::string &secret);
// Takes the relayed request out of the slots: false when there is none.
bool takeRelayed(std::string *type, std::string *user, std::string *secret);

} // namespace credentials
