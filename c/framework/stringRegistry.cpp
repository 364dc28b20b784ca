// Registry-style look-ups: this platform has no system registry, so every value is "not found";
// only the choice among alternative paths is real.

#include "StringUtils.h"

#include <atomic>

namespace StringUtils {

namespace {

std::atomic<int32_t> gSessionType{-1};

bool LookUp(const std::string &)
{
   return false;
}

} // namespace

void SetRegistrySessionType(int32_t sessionType)
{
   gSessionType.store(sessionType);
}

int32_t GetRegistrySessionType()
{
   return gSessionType.load();
}

const std::string *SelectAltPath(int32_t sessionType, const std::string &first,
                                 const std::string &second, const std::string &none)
{
   switch (sessionType) {
   case 0:
      return &first;
   case 1:
      return &second;
   case -1:
      return &none;
   default:
      return nullptr;
   }
}

bool RegReadString(const std::string &path, std::string &value)
{
   value.clear();
   return LookUp(path);
}

bool RegReadString(const std::wstring &, std::wstring &value)
{
   value.clear();
   return false;
}

bool RegReadStringAlt(const std::string &first, const std::string &second, const std::string &none,
                      std::string &value)
{
   value.clear();
   const std::string *path = SelectAltPath(GetRegistrySessionType(), first, second, none);
   return path != nullptr && LookUp(*path);
}

bool RegReadStringAt(int, const std::string &path, std::string &value)
{
   value.clear();
   return LookUp(path);
}

std::string RegGetString(const std::string &path)
{
   std::string value;
   RegReadString(path, value);
   return value;
}

std::wstring RegGetString(const std::wstring &path)
{
   std::wstring value;
   RegReadString(path, value);
   return value;
}

std::string RegGetStringAlt(const std::string &first, const std::string &second,
                            const std::string &none)
{
   std::string value;
   RegReadStringAlt(first, second, none, value);
   return value;
}

std::string RegGetStringAt(int root, const std::string &path)
{
   std::string value;
   RegReadStringAt(root, path, value);
   return value;
}

uint32_t RegGetNumber(const std::string &path)
{
   LookUp(path);
   return 0;
}

} // namespace StringUtils
