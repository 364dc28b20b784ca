// Shared pieces of the code-set conversion engines. Every routine appends its output to a
// std::string and leaves it at its former length on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vlk::codeset {

// The four zero bytes that terminate every returned buffer, whatever its code-unit width.
constexpr size_t kTerminatorBytes = 4;

// Moves out into a new malloc'ed buffer followed by four zero bytes.
void toNewBuffer(const std::string &out, char **bufOut, size_t *sizeOut);

// Appends the 1- to 4-byte UTF-8 form of a code point up to U+10FFFF.
void appendUtf8(std::string &out, uint32_t codePoint);

// Appends the UTF-16LE form (one unit, or a surrogate pair above U+FFFF) of a code point up to
// U+10FFFF.
void appendUtf16le(std::string &out, uint32_t codePoint);

// Panics with NOT_IMPLEMENTED for flags other than 0, 1 and 2.
void checkFlags(unsigned int flags);

// Whether conversions run on ICU.
bool useIcu();

// The fallback engine: iconv, with the substitute and skip flags carried on past bad input.
bool oldGenericToGeneric(const char *codeIn, const char *bufIn, size_t sizeIn, const char *codeOut,
                         unsigned int flags, std::string &out);
bool oldUtf16leToUtf8(const char *bufIn, size_t sizeIn, std::string &out);
bool oldUtf16beToUtf8(const char *bufIn, size_t sizeIn, std::string &out);
bool oldUtf8ToUtf16le(const char *bufIn, size_t sizeIn, std::string &out);
bool oldAsciiToUtf8(const char *bufIn, size_t sizeIn, unsigned int flags, std::string &out);
bool oldUtf8ToAscii(const char *bufIn, size_t sizeIn, unsigned int flags, std::string &out);

// The engine chosen by useIcu().
bool genericToGeneric(const char *codeIn, const char *bufIn, size_t sizeIn, const char *codeOut,
                      unsigned int flags, std::string &out);

} // namespace vlk::codeset
