// The framework's text helpers: C-string tests and copies, printf-style formatting into buffers
// and strings, trimming, splitting, a small percent escape, the hex dump of the loggers, the short
// function text of log prefixes, conversions between multibyte (current locale), wide and UTF-16
// text, the time, size and level texts of log lines and settings, and registry-style look-ups
// that this platform always answers with "not found". No function keeps state.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace StringUtils {

// Results of the raw conversions.
constexpr int kConvertOk = 0;
constexpr int kConvertNoMemory = 14;
constexpr int kConvertNoTranslation = 1113;

// Appends text through Str_Strcat, which ends the process when buffer, text and terminator do
// not fit in size bytes.
void StrCat(char *buffer, const char *text, size_t size);
// The first place in text where pattern matches ignoring letter case; text itself for a null or
// empty pattern or a null text; null when there is none.
const char *StrStrI(const char *text, const char *pattern);
// Copies at most count characters, up to the first NUL, and always terminates (destination holds
// count + 1 bytes); answers the characters copied. A count of 0 or less gives an empty text.
int StrCopyN(char *destination, const char *source, int count);
// False when either is null; a suffix longer than the text is false.
bool StartsWith(const char *text, const char *prefix, bool caseSensitive);
bool EndsWith(const char *text, const char *suffix, bool caseSensitive);
bool StartsWith(const std::string &text, const std::string &prefix, bool caseSensitive);
bool EndsWith(const std::string &text, const std::string &suffix, bool caseSensitive);
// strtol in base 10 from the first decimal digit (a sign before it is not part of the number);
// 0 when there is no digit.
long GetFirstNumber(const std::string &text);
// Compares "major.minor.patch" numbers (missing parts are 0): -1, 0 or 1.
int CompareVersions(const std::string &a, const std::string &b);
// The index of the first element equal to text; -1 for a null text or no match.
int FindInList(const char *text, const std::vector<std::string> &list, bool caseSensitive);
int FindInList(const std::string &text, const std::vector<std::string> &list, bool caseSensitive);

// vsnprintf into the buffer: the length, size - 1 when the text was cut, a negative error as is.
int FormatToBuffer(char *buffer, int size, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));
int FormatToBuffer(char *buffer, int size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// vswprintf into the buffer: the length, or size - 1 when the text did not fit.
int FormatToBufferW(wchar_t *buffer, int size, const wchar_t *format, va_list args);
int FormatToBufferW(wchar_t *buffer, int size, const wchar_t *format, ...);
// The formatted text, cut at 10,239 characters.
std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Format(std::string &result, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));
// The formatted wide text, cut at 5,119 characters.
std::wstring FormatW(const wchar_t *format, ...);

// The text without leading and trailing white space.
std::string Trim(const std::string &text);
// Appends the pieces between delimiters (empty ones included; an empty text is one empty piece)
// and answers how many were appended.
int Split(const std::string &text, char delimiter, std::vector<std::string> &parts);
// "%" -> "%25", "&" -> "%26", "=" -> "%3D" in place; false for an empty text.
bool Escape(std::string &text);
// "%" and two hexadecimal digits -> that byte, in place; false (text unchanged) for an empty text
// or a "%" without two hexadecimal digits after it.
bool Unescape(std::string &text);
// Decodes every marker followed by two hexadecimal digits (either case) into that byte, into out;
// false when a marker lacks its two digits.
bool DecodeHexEscapes(const std::string &text, char marker, std::string &out);
// Writes the data as lines of indent, "0x%04x: ", bytesPerLine hexadecimal pairs and the
// printable characters; a negative indent leaves the first line unindented and indents the
// others by its absolute value. Cut output ends in "BUFFER TOO SMALL". Answers the characters
// written; 0 for a null buffer, size 0 or less, null data with a length, or indent INT_MIN.
int HexDump(char *buffer, int size, const void *data, int length, int bytesPerLine, int indent);
// "virtual bool A::B::Run(bool)" -> "A::B::Run()"; a text starting with "@" is the rest of it,
// uncut. At most size - 2 characters are copied (a "(" among them still gets its ")"); size
// below 3 gives an empty text.
const char *ShortFunctionName(const char *functionText, char *buffer, int size);
std::string ShortFunctionName(const char *functionText);

// Current-locale conversions; on success *result is calloc'ed (free it), else null.
int ConvertToWide(const char *text, wchar_t **result);
int ConvertToMultiByte(const wchar_t *text, char **result);
// Empty when the conversion fails.
std::wstring ToWide(const std::string &text);
std::string ToNarrow(const std::wstring &text);
// One wide character per 16-bit unit (surrogates are not combined), then ToNarrow.
std::string Utf16ToNarrow(const std::u16string &text);
// ToWide, then one 16-bit unit per wide character (its low 16 bits).
std::u16string NarrowToUtf16(const std::string &text);

// Time texts: "%04d-%02d-%02d%c%02d:%02d:%02d.%03d%s", "T" and "Z" for UTC, a blank and nothing
// for local time; cut to size - 1. 0 (and an empty buffer) when the clock cannot be read.
int GetTimestamp(char *buffer, int size, bool utc);
std::string GetTimestampString(bool utc);
// The local zone as "%Z (UTC %z)".
std::wstring GetTimeZoneText();
// A compact duration: "250ms", "1.500s", "1:01:01", "2 days 0:00:00.000".
std::string FormatDuration(int precision, double seconds);
// Bytes with binary units: "999B", "1.5KB", "5.00GB".
std::string FormatByteSize(int precision, double bytes);
// A size setting such as "10MB" or "1.5kb" (K to P, 1024-based, needs the "B"); the number alone
// otherwise. Saturates at the int64 (or int32) range.
int64_t ParseSize(const char *text);
int64_t ParseSize(const std::string &text);
int32_t ParseSize32(const char *text);
int32_t ParseSize32(const std::string &text);
// "always" 0 .. "never" 7, ignoring case; otherwise defaultLevel when below 8, else 3.
int GetLogLevel(const char *name, unsigned defaultLevel);
int GetLogLevel(const std::string &name, unsigned defaultLevel);

// Registry-style look-ups: a root key name, backslash-separated key names and the value name.
// The Alt members choose among three paths by the current session type (0 the first, 1 the
// second, -1 the third, any other none). Every member answers "not found" on this platform.
void SetRegistrySessionType(int32_t sessionType);
int32_t GetRegistrySessionType();
// The path the session type chooses, null for none.
const std::string *SelectAltPath(int32_t sessionType, const std::string &first,
                                 const std::string &second, const std::string &none);
bool RegReadString(const std::string &path, std::string &value);
bool RegReadString(const std::wstring &path, std::wstring &value);
bool RegReadStringAlt(const std::string &first, const std::string &second, const std::string &none,
                      std::string &value);
bool RegReadStringAt(int root, const std::string &path, std::string &value);
std::string RegGetString(const std::string &path);
std::wstring RegGetString(const std::wstring &path);
std::string RegGetStringAlt(const std::string &first, const std::string &second,
                            const std::string &none);
std::string RegGetStringAt(int root, const std::string &path);
uint32_t RegGetNumber(const std::string &path);

} // namespace StringUtils
