// Numbered backups: the shifting and the renumbering forms of File_Rotate.

#include "fileRotate.h"
#include "err.h"
#include "file.h"
#include "fileInt.h"
#include "log.h"
#include "str.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using vlk::file::dupString;

namespace {

using vlk::file::CStr;

// Splits at the last "." of the last component: base and extension (with its ".").
void splitExtension(const std::string &path, std::string *base, std::string *ext)
{
   size_t slash = path.rfind('/');
   size_t start = slash == std::string::npos ? 0 : slash + 1;
   size_t dot = path.rfind('.');
   if (dot == std::string::npos || dot < start) {
      *base = path;
      ext->clear();
   } else {
      *base = path.substr(0, dot);
      *ext = path.substr(dot);
   }
}

std::string shiftedName(const std::string &base, int number, const std::string &ext)
{
   CStr s(Str_SafeAsprintf(nullptr, "%s-%d%s", base.c_str(), number, ext.c_str()));
   return s.get();
}

std::string renumberedName(const std::string &dir, const std::string &baseName, uint32_t number,
                           const std::string &ext)
{
   CStr s(
       Str_SafeAsprintf(nullptr, "%s/%s-%u%s", dir.c_str(), baseName.c_str(), number, ext.c_str()));
   return s.get();
}

void rotateByRename(const char *fileName, int keep, char **newName)
{
   std::string base;
   std::string ext;
   splitExtension(fileName, &base, &ext);

   std::string dst;
   for (int i = keep - 1; i >= -1; i--) {
      std::string src = i == -1 ? std::string(fileName) : shiftedName(base, i, ext);
      if (i == keep - 1) {
         int err = FileDeletion(src.c_str(), false);
         if (err != 0 && err != ENOENT) {
            Log("FILE: %s: failed to remove %s: %s\n", "FileRotateByRename", src.c_str(),
                Err_Errno2String(err));
         }
         errno = err;
      } else {
         int err = File_Rename(src.c_str(), dst.c_str());
         if (err != 0 && err != ENOENT) {
            Log("FILE: %s: rename of %s -> %s failed: %s\n", "FileRotateByRename", src.c_str(),
                dst.c_str(), Err_Errno2String(err));
         }
         if (err == 0 && i == -1 && newName != nullptr) {
            *newName = dupString(dst);
         }
         errno = err;
      }
      dst = src;
   }
}

// The number of a backup entry "baseName-<n>ext", n from 1 without leading zeros.
bool backupNumber(const std::string &entry, const std::string &baseName, const std::string &ext,
                  uint32_t *number)
{
   if (entry.size() < baseName.size() + ext.size() + 2 ||
       entry.compare(0, baseName.size(), baseName) != 0 || entry[baseName.size()] != '-' ||
       entry.compare(entry.size() - ext.size(), ext.size(), ext) != 0) {
      return false;
   }
   size_t first = baseName.size() + 1;
   size_t end = entry.size() - ext.size();
   if (entry[first] < '1' || entry[first] > '9') {
      return false;
   }
   std::string digits = entry.substr(first, end - first);
   if (digits.find_first_not_of("0123456789") != std::string::npos) {
      return false;
   }
   errno = 0;
   char *stop = nullptr;
   unsigned long long value = strtoull(digits.c_str(), &stop, 10);
   if (errno != 0 || *stop != '\0' || value > UINT32_MAX) {
      return false;
   }
   *number = static_cast<uint32_t>(value);
   return true;
}

void rotateByRenumber(const char *fileName, int keep, char **newName)
{
   std::string base;
   std::string ext;
   splitExtension(fileName, &base, &ext);

   CStr full(File_FullPath(base.c_str()));
   if (!full) {
      Log("FILE: %s: failed to get full path for '%s'.\n", "FileRotateByRenumber", base.c_str());
      return;
   }
   char *d = nullptr;
   char *b = nullptr;
   File_GetPathName(full.get(), &d, &b);
   CStr dirOwner(d);
   CStr baseOwner(b);
   std::string dir = d[0] == '\0' ? "/" : d;
   std::string baseName = b;
   if (baseName.empty()) {
      Log("FILE: %s: failed to get base name for path '%s'.\n", "FileRotateByRenumber", full.get());
      return;
   }
   char **names = nullptr;
   int count = File_ListDirectory(dir.c_str(), &names);
   if (count < 0) {
      Log("FILE: %s: failed to read the directory '%s'.\n", "FileRotateByRenumber", dir.c_str());
      return;
   }
   std::vector<uint32_t> numbers;
   for (int i = 0; i < count; i++) {
      uint32_t n;
      if (backupNumber(names[i], baseName, ext, &n)) {
         numbers.push_back(n);
      }
      free(names[i]);
   }
   free(names);
   std::sort(numbers.begin(), numbers.end());

   uint32_t next;
   if (!numbers.empty() && numbers.back() == UINT32_MAX) {
      for (size_t j = 0; j < numbers.size(); j++) {
         uint32_t to = static_cast<uint32_t>(j + 1);
         if (numbers[j] != to) {
            std::string src = renumberedName(dir, baseName, numbers[j], ext);
            std::string dst = renumberedName(dir, baseName, to, ext);
            int err = File_Rename(src.c_str(), dst.c_str());
            if (err != 0) {
               Log("FILE: %s: rename of %s -> %s failed: %s\n", "FileRotateByRenumber", src.c_str(),
                   dst.c_str(), Err_Errno2String(err));
            }
            errno = err;
         }
         numbers[j] = to;
      }
      next = static_cast<uint32_t>(numbers.size() + 1);
   } else {
      next = numbers.empty() ? 1 : numbers.back() + 1;
   }

   std::string target = renumberedName(dir, baseName, next, ext);
   int err = File_Rename(fileName, target.c_str());
   if (err != 0 && err != ENOENT) {
      Log("FILE: %s: rename of %s -> %s failed: %s\n", "FileRotateByRenumber", fileName,
          target.c_str(), Err_Errno2String(err));
   }
   if (err == 0 && newName != nullptr) {
      *newName = dupString(target);
   }
   errno = err;

   size_t found = numbers.size();
   if (keep >= 0 && found >= static_cast<size_t>(keep)) {
      size_t remove = std::min(found, found - static_cast<size_t>(keep) + 1);
      for (size_t j = 0; j < remove; j++) {
         std::string victim = renumberedName(dir, baseName, numbers[j], ext);
         int derr = FileDeletion(victim.c_str(), false);
         if (derr != 0) {
            Log("FILE: %s: failed to remove %s: %s\n", "FileRotateByRenumber", victim.c_str(),
                Err_Errno2String(derr));
         }
         errno = derr;
      }
   }
}

} // namespace

void File_Rotate(const char *fileName, int keep, bool renumber, char **newName)
{
   if (newName != nullptr) {
      *newName = nullptr;
   }
   if (fileName == nullptr || keep < 0) {
      return;
   }
   if (renumber) {
      rotateByRenumber(fileName, keep, newName);
   } else {
      rotateByRename(fileName, keep, newName);
   }
}
