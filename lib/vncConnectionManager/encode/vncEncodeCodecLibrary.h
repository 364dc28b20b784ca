// A codec library that the video encoders load at run time by file name and share, counted by
// users, under the encode-manager lock ("VNCEncodeManager").
//
// The first user opens the file with global symbols and lazy binding; when that fails and the
// process is not set-user-id or set-group-id, it tries the same file name in the directory of the
// object that holds this code. It then resolves every entry point of the table, in order; one
// missing entry point releases the library again. A file that cannot be opened leaves no user, so
// the next creation tries again.

#pragma once

#include <cstddef>
#include <string>

struct VNCCodecLibraryEntry {
   const char *symbol; // looked up
   const char *shown;  // named in the log when missing
};

// Log formats, each after the caller's prefix; the level is in the name.
struct VNCCodecLibraryMessages {
   const char *infoTryingAlternate; // (file, loader error)
   const char *infoUnavailable;     // (file, loader error)
   const char *infoLoaded;          // (file)
   const char *infoUnloading;       // (file)
   const char *warnMissingSymbol;   // (shown name, loader error)
};

class VNCCodecLibrary {
 public:
   VNCCodecLibrary(const char *file, const VNCCodecLibraryEntry *entries, size_t count,
                   const VNCCodecLibraryMessages &messages);
   VNCCodecLibrary(const VNCCodecLibrary &) = delete;
   VNCCodecLibrary &operator=(const VNCCodecLibrary &) = delete;

   // Counts one more user; true when the library is loaded afterwards (the user must then call
   // release). logPrefix starts every log line.
   bool acquire(const std::string &logPrefix);
   // Drops a user taken by a successful acquire; the last one unloads.
   void release(const std::string &logPrefix);
   // Entry point i of the table; valid while a user holds the library.
   void *entry(size_t i) const { return entries_[i]; }
   // The file name tried first and then in the alternate directory.
   void setFile(const std::string &file);

 private:
   void releaseLocked(const std::string &logPrefix);

   std::string file_;
   const VNCCodecLibraryEntry *table_;
   size_t count_;
   const VNCCodecLibraryMessages &messages_;
   void *handle_ = nullptr;
   int users_ = 0;
   void *entries_[32] = {};
};
