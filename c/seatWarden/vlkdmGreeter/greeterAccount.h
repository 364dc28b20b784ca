// Account look-ups of the greeter: the password database through the reentrant call, whose
// buffer grows while the entry does not fit, so that a large entry is never read as no user.
#pragma once

#include <sys/types.h>

#include <string>

enum class AccountLookup {
   kFound,
   kUnknown, // no such user
   kFailed,  // the database could not be read (logged)
};

// The uid and primary gid of the account called name.
AccountLookup greeterLookupAccount(const std::string &name, uid_t *uid, gid_t *gid);
