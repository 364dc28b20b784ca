/*
 * Writing a dictionary back to its file form: the leading comments, the ".encoding" line, the
 * file's other lines in their order (unchanged lines verbatim, changed entries regenerated in
 * place), then new assignments, then the secure part. A value the file encoding cannot hold
 * upgrades the file to UTF-8. Files are replaced atomically through the "~" twin where possible.
 * Every call returns true on success; messages for a person go to the given list.
 */
#pragma once

#include "dictionary.h"
#include "fileIO.h"
#include "msgList.h"
#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/* The file form, NUL-terminated, in *text (new; *size counts the NUL). */
VLK_EXPORT bool Dictionary_WriteToBuffer(Dictionary *dict, bool encrypt, char **text, size_t *size);

/*
 * Writes the file form (encrypted part included) to the file open in fd: into newFD when given
 * and valid, else into a fresh twin, swapped in with FileIO_AtomicUpdate; in place through fd
 * when neither works. On success nothing is marked modified any more.
 */
VLK_EXPORT bool Dictionary_WriteFile(Dictionary *dict, FileIODescriptor *fd,
                                     FileIODescriptor *newFD, MsgList **msgs);

/*
 * Opens (or creates) pathName and writes it; messages go to the thread's pending messages. A new
 * file gets mode 0644, or 0600 when it holds secure entries (in plain or encrypted); an existing
 * one keeps its mode.
 */
VLK_EXPORT bool Dictionary_Write(Dictionary *dict, const char *pathName);
VLK_EXPORT bool Dictionary_WriteSync(Dictionary *dict, const char *pathName);

/*
 * Re-targets the file encoding. False, with nothing changed, when a string value cannot be
 * expressed in it; otherwise every string entry is regenerated at the next write.
 */
VLK_EXPORT bool Dictionary_ChangeEncoding(Dictionary *dict, int32_t encoding);

/* Inserts "#!" + path as the first line; false when the first line already begins with "#!". */
VLK_EXPORT bool Dictionary_SetExecPath(Dictionary *dict, const char *path);

/* Prepends the null-terminated lines (each ending in LF) unless they already start the file. */
VLK_EXPORT void Dictionary_SetFileHeader(const char **lines, Dictionary *dict);

/* Adds the execute bit of each class (owner, group, others) that may read the file. */
VLK_EXPORT bool Dictionary_MakeExecutable(const char *pathName);

/*
 * Util_DeriveFileName of basePath and the string named key (or key "." key2 when key2 is given);
 * null when that value is empty or missing. New string.
 */
VLK_EXPORT char *Dictionary_DeriveFileName(Dictionary *dict, const char *basePath, const char *key,
                                           const char *key2);

/*
 * Copies the whole file open in fd to "<name>-copy-<n>" (n counting the calls of the process),
 * keeping fd's position. Problems are warnings.
 */
VLK_EXPORT void DictionarySaveFileCopy(FileIODescriptor *fd);

VLK_EXTERN_C_END
