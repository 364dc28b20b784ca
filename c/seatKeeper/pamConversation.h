// The PAM conversation of a login: the first prompt with echo off gets the secret and later
// ones get nothing (a second factor is never handed the password); prompts with echo on get the
// user name. A module's error message fails the conversation and is printed to standard error;
// an information text is printed to standard output. Both are kept, in order, for the login's
// failure text, which the user reads. A transaction keeps at most eight module texts and eight
// log notes.
#pragma once

#include <security/pam_appl.h>

#include <string>
#include <utility>
#include <vector>

// What the conversation answers with and what it collected during one PAM transaction; the
// secret is wiped with the object.
struct PamConversationData {
   PamConversationData() = default;
   PamConversationData(std::string userName, std::string secretText)
       : user(std::move(userName)), secret(std::move(secretText))
   {
   }
   PamConversationData(const PamConversationData &) = delete;
   PamConversationData &operator=(const PamConversationData &) = delete;
   ~PamConversationData();

   std::string user;
   std::string secret;
   bool secretGiven = false;
   // The modules' error messages and information texts, in order.
   std::vector<std::string> texts;
   // Lines for the log: refused prompts and unknown message styles.
   std::vector<std::string> notes;
};

// The conversation function; appdata points at a PamConversationData.
extern "C" int pamConversation(int count, const struct pam_message **messages,
                               struct pam_response **responses, void *appdata);
