/*
 * Turns a certificate into a login name by way of a text map file. certMapUser checks its
 * arguments and the mapper, then certMapCommonName takes the first common name that certGetInfo
 * gathers and passes it to certFindInMapFile. That reads the file line by line and lets
 * certParseMapLine decide whether a line yields a user; the first that does ends the search.
 * Failure at any stage comes back as an empty optional or list, and no state is kept between
 * calls.
 */
#include "certMap.h"

#include "agentLog.h"

#include <openssl/err.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Null counts as blank, so callers need no separate null test. The cast matters because isspace is
// undefined for negative char values.
bool blank(const char *text)
{
   if (text == nullptr) {
      return true;
   }
   for (; *text != '\0'; text++) {
      if (!isspace(static_cast<unsigned char>(*text))) {
         return false;
      }
   }
   return true;
}

// Takes the oldest entry off OpenSSL's error queue, so a second call reports the next one.
const char *cryptoError()
{
   return ERR_reason_error_string(ERR_get_error());
}

// Lets unique_ptr close the map file on every return path; it does not call the deleter for a null
// pointer.
struct FileCloser {
   void operator()(FILE *f) const { fclose(f); }
};

} // namespace

// With name alice and separator "->", the line alice -> "bob" has its arrow at 6, begin moves from
// 8 past the blank and the quote to 10, end drops from 14 to 13, and the result is bob.
std::optional<std::string> certParseMapLine(std::string_view line, std::string_view name,
                                            std::string_view separator)
{
   if (name.empty() || separator.empty()) {
      return std::nullopt;
   }
   const size_t at = line.find(name);
   if (at == std::string_view::npos) {
      return std::nullopt;
   }
   const size_t arrow = line.find(separator, at + name.size());
   if (arrow == std::string_view::npos) {
      return std::nullopt;
   }
   size_t begin = arrow + separator.size();
   // Stopping at the newline keeps an empty right-hand side from running on into text after it.
   while (begin < line.size() && line[begin] != '\n' &&
          isspace(static_cast<unsigned char>(line[begin]))) {
      begin++;
   }
   if (begin < line.size() && line[begin] == '"') {
      begin++;
   }
   size_t end = line.find('\n', begin);
   if (end == std::string_view::npos) {
      end = line.size();
   }
   if (end > begin && line[end - 1] == '"') {
      end--;
   }
   // Nothing is left when the right-hand side is empty or a lone quote, and the line then counts
   // as no match.
   if (end <= begin) {
      return std::nullopt;
   }
   return std::string(line.substr(begin, end - begin));
}

std::optional<std::string> certFindInMapFile(const char *path, std::string_view name)
{
   if (blank(path) || name.empty()) {
      LogError("Failed to find in map file for invalid parameter\n");
      return std::nullopt;
   }
   std::unique_ptr<FILE, FileCloser> file(fopen(path, "re"));
   if (file == nullptr) {
      const int error = errno;
      LogError("Failed to open map file %s for error: %s\n", path, strerror(error));
      return std::nullopt;
   }
   // Room for 1023 characters, the newline and the terminating NUL. A line of 1024 characters
   // fills the buffer without its newline, which is how it is recognised as too long.
   char buffer[kMapLineMax + 2];
   unsigned lineNumber = 0;
   bool rest = false; // inside a line longer than the limit
   while (fgets(buffer, sizeof buffer, file.get()) != nullptr) {
      const size_t n = strlen(buffer);
      const bool whole = n > 0 && buffer[n - 1] == '\n';
      // Drops the remaining pieces of an overlong line up to its newline, so that its tail is not
      // parsed as a line of its own. These pieces do not advance lineNumber.
      if (rest) {
         rest = !whole;
         continue;
      }
      lineNumber++;
      if (!whole && n > kMapLineMax) {
         LogError("Map file %s: line %u is longer than %zu characters, skipped\n", path, lineNumber,
                  kMapLineMax);
         rest = true;
         continue;
      }
      auto user = certParseMapLine(std::string_view(buffer, n), name, kMapSeparator);
      if (user) {
         return user;
      }
   }
   return std::nullopt;
}

std::vector<std::string> certGetInfo(X509 *cert, int type)
{
   std::vector<std::string> names;
   if (cert == nullptr) {
      LogError("Null certificate provided\n");
      return names;
   }
   if (type != kCertInfoCommonNames) {
      LogError("Invalid info type requested: %d\n", type);
      return names;
   }
   X509_NAME *subject = X509_get_subject_name(cert);
   if (subject == nullptr) {
      LogError("Certificate has no subject\n");
      return names;
   }
   int position = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
   if (position < 0) {
      LogError("Certificate has no UniqueID\n");
      return names;
   }
   // Passing the last position back in resumes the search after it; a negative result means there
   // are no more common names.
   while (position >= 0 && names.size() < kCertMaxCommonNames) {
      X509_NAME_ENTRY *entry = X509_NAME_get_entry(subject, position);
      if (entry == nullptr) {
         LogError("X509_get_name_entry() failed: %s\n", cryptoError());
         break;
      }
      ASN1_STRING *data = X509_NAME_ENTRY_get_data(entry);
      if (data == nullptr) {
         LogError("X509_NAME_ENTRY_get_data() failed: %s\n", cryptoError());
         break;
      }
      unsigned char *utf8 = nullptr;
      const int n = ASN1_STRING_to_UTF8(&utf8, data);
      if (n < 0) {
         LogError("ASN1_STRING_to_UTF8() failed: %s\n", cryptoError());
         break;
      }
      // The string copies the converted bytes, so the buffer OpenSSL allocated can be freed at
      // once. The entry and its data still belong to the certificate and are not freed.
      names.emplace_back(reinterpret_cast<char *>(utf8), static_cast<size_t>(n));
      OPENSSL_free(utf8);
      LogInfo("%s = [%s]\n", "CN", names.back().c_str());
      position = X509_NAME_get_index_by_NID(subject, NID_commonName, position);
   }
   return names;
}

std::optional<std::string> certMapCommonName(X509 *cert, const char *mapFile)
{
   const std::vector<std::string> names = certGetInfo(cert, kCertInfoCommonNames);
   // Also covers a first entry that could not be read, which leaves the list empty, so names[0]
   // below exists.
   if (names.empty()) {
      LogError("Failed to get cert info\n");
      return std::nullopt;
   }
   LogInfo("Trying to map CN entry '%s'\n", names[0].c_str());
   auto user = certFindInMapFile(mapFile, names[0]);
   if (user) {
      LogInfo("Certificate maps to user '%s'\n", user->c_str());
   } else {
      LogError("Failed to map user %s in map file\n", names[0].c_str());
   }
   return user;
}

std::optional<std::string> certMapUser(X509 *cert, const char *mapper, const char *mapFile)
{
   if (cert == nullptr || blank(mapFile) || blank(mapper)) {
      LogError("Failed to find user for invalid cert/mapper\n");
      return std::nullopt;
   }
   if (strcmp(mapper, kCertMapper) != 0) {
      LogError("Unsupported mapper: %s\n", mapper);
      return std::nullopt;
   }
   return certMapCommonName(cert, mapFile);
}
