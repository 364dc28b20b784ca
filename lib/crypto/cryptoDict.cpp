// The escaped name=value dictionary in which keys and wrapped data are stored.

#include "../misc/hexDigit.h"
#include "cryptoInt.h"
#include "cryptoText.h"

#include "base64.h"
#include "log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <openssl/crypto.h>

namespace {

// std::string whose storage is scrubbed before it is released.
struct SecretString {
   std::string s;
   SecretString() = default;
   explicit SecretString(std::string v) : s(std::move(v)) {}
   // Declaring the copy operations suppresses the implicit moves. When the entry vector grows,
   // entries are therefore copied and the old ones wiped by their destructors; a moved-from string
   // would report size 0 and be skipped.
   SecretString(const SecretString &) = default;
   SecretString &operator=(const SecretString &) = default;
   ~SecretString() { OPENSSL_cleanse(&s[0], s.size()); }
};

struct Entry {
   SecretString name;
   SecretString value;
};

// Escapes the separators, the percent sign and bytes outside printable ASCII, so that Import can
// split the text without mistaking data for structure: "a=b" becomes "a%3db". The unsigned char
// keeps bytes above 127 positive for the shift and the index.
void escapeInto(std::string &out, const std::string &in)
{
   static const char kDigits[] = "0123456789abcdef";
   for (unsigned char c : in) {
      if (c < 32 || c > 126 || c == '%' || c == ':' || c == '=') {
         out += '%';
         out += kDigits[c >> 4];
         out += kDigits[c & 15];
      } else {
         out += char(c);
      }
   }
}

// Turns "%41" into "A" (4 << 4 | 1 is 65). A percent sign not followed by two hex digits within n
// is kept as it stands, so malformed text does not fail.
std::string unescape(const char *p, size_t n)
{
   std::string out;
   for (size_t i = 0; i < n; i++) {
      int hi, lo;
      if (p[i] == '%' && i + 2 < n && (hi = vlk::hexDigitValue(p[i + 1])) >= 0 &&
          (lo = vlk::hexDigitValue(p[i + 2])) >= 0) {
         out += char(hi << 4 | lo);
         i += 2;
      } else {
         out += p[i];
      }
   }
   return out;
}

} // namespace

// Entries keep their insertion order, which is also the order of export and iteration. Names are
// unique because CryptoDict_Set replaces an existing entry.
struct CryptoDict {
   // Stays true after the first failed set, so a caller can make many sets and check once with
   // CryptoDict_HadSetError.
   bool hadSetError = false;
   std::vector<Entry> entries;

   // The pointer is good until an entry is added or removed, since either may shift the vector's
   // contents.
   Entry *find(const char *name)
   {
      for (Entry &e : entries) {
         if (e.name.s == name) {
            return &e;
         }
      }
      return nullptr;
   }
};

// Borrows the dictionary, which must outlive the iterator. The position is an index, so it
// survives a reallocation of the entries.
struct CryptoDictIterator {
   const CryptoDict *dict;
   size_t next;
};

