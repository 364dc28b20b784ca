/*
 * Message formats: printf-style formats whose directives may name their argument by position
 * ("%2$s"), the collection of a variable argument list into a self-contained typed argument
 * array, a flattened position-independent form of that array, and formatting of text from a
 * format and an array. Messages are recorded with their arguments and formatted later, possibly
 * from a translated format.
 */
#pragma once

#include "vlkBase.h"

#include <stdarg.h>
#include <wchar.h>

VLK_EXTERN_C_BEGIN

/* Argument kinds. */
#define MsgFmtKindNone 0     /* a position that no directive used */
#define MsgFmtKindInt32 1    /* d i o u x X without a 64-bit length; c; C */
#define MsgFmtKindInt64 2    /* d i o u x X with l ll L q j z Z t I I64 */
#define MsgFmtKindPtr32 3    /* never collected; %p accepts it */
#define MsgFmtKindPtr 4      /* p */
#define MsgFmtKindDouble 5   /* a A e E f F g G */
#define MsgFmtKindString8 6  /* s: an owned UTF-8 copy */
#define MsgFmtKindString16 7 /* never collected; handled as a wide string */
#define MsgFmtKindWide 8     /* S, ls: an owned copy of 32-bit units */
#define MsgFmtKindErrno 9    /* s whose pointer is an Err_Errno2String text */

/* errorOrigin of a MsgFmtKindErrno argument. */
#define MsgFmtErrorPosix 1
#define MsgFmtErrorWin32 2

/*
 * One argument; arrays are contiguous and indexed by position minus one. A record is 32 bytes:
 * kind, 4 reserved bytes, the value, errorOrigin, errorNumber, localizedText.
 */
typedef struct MsgFmtArgument {
   int32_t kind;
   int32_t reserved;
   union {
      int32_t signed32;
      int64_t signed64;
      uint32_t ptr32;
      void *ptr;
      double float64;
      char *string8;
      wchar_t *wide; /* kinds 7 and 8: 32-bit units ending in a 0 unit */
   } v;
   int32_t errorOrigin;  /* kind 9 only */
   uint32_t errorNumber; /* kind 9 only */
   char *localizedText;  /* null except while a translation is being formatted */
} MsgFmtArgument;

/*
 * Parser callbacks. A literal callback gets a piece of text to copy as it is; a specifier
 * callback gets the position digits and the specifier text after "%" and after any "N$", up to
 * and including the conversion character. A negative result stops the parse and is returned.
 */
typedef int MsgFmtLitFunc(void *clientData, const char *lit, int litLen);
typedef int MsgFmtSpecFunc(void *clientData, const char *pos, unsigned int posLen, const char *type,
                           unsigned int typeLen);

/*
 * Walks a printf-style format. The first directive fixes the mode (positional "%N$..." or
 * sequential); every later one must keep it. In sequential mode the position passed is the
 * running directive count as decimal digits. "%%" passes one "%" as literal text; "*" is refused.
 * Returns 0; -2 for a malformed format; the first negative callback result otherwise.
 * litFunc may be null.
 */
VLK_EXPORT int MsgFmt_Parse(MsgFmtLitFunc *litFunc, MsgFmtSpecFunc *specFunc, void *clientData,
                            const char *in);

/*
 * Walks a message-file format: "%N" names argument N (N from 1), optionally followed by a printf
 * specifier between two "!"; without one the specifier is "s". "%" and any other character
 * passes that character as literal text. "%0" stops the process. Same results as MsgFmt_Parse.
 */
VLK_EXPORT int MsgFmt_ParseWin32(MsgFmtLitFunc *litFunc, MsgFmtSpecFunc *specFunc, void *clientData,
                                 const char *in);

/* Flag bits of MsgFmt_ParseSpec. */
#define MsgFmtFlagAlt 1u    /* "#" */
#define MsgFmtFlagZero 2u   /* "0" */
#define MsgFmtFlagLeft 4u   /* "-" */
#define MsgFmtFlagSpace 8u  /* " " */
#define MsgFmtFlagPlus 16u  /* "+" */
#define MsgFmtFlagQuote 32u /* "'" */

