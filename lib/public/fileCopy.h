/*
 * Copying and moving files and trees, and replacing one file by another. Answers are Booleans;
 * a failure posts one localized message (Msg_Append) naming the failed step, keeps errno and
 * leaves what was already done. Every file a copy creates gets mode 0600.
 */
#pragma once

#include "fileIO.h"
#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/* Copies from the source's position to its end, in blocks of 8192 bytes. */
VLK_EXPORT bool File_CopyFromFdToFd(FileIODescriptor *src, FileIODescriptor *dst);

/* Creates dstName (truncating an existing one with overwrite, else exclusively) and copies src
 * into it; on failure the destination is unlinked. */
VLK_EXPORT bool File_CopyFromFd(const char *dstName, bool overwrite, FileIODescriptor *src);

/* File_CopyFromFd of srcName opened read-only. */
VLK_EXPORT bool File_Copy(const char *srcName, const char *dstName, bool overwrite);

/*
 * Copies every entry of srcDir into dstDir (both directories) recursively. Without followLinks a
 * symbolic link is recreated with its text; with it the link's target is copied.
 */
VLK_EXPORT bool File_CopyTree(const char *srcDir, const char *dstDir, bool overwrite,
                              bool followLinks);

/* Renames, else copies with overwrite and unlinks the source; *asRename (optional) tells which. */
VLK_EXPORT bool File_Move(const char *oldFile, const char *newFile, bool *asRename);

/*
 * Renames srcDir to dstDir, else copies the tree (links kept as links; a missing destination is
 * created when its file system has room for the source) and deletes the source.
 */
VLK_EXPORT bool File_MoveTree(const char *srcDir, const char *dstDir, bool overwriteExisting,
                              bool *asMove);

/* Renames newFile over oldFile, giving it oldFile's mode when oldFile exists. */
VLK_EXPORT bool File_Replace(const char *oldFile, const char *newFile);

VLK_EXTERN_C_END
