// The mount-table walk behind File_GetUniqueFileSystemID, with the table's path as a seam.
#pragma once

namespace vlk::file {

// The device holding path according to the mount table at mtabPath; new string or null.
char *blockDeviceFromTable(const char *path, const char *mtabPath);

} // namespace vlk::file