/*
 * Splits one directive as given to a specifier callback. position 1 to INT32_MAX; width and
 * precision -1 when absent; lengthMod normalised to one character ("hh" H, "h", "l", "ll" "q"
 * "I64" L, "L", "j", "t", "z", "Z" and "I" z, none or "I32" '\0'). Returns 0, or -2 when malformed.
 */
VLK_EXPORT int MsgFmt_ParseSpec(const char *pos, unsigned int posLen, const char *type,
                                unsigned int typeLen, int *position, int *flags, int *width,
                                int *precision, char *lengthMod, char *conversion);

/*
 * Collects the arguments that fmt names from va into a new array (free with MsgFmt_FreeArgs).
 * Strings are copied (at most the precision's bytes when one is given). True on success with
 * *args and *numArgs set (*args null for none); false with *error a new text naming the fault
 * (free() it). A null args frees the array before returning; numArgs and error may be null.
 */
VLK_EXPORT bool MsgFmt_GetArgs(const char *fmt, va_list va, MsgFmtArgument **args, int *numArgs,
                               char **error);

/*
 * As MsgFmt_GetArgs, but the array, the string copies and any error text are placed in buf
 * (bufSize bytes, 8-byte aligned) and nothing is allocated. On success *bufSize becomes the bytes
 * used. On failure the error text is truncated to the buffer (null when it has no room).
 */
VLK_EXPORT bool MsgFmt_GetArgsWithBuf(const char *fmt, va_list va, MsgFmtArgument **args,
                                      int *numArgs, char **error, void *buf, size_t *bufSize);

/* Frees the strings of kinds 6 to 9 and the array; a null array is ignored. */
VLK_EXPORT void MsgFmt_FreeArgs(MsgFmtArgument *args, int numArgs);

/*
 * A deep copy (strings duplicated), or null when memory runs out (nothing leaks). Wide-string
 * arguments cannot be copied and stop the process.
 */
VLK_EXPORT MsgFmtArgument *MsgFmt_CopyArgs(const MsgFmtArgument *args, int numArgs);

/*
 * Makes an array built by MsgFmt_GetArgsWithBuf position independent: the low 32 bits of every
 * string argument's value become the string's byte offset from the array start (0 for null).
 */
VLK_EXPORT void MsgFmt_SwizzleArgs(MsgFmtArgument *args, int numArgs);

/*
 * The string of argument index of a swizzled array lying in a block that ends at bufEnd. Returns
 * 0 with *str set (null for offset 0) when the string lies after the array, before bufEnd and is
 * terminated (by a zero byte, or an aligned zero unit for wide strings) before bufEnd; -1 with
 * *str null otherwise, and for arguments that are not strings.
 */
VLK_EXPORT int MsgFmt_GetSwizzledString(const MsgFmtArgument *args, int numArgs, int index,
                                        const void *bufEnd, const void **str);

/*
 * Turns the offsets of a swizzled array back into pointers in place. 0 when all were valid; -1
 * when any was not (those become null).
 */
VLK_EXPORT int MsgFmt_UnswizzleArgs(MsgFmtArgument *args, int numArgs, void *bufEnd);

/*
 * Formats fmt with the arguments into buf: at most size - 1 bytes and a NUL (nothing for size 0),
 * cut byte-wise. Returns the length of the complete text, or -1 when a directive names a position
 * beyond numArgs, an argument's kind does not fit its conversion, or for %n and %L floats.
 */
VLK_EXPORT int MsgFmt_Snprintf(char *buf, size_t size, const char *fmt, const MsgFmtArgument *args,
                               int numArgs);

/* As MsgFmt_Snprintf into a new text (free() it); its length goes to *length. Null on failure. */
VLK_EXPORT char *MsgFmt_Asprintf(size_t *length, const char *fmt, const MsgFmtArgument *args,
                                 int numArgs);

VLK_EXTERN_C_END
