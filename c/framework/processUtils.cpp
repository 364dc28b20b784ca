// Process and text helpers.

#include "ProcessUtils.h"

#include "FileUtils.h"
#include "LogDefault.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <dlfcn.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#ifndef VLK_FRAMEWORK_BUILD_NUMBER
#define VLK_FRAMEWORK_BUILD_NUMBER 0
#endif

uint64_t AtomicIncrement(uint64_t *value)
{
   return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
}

uint64_t AtomicDecrement(uint64_t *value)
{
   return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST);
}

void *AtomicExchangePointer(void **slot, void *newValue)
{
   return __atomic_exchange_n(slot, newValue, __ATOMIC_SEQ_CST);
}

int GetCurrentProcessId()
{
   return int(getpid());
}

uint32_t GetTickCount()
{
   struct timeval now;
   if (gettimeofday(&now, nullptr) != 0) {
      return 0;
   }
   return uint32_t(uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_usec) / 1000);
}

wchar_t *MultiByteToWideStr(const char *text, size_t *length)
{
   static const char kFunction[] = "wchar_t* MultiByteToWideStr(const char*, size_t*)";
   mbstate_t state{};
   const char *source = text != nullptr ? text : "";
   const size_t n = mbsrtowcs(nullptr, &source, 0, &state);
   if (n == size_t(-1)) {
      if (IsLogLevelEnabled(kLogError)) {
         LogDefault(kFunction, kLogError, "Invalid Multi-Byte Sequence!\n");
      }
      return nullptr;
   }
   wchar_t *wide = static_cast<wchar_t *>(calloc(n + 1, sizeof(wchar_t)));
   if (wide == nullptr) {
      if (IsLogLevelEnabled(kLogError)) {
         LogDefault(kFunction, kLogError, "Memory allocation Failed!\n");
      }
      return nullptr;
   }
   state = mbstate_t{};
   source = text != nullptr ? text : "";
   mbsrtowcs(wide, &source, n + 1, &state);
   if (length != nullptr) {
      *length = n;
   }
   return wide;
}

bool WidenBytes(uint16_t *destination, const char *source, size_t count, size_t *bytesWritten)
{
   if (destination == nullptr || source == nullptr) {
      return false;
   }
   for (size_t i = 0; i < count; i++) {
      destination[i] = uint16_t(int16_t(static_cast<signed char>(source[i])));
   }
   if (bytesWritten != nullptr) {
      *bytesWritten = count * 2;
   }
   return true;
}

std::string GetBuildString()
{
   char text[128];
   snprintf(text, sizeof text, "build-%u (%s)", unsigned(VLK_FRAMEWORK_BUILD_NUMBER),
            GetBuildTimestamp().c_str());
   return text;
}

std::string GetVersionString(const void *)
{
   return "version=" + GetBuildString();
}

std::string GetSystemDescription()
{
   struct utsname names;
   if (uname(&names) != 0) {
      return "Linux";
   }
   char text[406];
   snprintf(text, sizeof text, "%s, %s, %s", names.sysname, names.release, names.version);
   return text;
}

std::string GetModuleText(const void *)
{
   return std::string();
}

void *LoadSharedLibrary(const char *path)
{
   return dlopen(path, RTLD_LAZY);
}

uintptr_t MapIdentifier(uintptr_t, uintptr_t id)
{
   return id;
}

namespace ProcessUtils {

std::string GetHomePath(const std::string &relative)
{
   const char *home = getenv("HOME");
   if (home == nullptr) {
      if (IsLogLevelEnabled(kLogError)) {
         LogDefault("static std::string ProcessUtils::GetHomePath(const std::string&)", kLogError,
                    "Home folder not found");
      }
      return std::string();
   }
   return FileUtils::CombinePath(home, relative);
}

} // namespace ProcessUtils
