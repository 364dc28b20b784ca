/*
 * Numbered backups of a file. The name splits at the last "." of its last path component into a
 * base and an extension ("/var/log/app.log": "/var/log/app" and ".log"; none: extension "").
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/*
 * Moves fileName out of the way and keeps at most keep backups (keep below 0: nothing happens).
 * Shifting (renumber false): base-0.ext is the newest backup and every older one moves up by one;
 * keep 0 just deletes the file. Renumbering: the file becomes base-<highest+1>.ext and the backups
 * with the smallest numbers are deleted. *newName (newName may be null) gets the file's new name,
 * or null when it was not moved. Never fails as a whole: each failed step is logged and errno
 * is left at the last step's value.
 */
VLK_EXPORT void File_Rotate(const char *fileName, int keep, bool renumber, char **newName);

VLK_EXTERN_C_END
