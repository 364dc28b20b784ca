// Path names: splitting, joining, normalizing, extensions, search paths and prefix maps.

#include "file.h"
#include "fileInt.h"
#include "log.h"
#include "posix.h"
#include "unicodeBase.h"
#include "util.h"
#include "utilEnv.h"

#include <cstdarg>
#include <memory>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using vlk::file::dupString;
using vlk::file::freeKeepErrno;

namespace {

using vlk::file::CStr;

void getPathName(const std::string &path, std::string *dir, std::string *base)
{
   size_t slash = path.rfind('/');
   if (slash == std::string::npos) {
      *dir = "";
      *base = path;
      return;
   }
   *base = path.substr(slash + 1);
   size_t end = slash;
   while (end > 0 && path[end - 1] == '/') {
      end--;
   }
   *dir = path.substr(0, end);
}

std::string stripSlashes(const std::string &path)
{
   size_t slash = path.rfind('/');
   if (slash == std::string::npos || slash + 1 != path.size()) {
      return path; // the base name is not empty, or there is no directory
   }
   size_t end = path.size();
   while (end > 0 && path[end - 1] == '/') {
      end--;
   }
   return path.substr(0, end);
}

bool candidateExists(const std::string &path)
{
   if (Posix_EuidAccess(path.c_str(), F_OK) == 0) {
      return true;
   }
   if (errno == ENOSYS) {
      return FileAttributes(path.c_str(), nullptr) == 0;
   }
   return false;
}

} // namespace

extern "C" {

void File_SplitName(const char *path, char **volume, char **dir, char **base)
{
   std::string p = path != nullptr ? path : "";
   size_t slash = p.rfind('/');
   std::string d = slash == std::string::npos ? "" : p.substr(0, slash + 1);
   std::string b = slash == std::string::npos ? p : p.substr(slash + 1);
   if (volume != nullptr) {
      *volume = dupString("");
   }
   if (dir != nullptr) {
      *dir = dupString(d);
   }
   if (base != nullptr) {
      *base = dupString(b);
   }
}

void File_GetPathName(const char *path, char **dir, char **base)
{
   std::string d;
   std::string b;
   getPathName(path != nullptr ? path : "", &d, &b);
   if (dir != nullptr) {
      *dir = dupString(d);
   }
   if (base != nullptr) {
      *base = dupString(b);
   }
}

char *File_StripSlashes(const char *path)
{
   return dupString(stripSlashes(path != nullptr ? path : ""));
}

char *File_PathJoin(const char *dir, const char *name)
{
   while (*name == '/') {
      name++;
   }
   return dupString(stripSlashes(dir) + "/" + name);
}

char *File_StripFwdSlashes(const char *path)
{
   std::string out;
   for (const char *p = path; *p != '\0'; p++) {
      if (*p == '/' && !out.empty() && out.back() == '/') {
         continue;
      }
      out += *p;
   }
   return dupString(out);
}

bool File_IsFullPath(const char *path)
{
   return path != nullptr && path[0] == '/';
}

char *File_FullPath(const char *path)
{
   std::string text;
   if (path == nullptr || *path == '\0') {
      return File_Cwd(nullptr);
   }
   if (path[0] == '/') {
      text = path;
   } else {
      CStr cwd(File_Cwd(nullptr));
      if (!cwd) {
         return nullptr;
      }
      text = std::string(cwd.get()) + "/" + path;
   }
   char *real = Posix_RealPath(text.c_str());
   if (real != nullptr) {
      return real;
   }

   // Resolve the longest leading directory that exists; keep the rest as text.
   std::string dir;
   std::string base;
   getPathName(text, &dir, &base);
   std::string lead = dir;
   struct stat st;
   while (!lead.empty() && Posix_Stat(lead.c_str(), &st) != 0) {
      size_t slash = lead.rfind('/');
      lead = slash == std::string::npos ? "" : lead.substr(0, slash);
   }
   if (lead.empty()) {
      lead = text[0] == '/' ? "/" : ".";
   }
   CStr leadReal(Posix_RealPath(lead.c_str()));
   if (leadReal) {
      std::string rest = text.size() > lead.size() && text.compare(0, lead.size(), lead) == 0
                             ? text.substr(lead.size())
                             : text;
      return File_PathJoin(leadReal.get(), rest.c_str());
   }
   return File_StripFwdSlashes(text.c_str());
}

bool FilePosixGetParent(char **path)
{
   if (strcmp(*path, "/") == 0) {
      return true;
   }
   std::string dir;
   std::string base;
   getPathName(*path, &dir, &base);
   std::string result;
   if (!dir.empty()) {
      if (base.empty()) {
         std::string dir2;
         getPathName(dir, &dir2, &base);
         result = dir2.empty() ? "/" : dir2;
      } else {
         result = dir;
      }
   } else {
      result = "/";
   }
   free(*path);
   *path = dupString(result);
   return false;
}

bool File_GetParent(char **path)
{
   return FilePosixGetParent(path);
}

char *File_ReplaceExtension(const char *path, const char *newExtension, uint32_t count, ...)
{
   std::string p = path;
   size_t slash = p.rfind('/');
   size_t dot = p.rfind('.');
   if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
      return dupString(p + newExtension);
   }
   if (count == 0) {
      return dupString(p.substr(0, dot) + newExtension);
   }
   std::string ext = p.substr(dot);
   bool match = false;
   va_list ap;
   va_start(ap, count);
   for (uint32_t i = 0; i < count; i++) {
      const char *candidate = va_arg(ap, const char *);
      if (!match && ext == candidate) {
         match = true;
      }
   }
   va_end(ap);
   return dupString(match ? p.substr(0, dot) + newExtension : p + newExtension);
}

