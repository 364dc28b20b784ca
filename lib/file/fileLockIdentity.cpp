// Identities in lock member records: machine and execution identifiers, record text, names.

#include "base64.h"
#include "fileLockInt.h"
#include "hostinfo.h"
#include "log.h"
#include "posix.h"
#include "str.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace vlk::filelock {

namespace {

constexpr size_t kStatReadBytes = 1023;
constexpr size_t kCommandMaxChars = 64;
constexpr int kStartTimeField = 20; // after the ")" of the command
constexpr size_t kMachineIDBytes = 12;

bool parseExecutionID(const std::string &id, uint32_t *pid, uint64_t *start)
{
   unsigned p;
   unsigned long s;
   if (sscanf(id.c_str(), "%u-%lu", &p, &s) == 2) {
      *pid = p;
      *start = s;
      return true;
   }
   int ip;
   if (sscanf(id.c_str(), "%d", &ip) == 1 && ip >= 0) {
      *pid = static_cast<uint32_t>(ip);
      *start = 0;
      return true;
   }
   return false;
}

bool isDigits(const std::string &s, size_t from, size_t count)
{
   for (size_t i = from; i < from + count; i++) {
      if (i >= s.size() || s[i] < '0' || s[i] > '9') {
         return false;
      }
   }
   return true;
}

} // namespace

std::string locationChecksum(const std::string &lockDir)
{
   uint32_t hash = 5381;
   for (char c : lockDir) {
      hash = hash * 33 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
   }
   return std::to_string(hash);
}

std::string processDescriptor(int pid)
{
   if (Hostinfo_QueryProcessExistence(pid) == HOSTINFO_PROCESS_QUERY_DEAD) {
      return "";
   }
   std::string fallback = std::to_string(pid) + "-0";
   char path[64];
   Str_Sprintf(path, sizeof path, "/proc/%d/stat", pid);
   int fd = Posix_Open(path, O_RDONLY | O_CLOEXEC);
   if (fd == -1) {
      return fallback;
   }
   char buf[kStatReadBytes + 1];
   ssize_t n = read(fd, buf, kStatReadBytes);
   close(fd);
   if (n <= 0) {
      return fallback;
   }
   std::string text(buf, static_cast<size_t>(n));
   size_t nl = text.find('\n');
   if (nl != std::string::npos) {
      text.resize(nl);
   }
   size_t open = text.find('(');
   size_t close = text.rfind(')');
   if (open == std::string::npos || close == std::string::npos || close < open || open == 0) {
      return fallback;
   }
   std::string number = text.substr(0, open);
   while (!number.empty() && number.back() == ' ') {
      number.pop_back();
   }
   std::string command = text.substr(open, close - open + 1);
   for (char &c : command) {
      if (c == ' ') {
         c = '_';
      }
   }
   if (command.size() > kCommandMaxChars) {
      command = command.substr(0, kCommandMaxChars - 1) + ")";
   }
   // The start time is the 20th space-separated field after the command.
   std::string rest = text.substr(close + 1);
   size_t pos = 0;
   std::string field;
   for (int i = 0; i < kStartTimeField; i++) {
      while (pos < rest.size() && rest[pos] == ' ') {
         pos++;
      }
      size_t end = rest.find(' ', pos);
      if (end == std::string::npos) {
         end = rest.size();
      }
      field = rest.substr(pos, end - pos);
      pos = end;
   }
   if (field.empty() || !isDigits(field, 0, field.size())) {
      return fallback;
   }
   return number + "-" + field + command;
}

const std::string &machineID()
{
   static std::atomic<std::string *> cached{nullptr};
   std::string *id = cached.load(std::memory_order_acquire);
   if (id != nullptr) {
      return *id;
   }
   uint32_t hash = 0;
   uint64_t hw = 0;
   Hostinfo_MachineID(&hash, &hw);
   uint8_t raw[kMachineIDBytes];
   memcpy(raw, &hash, sizeof hash);
   memcpy(raw + sizeof hash, &hw, sizeof hw);
   char text[32];
   size_t len = 0;
   Base64_Encode(raw, sizeof raw, text, sizeof text, &len);
   auto *fresh = new std::string(text, len);
   for (char &c : *fresh) {
      if (c == '/') {
         c = '-';
      }
   }
   std::string *expected = nullptr;
   if (!cached.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
      delete fresh;
      return *expected;
   }
   return *fresh;
}

