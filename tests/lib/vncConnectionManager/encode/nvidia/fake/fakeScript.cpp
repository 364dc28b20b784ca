// The script and call log of the driver stand-ins.

#include "fakeScript.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace fake {

namespace {

// Guards the three variables below and the appends to the log file. It isn't recursive, so no
// function may call script() or logCall() while holding it.
std::mutex gMutex;
Json::Value gScript(Json::objectValue);
struct stat gScriptStat = {};
std::map<std::string, int> gCalls;

// Replacing the file changes the inode; an edit in place that keeps the size shows only in the
// modification time, hence the nanoseconds.
bool sameFile(const struct stat &a, const struct stat &b)
{
   return a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
          a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The caller must hold gMutex.
void reloadLocked()
{
   const char *path = getenv("VLK_FAKE_NVIDIA_SCRIPT");
   struct stat st = {};
   if (path == nullptr || stat(path, &st) != 0) {
      gScript = Json::Value(Json::objectValue);
      // Forgetting the old stat matters: if the same file were moved away and back, it would
      // otherwise look unchanged and the script would stay empty.
      gScriptStat = {};
      return;
   }
   if (sameFile(st, gScriptStat)) {
      return;
   }
   std::ifstream in(path);
   Json::Value value;
   Json::CharReaderBuilder builder;
   std::string errors;
   if (!Json::parseFromStream(builder, in, &value, &errors) || !value.isObject()) {
      fprintf(stderr, "fake NVIDIA script %s: %s\n", path, errors.c_str());
      abort();
   }
   gScript = value;
   // This stat was taken before the read, so a change made in between differs from it and is
   // picked up by the next call.
   gScriptStat = st;
}

} // namespace

Json::Value script()
{
   std::lock_guard<std::mutex> guard(gMutex);
   reloadLocked();
   return gScript;
}

void logCall(const char *lib, const char *call, const Json::Value &fields)
{
   const char *path = getenv("VLK_FAKE_NVIDIA_LOG");
   if (path == nullptr) {
      return;
   }
   // "lib" and "call" are set after the copy, so they win over fields of the same name.
   Json::Value line = fields.isObject() ? fields : Json::Value(Json::objectValue);
   line["lib"] = lib;
   line["call"] = call;
   Json::StreamWriterBuilder builder;
   builder["indentation"] = "";
   const std::string text = Json::writeString(builder, line) + "\n";
   std::lock_guard<std::mutex> guard(gMutex);
   FILE *f = fopen(path, "a");
   if (f != nullptr) {
      fwrite(text.data(), 1, text.size(), f);
      fclose(f);
   }
}

int failure(const char *call)
{
   // Must come before the lock, because script() takes gMutex itself.
   const Json::Value s = script();
   std::lock_guard<std::mutex> guard(gMutex);
   const int n = ++gCalls[call];
   for (const Json::Value &rule : s["fail"]) {
      // The first matching rule decides, even if its status is 0. A rule without "nth" reads as 0
      // and matches every call.
      if (rule["call"].asString() == call &&
          (rule["nth"].asInt() == 0 || rule["nth"].asInt() == n)) {
         return rule["status"].asInt();
      }
   }
   return 0;
}

Json::Int64 number(const std::string &path, Json::Int64 fallback)
{
   const Json::Value root = script();
   const Json::Value *v = &root;
   std::stringstream parts(path);
   std::string part;
   while (std::getline(parts, part, '.')) {
      // For "a.b" this steps through root["a"] and then its "b". Arrays can't be entered, so a
      // path through one gives the fallback.
      if (!v->isObject() || !v->isMember(part)) {
         return fallback;
      }
      v = &(*v)[part];
   }
   return v->isNumeric() || v->isBool() ? v->asInt64() : fallback;
}

} // namespace fake