char *File_RemoveExtension(const char *path)
{
   std::string p = path;
   size_t slash = p.rfind('/');
   size_t dot = p.rfind('.');
   if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
      return dupString(p);
   }
   return dupString(p.substr(0, dot));
}

char *File_MapPathPrefix(const char *path, const char **oldPrefixes, const char **newPrefixes,
                         size_t count)
{
   std::string p = path;
   for (size_t i = 0; i < count; i++) {
      std::string oldPrefix = stripSlashes(oldPrefixes[i]);
      std::string newPrefix = stripSlashes(newPrefixes[i]);
      if (p.compare(0, oldPrefix.size(), oldPrefix) == 0 &&
          (p.size() == oldPrefix.size() || p[oldPrefix.size()] == '/')) {
         return dupString(newPrefix + p.substr(oldPrefix.size()));
      }
   }
   return nullptr;
}

char *File_PrependToPath(const char *searchPath, const char *elem)
{
   std::string out = std::string(elem) + ";" + searchPath;
   std::string e = elem;
   size_t pos = e.size() + 1;
   while (pos <= out.size()) {
      size_t end = out.find(';', pos);
      if (end == std::string::npos) {
         end = out.size();
      }
      if (out.compare(pos, end - pos, e) == 0 && end - pos == e.size()) {
         if (end == out.size()) {
            out.erase(pos - 1); // the last element: cut it with the ";" before it
         } else {
            out.erase(pos, end - pos + 1);
         }
         break;
      }
      pos = end + 1;
   }
   return dupString(out);
}

bool File_FindFileInSearchPath(const char *file, const char *searchPath, const char *dir,
                               char **result)
{
   std::string f = file;
   std::string candidate = File_IsFullPath(file) ? f : std::string(dir) + "/" + f;
   bool found = candidateExists(candidate);
   if (!found && !File_IsFullPath(file) && f.find('/') == std::string::npos) {
      std::string sp = searchPath != nullptr ? searchPath : "";
      size_t pos = 0;
      while (!found && pos <= sp.size()) {
         size_t end = sp.find(';', pos);
         if (end == std::string::npos) {
            end = sp.size();
         }
         std::string elem = sp.substr(pos, end - pos);
         pos = end + 1;
         if (elem.empty()) {
            continue;
         }
         if (elem[0] == '/') {
            candidate = elem + "/" + f;
         } else if (strcasecmp(elem.c_str(), ".") == 0) {
            candidate = std::string(dir) + "/" + f;
         } else {
            candidate = std::string(dir) + "/" + elem + "/" + f;
         }
         found = candidateExists(candidate);
      }
   }
   if (!found) {
      return false;
   }
   if (result != nullptr) {
      *result = File_FullPath(candidate.c_str());
      return *result != nullptr;
   }
   return true;
}

bool File_IsSubPathOf(const char *base, const char *path)
{
   CStr fullBase(File_FullPath(base));
   CStr fullPath(File_FullPath(path));
   if (!fullBase || !fullPath) {
      return false;
   }
   std::string b = fullBase.get();
   std::string p = fullPath.get();
   if (p.compare(0, b.size(), b) != 0) {
      return false;
   }
   // The path must end, or go on with "/", right after the base (/a/bc is not inside /a/b).
   return p.size() == b.size() || p[b.size()] == '/' || (!b.empty() && b.back() == '/');
}

bool File_ContainSymLink(const char *path)
{
   if (File_IsSymLink(path)) {
      return true;
   }
   std::string dir;
   std::string base;
   getPathName(path, &dir, &base);
   if (!dir.empty() && !base.empty()) {
      return File_ContainSymLink(dir.c_str());
   }
   return false;
}

char *File_ExpandAndCheckDir(const char *dirSpec)
{
   if (dirSpec == nullptr) {
      return nullptr;
   }
   char *edir = Util_ExpandString(dirSpec);
   if (edir == nullptr) {
      return nullptr;
   }
   if (!FileIsWritableDir(edir)) {
      freeKeepErrno(edir);
      return nullptr;
   }
   size_t len = strlen(edir);
   if (len > 0 && edir[len - 1] == '/') {
      edir[len - 1] = '\0';
   }
   return edir;
}

} // extern "C"