bool machineIDMatch(const std::string &own, const std::string &other)
{
   static const std::string kUuid = "uuid=";
   bool ownUuid = own.compare(0, kUuid.size(), kUuid) == 0;
   bool otherUuid = other.compare(0, kUuid.size(), kUuid) == 0;
   if (!ownUuid) {
      return !otherUuid && own == other;
   }
   if (otherUuid) {
      return own.substr(kUuid.size()) == other.substr(kUuid.size());
   }
   // Only the own identifier has the uuid form: compare the hardware parts of the plain forms.
   auto decode = [](std::string s, uint8_t *out, size_t *len) {
      for (char &c : s) {
         if (c == '-') {
            c = '/';
         }
      }
      return Base64_Decode(s.c_str(), out, 32, len) && *len == kMachineIDBytes;
   };
   uint8_t a[32];
   uint8_t b[32];
   size_t la = 0;
   size_t lb = 0;
   if (!decode(machineID(), a, &la)) {
      Warning("%s: unexpected decode problem #1 (%s)\n", "OldMachineIDMatch", machineID().c_str());
      return false;
   }
   if (!decode(other, b, &lb)) {
      Warning("%s: unexpected decode problem #2 (%s)\n", "OldMachineIDMatch", other.c_str());
      return false;
   }
   return memcmp(a + 4, b + 4, 8) == 0;
}

bool validExecutionID(const std::string &id)
{
   uint32_t pid;
   uint64_t start;
   if (!parseExecutionID(id, &pid, &start)) {
      Warning("FILE: %s parse error on '%s'. Assuming valid.\n", "FileLockValidExecutionID",
              id.c_str());
      return true;
   }
   std::string current = processDescriptor(static_cast<int>(pid));
   if (current.empty()) {
      return false;
   }
   uint32_t curPid;
   uint64_t curStart = 0;
   if (!parseExecutionID(current, &curPid, &curStart)) {
      return true;
   }
   return start == 0 || curStart == 0 || curStart == start;
}

bool validName(const std::string &name)
{
   if (name.size() != 6 + sizeof kLockSuffix - 1) {
      return false;
   }
   char c = name[0];
   return (c == 'M' || c == 'D' || c == 'E') && isDigits(name, 1, 5) &&
          name.compare(6, std::string::npos, kLockSuffix) == 0;
}

bool formatMemberRecord(const LockValues &own, char *buffer, size_t size)
{
   memset(buffer, 0, size);
   unsigned pid = 0;
   unsigned long start = 0;
   sscanf(own.executionID.c_str(), "%u-%lu", &pid, &start);
   int n = Str_Snprintf(buffer, size, "%s %s %u %s %lu lc=%s", own.machineID.c_str(),
                        own.executionID.c_str(), own.ticket, own.lockType.c_str(), start,
                        own.locationChecksum.c_str());
   if (n < 0) {
      memset(buffer, 0, size);
      return false;
   }
   return true;
}

bool parseMemberRecord(const char *buffer, size_t size, LockValues *values,
                       std::string fields[kMaxFields], size_t *fieldCount)
{
   std::string text(buffer, strnlen(buffer, size));
   auto split = [&](const std::string &t) {
      *fieldCount = 0;
      size_t pos = 0;
      for (;;) {
         while (pos < t.size() && t[pos] == ' ') {
            pos++;
         }
         if (pos >= t.size()) {
            return true;
         }
         size_t end = t.find(' ', pos);
         if (end == std::string::npos) {
            end = t.size();
         }
         if (*fieldCount == kMaxFields) {
            return false;
         }
         fields[(*fieldCount)++] = t.substr(pos, end - pos);
         pos = end;
      }
   };
   if (!split(text)) {
      return false;
   }
   // The older form: six fields with a bare process number in field 1 and its start time in
   // field 4. A start of 0 means "unknown" either way, so such a record is read as written: that
   // is also what formatMemberRecord writes for an execution identifier without "-".
   if (*fieldCount == 6 && fields[1].find_first_of("-()") == std::string::npos &&
       fields[4] != "0") {
      std::string rewritten = fields[0] + " " + fields[1] + "-" + fields[4] + " " + fields[2] +
                              " " + fields[3] + " " + fields[4] + " " + fields[5];
      if (rewritten.size() >= size) {
         return false;
      }
      if (!split(rewritten)) {
         return false;
      }
   }
   if (*fieldCount < 5) {
      return false;
   }
   values->hasLocationChecksum = false;
   for (size_t i = 5; i < *fieldCount; i++) {
      size_t eq = fields[i].find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == fields[i].size()) {
         return false;
      }
      if (fields[i].compare(0, eq, "lc") == 0) {
         values->locationChecksum = fields[i].substr(eq + 1);
         values->hasLocationChecksum = true;
      }
   }
   unsigned ticket;
   char extra;
   if (sscanf(fields[2].c_str(), "%u%c", &ticket, &extra) != 1) {
      return false;
   }
   if (fields[3] != "S" && fields[3] != "X") {
      return false;
   }
   values->machineID = fields[0];
   values->executionID = fields[1];
   values->ticket = ticket;
   values->lockType = fields[3];
   return true;
}

} // namespace vlk::filelock
