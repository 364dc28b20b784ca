// The launcher's X authority: one MIT-MAGIC-COOKIE-1 record for its display (family local, the
// host name as address, a 16-character cookie of letters and digits) and the file that holds it,
// "/var/velkor/orbagent/xauth/.xauth:N". The folder is root's alone (0700) and the file is
// written without following a link, mode 0600.
#pragma once

#include <X11/Xauth.h>

#include <string>

class XauthRecord {
 public:
   // The record for a display ":N"; an empty cookie when the random source failed.
   explicit XauthRecord(const std::string &display);
   XauthRecord(const XauthRecord &other);
   XauthRecord &operator=(const XauthRecord &) = delete;
   ~XauthRecord();

   // The Xau library's view of the record, valid while this object lives unchanged.
   Xauth *xauth() { return &xauth_; }
   const std::string &cookie() const { return data_; }
   // The bytes XauWriteAuth writes for the record; empty (logged) when writing or the final
   // flush of the memory stream failed.
   std::string serialized();

 private:
   void bind();

   std::string address_;
   std::string number_;
   std::string name_;
   std::string data_;
   Xauth xauth_ = {};
};

constexpr const char kXauthDir[] = "/var/velkor/orbagent/xauth/";

// kXauthDir + ".xauth" + display.
std::string xauthPathFor(const std::string &display);

// Creates the folder (parents 0711, the folder itself 0700, which must be a directory of root's
// that nobody else can write) and writes the record to path; logs each failure at error level.
bool writeXauthFile(XauthRecord &record, const std::string &dir, const std::string &path);

// Writes the record to path (created or truncated, mode 0600, never through a link) with
// XauWriteAuth; logs each failure at error level with the logging operation's prefix, which may
// be empty.
bool writeXauthRecord(XauthRecord &record, const std::string &path, const char *prefix);

// mkdir -p: missing parents with parentMode, the last component with mode. False with errno set.
bool makeDirectories(const std::string &path, mode_t parentMode, mode_t mode);