extern "C" {

// Marks a missing name by its address, not its content; compare the pointer, as an entry may exist
// with an empty value.
const char CryptoDict_NotFound[1] = "";

CryptoError CryptoDict_Create(CryptoDict **out)
{
   *out = new (std::nothrow) CryptoDict();
   return *out != nullptr ? CRYPTO_ERROR_SUCCESS : CRYPTO_ERROR_NOMEM;
}

void CryptoDict_Free(CryptoDict *dict)
{
   int saved = errno;
   delete dict;
   errno = saved;
}

// Allocation failures are caught here because these functions have C linkage and report errors by
// code. An existing name keeps its position.
CryptoError CryptoDict_Set(CryptoDict *dict, const char *name, const char *value)
{
   try {
      Entry *e = dict->find(name);
      if (e != nullptr) {
         SecretString old(e->value);
         e->value.s = value;
      } else {
         dict->entries.push_back(Entry{SecretString(name), SecretString(value)});
      }
      return CRYPTO_ERROR_SUCCESS;
   } catch (const std::bad_alloc &) {
      dict->hadSetError = true;
      return CRYPTO_ERROR_NOMEM;
   }
}

CryptoError CryptoDict_SetBase64(CryptoDict *dict, const char *name, const uint8_t *bytes,
                                 size_t length)
{
   char *text = nullptr;
   if (!Base64_EasyEncode(bytes, length, &text)) {
      Log("base-64 encoding failed\n");
      dict->hadSetError = true;
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   CryptoError err = CryptoDict_Set(dict, name, text);
   // Wipes the encoded text as well, as it reveals the same data as the bytes.
   Crypto_FreeString(text);
   return err;
}

CryptoError CryptoDict_SetUint32(CryptoDict *dict, const char *name, uint32_t value)
{
   return CryptoDict_Set(dict, name, std::to_string(value).c_str());
}

// Returns the entry's own storage, which the caller must not free or keep across changes to the
// dictionary. The const_cast is there because find is not const; nothing is modified.
const char *CryptoDict_Get(const CryptoDict *dict, const char *name)
{
   Entry *e = const_cast<CryptoDict *>(dict)->find(name);
   return e != nullptr ? e->value.s.c_str() : CryptoDict_NotFound;
}

CryptoError CryptoDict_GetBase64(const CryptoDict *dict, const char *name, uint8_t **bytes,
                                 size_t *length)
{
   *bytes = nullptr;
   *length = 0;
   const char *v = CryptoDict_Get(dict, name);
   if (v == CryptoDict_NotFound) {
      return CRYPTO_ERROR_NAME_NOT_FOUND;
   }
   if (!Base64_EasyDecode(v, bytes, length)) {
      Log("base-64 decoding failed\n");
      *bytes = nullptr;
      *length = 0;
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError CryptoDict_GetUint32(const CryptoDict *dict, const char *name, uint32_t *value)
{
   *value = 0;
   const char *v = CryptoDict_Get(dict, name);
   if (v == CryptoDict_NotFound) {
      return CRYPTO_ERROR_NAME_NOT_FOUND;
   }
   // strtoull would accept a sign and negate the result, so these starts are refused beforehand.
   if (*v == '\0' || *v == '-' || *v == '+' || *v == ' ') {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   char *end = nullptr;
   // strtoull reports overflow through errno alone and does not clear it on success, so it must be
   // reset first.
   errno = 0;
   // Base 0 accepts prefixes: "0x10" gives 16 and "010" gives 8. Trailing characters or a value
   // such as 4294967296 fail, with the output left at 0.
   unsigned long long n = strtoull(v, &end, 0);
   if (errno != 0 || *end != '\0' || n > UINT32_MAX) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   *value = uint32_t(n);
   return CRYPTO_ERROR_SUCCESS;
}

// Removing an unknown name also counts as success.
CryptoError CryptoDict_Unset(CryptoDict *dict, const char *name)
{
   for (auto it = dict->entries.begin(); it != dict->entries.end(); ++it) {
      if (it->name.s == name) {
         dict->entries.erase(it);
         break;
      }
   }
   return CRYPTO_ERROR_SUCCESS;
}

bool CryptoDict_HadSetError(const CryptoDict *dict)
{
   return dict->hadSetError;
}

// Merges into the existing entries, later names overwriting earlier ones, and stops at a NUL byte.
// Both separators are accepted, so "a=1:b=x%3dy" yields a as "1" and b as "x=y". If a set fails,
// the pieces before it remain.
CryptoError CryptoDict_Import(CryptoDict *dict, const char *text, size_t length)
{
   size_t n = strnlen(text, length);
   size_t start = 0;
   while (start < n) {
      size_t end = start;
      while (end < n && text[end] != ':' && text[end] != '\n' && text[end] != '\r') {
         end++;
      }
      // Skips empty pieces, such as the gap between CR and LF or the end after a final newline.
      if (end > start) {
         const char *piece = text + start;
         size_t len = end - start;
         // Splits at the first raw equals sign before unescaping, so escaped ones stay data. A
         // piece without one becomes a name with an empty value.
         const void *eq = memchr(piece, '=', len);
         size_t nameLen = eq != nullptr ? size_t(static_cast<const char *>(eq) - piece) : len;
         SecretString name(unescape(piece, nameLen));
         SecretString value(eq != nullptr ? unescape(piece + nameLen + 1, len - nameLen - 1) : "");
         CryptoError err = CryptoDict_Set(dict, name.s.c_str(), value.s.c_str());
         if (err != CRYPTO_ERROR_SUCCESS) {
            return err;
         }
      }
      start = end + 1;
   }
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError CryptoDict_CreateAndImport(const char *text, size_t length, CryptoDict **out)
{
   CryptoError err = CryptoDict_Create(out);
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoDict_Import(*out, text, length);
      if (err != CRYPTO_ERROR_SUCCESS) {
         CryptoDict_Free(*out);
         *out = nullptr;
      }
   }
   return err;
}

// Gives "a=1:b=2" or, in line mode, one entry per line with a newline after the last as well. The
// length excludes the terminator.
CryptoError CryptoDict_Export(const CryptoDict *dict, bool lineMode, char **text, size_t *length)
{
   *text = nullptr;
   *length = 0;
   try {
      SecretString out;
      for (size_t i = 0; i < dict->entries.size(); i++) {
         if (i > 0 && !lineMode) {
            out.s += ':';
         }
         escapeInto(out.s, dict->entries[i].name.s);
         out.s += '=';
         escapeInto(out.s, dict->entries[i].value.s);
         if (lineMode) {
            out.s += '\n';
         }
      }
      // The caller owns this malloc'ed copy; Crypto_FreeString wipes and frees it.
      char *copy = static_cast<char *>(malloc(out.s.size() + 1));
      if (copy == nullptr) {
         return CRYPTO_ERROR_NOMEM;
      }
      memcpy(copy, out.s.c_str(), out.s.size() + 1);
      *text = copy;
      *length = out.s.size();
      return CRYPTO_ERROR_SUCCESS;
   } catch (const std::bad_alloc &) {
      return CRYPTO_ERROR_NOMEM;
   }
}

CryptoDictIterator *CryptoDictIterator_Create(const CryptoDict *dict)
{
   return new (std::nothrow) CryptoDictIterator{dict, 0};
}

bool CryptoDictIterator_HasNext(const CryptoDictIterator *it)
{
   return it->next < it->dict->entries.size();
}

// The strings belong to the dictionary and must not be freed. At the end both are set to null.
bool CryptoDictIterator_Next(CryptoDictIterator *it, const char **name, const char **value)
{
   if (!CryptoDictIterator_HasNext(it)) {
      *name = nullptr;
      *value = nullptr;
      return false;
   }
   const Entry &e = it->dict->entries[it->next++];
   *name = e.name.s.c_str();
   *value = e.value.s.c_str();
   return true;
}

void CryptoDictIterator_Destroy(CryptoDictIterator *it)
{
   delete it;
}

} // extern "C"
