// Path parts, without file-system access, for narrow, wide and UTF-16 paths.

#include "FileUtils.h"

namespace {

// Splits and joins paths as plain text; one set of templates serves std::string, std::wstring and
// std::u16string through thin overloads. Only '/' counts as a separator, so a narrow path with
// backslashes has to go through NormalizePath first. DirName and FileName both cut at the last
// slash: "a/b.txt" gives "a" and "b.txt", while a bare "b.txt" has the folder ".".
template <class S> S DirName(const S &path)
{
   using C = typename S::value_type;
   const size_t slash = path.rfind(C('/'));
   if (slash == S::npos) {
      return S(1, C('.'));
   }
   if (slash == 0) {
      return S(1, C('/'));
   }
   // "C:/x" keeps its drive root.
   if (slash == 2 && path[1] == C(':')) {
      return path.substr(0, 3);
   }
   return path.substr(0, slash);
}

template <class S> S FileName(const S &path)
{
   const size_t slash = path.rfind(typename S::value_type('/'));
   return slash == S::npos ? path : path.substr(slash + 1);
}

// Cuts at the last dot of the file name only, so "a.d/x.tar.gz" gives "x.tar" and ".rc" gives an
// empty string.
template <class S> S BaseName(const S &path)
{
   const S name = FileName(path);
   const size_t dot = name.rfind(typename S::value_type('.'));
   return dot == S::npos ? name : name.substr(0, dot);
}

template <class S> S Extension(const S &path)
{
   using C = typename S::value_type;
   const size_t dot = path.rfind(C('.'));
   const size_t slash = path.rfind(C('/'));
   // A dot before the last slash belongs to a folder: "a.d/x" has no extension.
   if (dot == S::npos || (slash != S::npos && dot < slash)) {
      return S();
   }
   return path.substr(dot + 1);
}

template <class S> S Combine(const S &folder, const S &name)
{
   using C = typename S::value_type;
   if (folder.empty()) {
      return name;
   }
   S joined = folder;
   // A folder that already ends in a slash, such as "/", gets no second one.
   if (joined.back() != C('/')) {
      joined += C('/');
   }
   return joined + name;
}

} // namespace

namespace FileUtils {

std::string GetDirName(const std::string &path)
{
   return DirName(path);
}

std::string GetFileName(const std::string &path)
{
   return FileName(path);
}

std::string GetBaseName(const std::string &path)
{
   return BaseName(path);
}

std::string GetExtension(const std::string &path)
{
   return Extension(path);
}

std::string CombinePath(const std::string &folder, const std::string &name)
{
   return Combine(folder, name);
}

void NormalizePath(std::string &path)
{
   for (char &c : path) {
      if (c == '\\') {
         c = '/';
      }
   }
   // One trailing slash is removed, but the root "/" stays because the size must exceed 1.
   if (path.size() > 1 && path.back() == '/') {
      path.pop_back();
   }
}

std::wstring GetDirName(const std::wstring &path)
{
   return DirName(path);
}

std::wstring GetFileName(const std::wstring &path)
{
   return FileName(path);
}

std::wstring GetBaseName(const std::wstring &path)
{
   return BaseName(path);
}

std::wstring GetExtension(const std::wstring &path)
{
   return Extension(path);
}

std::wstring CombinePath(const std::wstring &folder, const std::wstring &name)
{
   return Combine(folder, name);
}

std::u16string GetDirName(const std::u16string &path)
{
   return DirName(path);
}

std::u16string GetFileName(const std::u16string &path)
{
   return FileName(path);
}

std::u16string CombinePath(const std::u16string &folder, const std::u16string &name)
{
   return Combine(folder, name);
}

} // namespace FileUtils
