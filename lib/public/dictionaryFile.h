/*
 * Loading dictionaries from dictionary files, standard input ("-"), open descriptors and memory.
 * Every call returns true on success; messages for a person go to the given list (or, for the
 * forms without a list, to the thread's pending messages). On failure the dictionary keeps what
 * was read before the failing line. The file's ".encoding" line (or a UTF-8 byte-order mark)
 * names its character encoding; values are held in UTF-8.
 */
#pragma once

#include "dictionary.h"
#include "fileIO.h"
#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/* Longest line accepted from a file, in bytes; longer lines are a read error. */
#define DICTIONARY_MAX_LINE_BYTES (1024 * 1024)

/* Clears the dictionary and reads path; default encoding: the current one. */
VLK_EXPORT bool Dictionary_LoadEx(Dictionary *dict, const char *pathName, MsgList **msgs);
/* As Dictionary_LoadEx; messages are appended to the thread's pending messages. */
VLK_EXPORT bool Dictionary_Load(Dictionary *dict, const char *pathName);
/* As Dictionary_LoadEx with UTF-8 as the default encoding. */
VLK_EXPORT bool Dictionary_LoadWithDefaultUtf8(Dictionary *dict, const char *pathName,
                                               MsgList **msgs);
/* Reads path without clearing first. */
VLK_EXPORT bool Dictionary_Append(Dictionary *dict, const char *pathName, MsgList **msgs);
/* Clears and reads an open file from its start; a null descriptor is success. */
VLK_EXPORT bool Dictionary_LoadFile(Dictionary *dict, FileIODescriptor *fd, MsgList **msgs);
VLK_EXPORT bool Dictionary_LoadFileWithEncoding(Dictionary *dict, FileIODescriptor *fd,
                                                int32_t defaultEncoding, MsgList **msgs);
/* Reads a NUL-terminated text (clearing first unless append); null text is success. */
VLK_EXPORT bool Dictionary_LoadFromBufferEx(Dictionary *dict, const char *buffer, bool append,
                                            MsgList **msgs);
VLK_EXPORT bool Dictionary_LoadFromBuffer(Dictionary *dict, const char *buffer, bool append);
VLK_EXPORT bool Dictionary_LoadFromBufferWithDefaultEncoding(Dictionary *dict, const char *buffer,
                                                             bool append, int32_t defaultEncoding);

/* Dictionary_LoadEx, then Dictionary_Unlock with the ring and state when the load succeeded. */
VLK_EXPORT bool Dictionary_LoadAndUnlock(Dictionary *dict, const char *pathName,
                                         const KeySafeUserRing *ring, KeyLocatorState *state,
                                         MsgList **msgs);
/* Dictionary_LoadFile, then Dictionary_Unlock when the load succeeded. */
VLK_EXPORT bool Dictionary_LoadFileAndUnlock(Dictionary *dict, FileIODescriptor *fd,
                                             const KeySafeUserRing *ring, KeyLocatorState *state,
                                             MsgList **msgs);

VLK_EXTERN_C_END
