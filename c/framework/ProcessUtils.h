// Small process and text helpers of the framework: atomic counters and pointer exchange, process
// identity, a millisecond wall clock, multibyte to wide text, the user's home path, the build and
// system texts of the logger's start-up lines, and loading a shared library.
#pragma once

#include "threadId.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Sequentially consistent; answer the new value.
uint64_t AtomicIncrement(uint64_t *value);
uint64_t AtomicDecrement(uint64_t *value);
// Stores newValue and answers the previous value.
void *AtomicExchangePointer(void **slot, void *newValue);

int GetCurrentProcessId();
// Wall-clock milliseconds (seconds * 1000 + microseconds / 1000) in 32 bits; 0 when the clock
// cannot be read.
uint32_t GetTickCount();

// A new wide text (free it) converted in the current locale, its length stored through length
// when given; null, with an ERROR line, for an invalid sequence or no memory.
wchar_t *MultiByteToWideStr(const char *text, size_t *length);
// Each source byte, sign-extended, as one 16-bit unit; false for a null pointer.
bool WidenBytes(uint16_t *destination, const char *source, size_t count, size_t *bytesWritten);

// The build date and time, "Mmm dd yyyy hh:mm:ss".
std::string GetBuildTimestamp();
// "build-<number> (<timestamp>)".
std::string GetBuildString();
// "version=" and the build string.
std::string GetVersionString(const void *ignored = nullptr);
// "<name>, <release>, <version>" of uname, or "Linux".
std::string GetSystemDescription();
// The module text of the start-up lines: empty here.
std::string GetModuleText(const void *ignored = nullptr);
// dlopen with lazy binding; null on failure.
void *LoadSharedLibrary(const char *path);
// The identity mapping through which the RPC manager passes its identifiers.
uintptr_t MapIdentifier(uintptr_t context, uintptr_t id);

namespace ProcessUtils {
// $HOME joined with relative (one "/" between); empty, with an ERROR line, without HOME.
std::string GetHomePath(const std::string &relative);
} // namespace ProcessUtils
