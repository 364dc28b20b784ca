// Tilde and $ expansion of configured paths.

#include "log.h"
#include "posix.h"
#include "unicodeBase.h"
#include "util.h"
#include "utilEnv.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

char *gHomeDirOverride = nullptr;

namespace {

constexpr size_t kMaxChunks = 100;

bool isNameChar(char c)
{
   return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Splits text into chunks: "$NAME" runs, a leading "~..." up to "/", and the plain text between.
bool splitChunks(const std::string &text, std::vector<std::string> *chunks)
{
   size_t i = 0;
   while (i < text.size()) {
      if (chunks->size() == kMaxChunks) {
         return false;
      }
      size_t end;
      if (text[i] == '$') {
         end = i + 1;
         while (end < text.size() && isNameChar(text[end])) {
            end++;
         }
      } else if (text[i] == '~' && i == 0) {
         end = text.find('/');
         if (end == std::string::npos) {
            end = text.size();
         }
      } else {
         end = text.find('$', i + 1);
         if (end == std::string::npos) {
            end = text.size();
         }
      }
      chunks->push_back(text.substr(i, end - i));
      i = end;
   }
   return true;
}

void expandTilde(std::string *chunk)
{
   if (gHomeDirOverride != nullptr) {
      *chunk = gHomeDirOverride;
      return;
   }
   if (*chunk == "~") {
      const char *home = Posix_Getenv("HOME");
      if (home == nullptr) {
         Log("Could not expand environment variable HOME.\n");
         return;
      }
      *chunk = home;
      return;
   }
   std::string user = chunk->substr(1);
   struct passwd *pw = Posix_Getpwnam(user.c_str());
   if (pw == nullptr) {
      Log("Could not get passwd for user '%s'.\n", user.c_str());
   } else if (pw->pw_dir == nullptr || pw->pw_dir[0] == '\0') {
      Log("Could not get home directory for user.\n");
   } else {
      *chunk = pw->pw_dir;
   }
}

std::string expandVariable(const std::string &name, const char *text)
{
   const char *value = Posix_Getenv(name.c_str());
   if (value != nullptr) {
      return value;
   }
   if (strcasecmp(name.c_str(), "PID") == 0) {
      return std::to_string(getpid());
   }
   if (strcasecmp(name.c_str(), "USER") == 0) {
      struct passwd *pw = Posix_Getpwuid(getuid());
      return pw != nullptr && pw->pw_name != nullptr ? pw->pw_name : "unknown";
   }
   Log("Environment variable '%s' not defined in '%s'.\n", name.c_str(), text);
   return "";
}

} // namespace

extern "C" {

char *Util_ExpandString(const char *fileName)
{
   char *copy = Unicode_Duplicate(fileName);
   if (copy == nullptr || (copy[0] != '~' && strchr(copy, '$') == nullptr)) {
      return copy;
   }
   std::string text = copy;
   free(copy);
   try {
      std::vector<std::string> chunks;
      if (!splitChunks(text, &chunks)) {
         Log("%s: Filename \"%s\" has too many chunks.\n", "Util_ExpandString", text.c_str());
         return nullptr;
      }
      if (!chunks.empty() && chunks[0][0] == '~') {
         expandTilde(&chunks[0]);
      }
      std::string out;
      for (std::string &c : chunks) {
         if (c.size() > 1 && c[0] == '$') {
            c = expandVariable(c.substr(1), text.c_str());
         }
         out += c;
      }
      return Util_SafeStrdup(out.c_str());
   } catch (const std::bad_alloc &) {
      Log("%s: Cannot allocate memory for the expansion of \"%s\".\n", "Util_ExpandString",
          text.c_str());
      return nullptr;
   }
}

void Util_OverrideHomeDir(const char *path)
{
   char *old = gHomeDirOverride;
   gHomeDirOverride = Util_SafeStrdup(path);
   free(old);
}

} // extern "C"
