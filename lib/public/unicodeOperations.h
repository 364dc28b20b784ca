/*
 * Code-point operations on Unicode (UTF-8) strings: substrings, search, comparison, replacement,
 * simple case folding, trimming and joining. Positions and lengths count code points; a negative
 * length means "to the end". Invalid UTF-8 panics with "<function>: invalid UTF8 string @ <ptr>".
 */
#pragma once

#include "unicodeTypes.h"

VLK_EXTERN_C_BEGIN

/* The code points from start (clamped to the length) for length code points. */
VLK_EXPORT char *Unicode_Substr(const char *str, UnicodeIndex start, UnicodeIndex length);
/*
 * The first (last) index in str's range [start, start + length) at which the range of strToFind
 * occurs; -1 when none. An empty string sought is found at start.
 */
VLK_EXPORT UnicodeIndex Unicode_FindSubstrInRange(const char *str, UnicodeIndex strStart,
                                                  UnicodeIndex strLength, const char *strToFind,
                                                  UnicodeIndex strToFindStart,
                                                  UnicodeIndex strToFindLength);
VLK_EXPORT UnicodeIndex Unicode_FindLastSubstrInRange(const char *str, UnicodeIndex strStart,
                                                      UnicodeIndex strLength, const char *strToFind,
                                                      UnicodeIndex strToFindStart,
                                                      UnicodeIndex strToFindLength);
/*
 * -1, 0 or 1 in code-point order of the two ranges, with simple case folding when ignoreCase is
 * set.
 */
VLK_EXPORT int Unicode_CompareRange(const char *str1, UnicodeIndex str1Start,
                                    UnicodeIndex str1Length, const char *str2,
                                    UnicodeIndex str2Start, UnicodeIndex str2Length,
                                    bool ignoreCase);
/* destination with its range [start, start + length) replaced by source's range. */
VLK_EXPORT char *Unicode_ReplaceRange(const char *destination, UnicodeIndex destinationStart,
                                      UnicodeIndex destinationLength, const char *source,
                                      UnicodeIndex sourceStart, UnicodeIndex sourceLength);
/* Every UTF-16 unit through the simple case-folding table. */
VLK_EXPORT char *Unicode_FoldCase(const char *str);
VLK_EXPORT utf16_t UnicodeSimpleCaseFold(utf16_t unit);
/* White space (U+0009-000D, U+0020, U+0085, U+00A0, U+1680, U+180E, U+2000-200A, U+2028, U+2029,
 * U+202F, U+205F, U+3000) dropped from both ends, the left end or the right end. */
VLK_EXPORT char *Unicode_Trim(const char *str);
VLK_EXPORT char *Unicode_TrimLeft(const char *str);
VLK_EXPORT char *Unicode_TrimRight(const char *str);
/* A new string formatted by the runtime's printf engine (Str_Vasprintf); null on failure. */
VLK_EXPORT char *Unicode_Format(const char *fmt, ...) VLK_PRINTF(1, 2);
/* The arguments appended in order up to the null one; null when first is null. */
VLK_EXPORT char *Unicode_Join(const char *first, ...);

VLK_EXTERN_C_END
