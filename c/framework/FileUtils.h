// The framework's file-system helpers, the per-user temp folder of the log files and the small
// file object through which the log file writer writes. Paths are UTF-8 text; the path-part
// helpers also exist for wide and UTF-16 text. Nothing throws: results are bool.
#pragma once

#include "RCObject.h"
#include "frameworkTypes.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

// stat (following links) of a path whose length with its NUL is at most 255: type 0 exists, 1 is
// a regular file, 2 is a directory; false for anything else or a longer path.
bool GetFileAttributes(const char *path, size_t length, int type);

namespace FileUtils {

bool FileExists(const std::string &path);
bool IsFile(const std::string &path);
bool IsFolder(const std::string &path);
// stat size; size may be null.
bool GetFileSize(const std::string &path, uint64_t *size);
bool GetModificationTime(const std::string &path, time_t *time);
// Bytes available to unprivileged users on the path's file system.
bool GetFreeSpace(const std::string &path, uint64_t *bytes);
// Creates (or with truncate empties) the file with mode 0640.
bool CreateFile(const std::string &path, bool truncate);
// Creates the folder with mode 0700; true when the folder exists afterwards.
bool CreateFolder(const std::string &path);
// unlink or rmdir; error gets errno (0 on success); a path already gone counts as deleted.
bool DeleteFile(const std::string &path, int *error);
bool DeleteFolder(const std::string &path, int *error);
// The whole file appended to content (emptied first); with a null content only tests that the
// file opens.
bool ReadFile(const std::string &path, std::string *content, bool binary);
// "$TMPDIR/velkor-$USER" (TMPDIR, else TMP, else TEMP, else /tmp; USER, else "default"),
// created mode 0700 when missing. An existing one must be a real directory (not a link) owned by
// the caller; its mode becomes 0700.
bool GetVelkorUserTempPath(std::string &path);
// A second log folder for a mode this system never enters: always false.
bool GetAlternateLogFolder(std::string &path);

// Path parts, without file-system access ("/" separates, "." starts an extension).
std::string GetDirName(const std::string &path);
std::string GetFileName(const std::string &path);
std::string GetBaseName(const std::string &path);
std::string GetExtension(const std::string &path);
// The folder, a "/" unless it ends with one, and the name; the name alone for an empty folder.
std::string CombinePath(const std::string &folder, const std::string &name);
// "\" becomes "/"; one trailing "/" goes (not from "/" itself).
void NormalizePath(std::string &path);
std::wstring GetDirName(const std::wstring &path);
std::wstring GetFileName(const std::wstring &path);
std::wstring GetBaseName(const std::wstring &path);
std::wstring GetExtension(const std::wstring &path);
std::wstring CombinePath(const std::wstring &folder, const std::wstring &name);
std::u16string GetDirName(const std::u16string &path);
std::u16string GetFileName(const std::u16string &path);
std::u16string CombinePath(const std::u16string &folder, const std::u16string &name);

// One file of the log file writer: an absolute path and a stdio stream.
class VMFile : public RCObject {
 public:
   VMFile() = default;
   explicit VMFile(const std::string &absolutePath) : path_(absolutePath) {}
   ~VMFile() override { Close(); }
   VMFile(const VMFile &) = delete;
   VMFile &operator=(const VMFile &) = delete;

   // Opens an existing regular file with fopen's mode (never creates one); the second argument
   // is ignored.
   Bool Open(const char *mode, bool unused);
   bool Close();
   // Writes the text; false when not open.
   bool Write(const char *text);
   bool Flush();
   Bool SetAbsPath(const std::string &path);
   Bool GetAbsPath(std::string &path);
   std::string GetDirName() const;
   std::string GetFileName() const;
   std::string GetBaseName() const;
   std::string GetExtension() const;
   bool Exists() const;
   bool Delete();
   // The stream's position while open (the size for an appending stream), else the file's size.
   bool GetSize(uint64_t *size);
   bool IsOpen() const { return stream_ != nullptr; }

 private:
   std::string path_;
   FILE *stream_ = nullptr;
};

} // namespace FileUtils
