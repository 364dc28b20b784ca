// Whole-text number readers of the relay: decimal, hexadecimal after 0x/0X or octal after a
// leading 0, as strtoul/strtol read them (leading blanks and a sign included). They fail when
// characters remain after the number or when the value does not fit.
#pragma once

#include <cstdint>
#include <string>

bool parseUnsigned(const char *text, uint64_t &value);
bool parseUnsigned(const std::string &text, uint64_t &value);

bool parseSigned(const char *text, int64_t &value);
bool parseSigned(const std::string &text, int64_t &value);
