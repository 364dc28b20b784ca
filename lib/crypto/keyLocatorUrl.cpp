// The one-line text form of key locators: "velkor:key/" followed by the locator tree.

#include "keyLocatorInt.h"

#include "../misc/hexDigit.h"
#include "cryptoInt.h"
#include "cryptoText.h"

#include "base64.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <openssl/crypto.h>
#include <strings.h>

namespace {

constexpr const char kPrefix[] = "velkor:key";
constexpr const char kAbsent[] = "<VELKOR-NULL>";
constexpr const char kEmpty[] = "<VELKOR-EMPTYSTRING>";
constexpr int kMaxDepth = 32;

const char *const kTypeNames[] = {"null", "rawkey", "phrase", "ldap", "script",
                                  "role", "fqid",   "list",   "pair"};
const char *const kRoleNames[] = {"obfuscation", "adminIdent", "adminRecovery", "server"};

struct Cleansed {
   std::string s;
   ~Cleansed() { OPENSSL_cleanse(&s[0], s.size()); }
};

bool isAlnum(unsigned char c)
{
   return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

void putField(std::string &out, const char *p, size_t n)
{
   static const char kDigits[] = "0123456789abcdef";
   for (size_t i = 0; i < n; i++) {
      auto c = static_cast<unsigned char>(p[i]);
      if (isAlnum(c)) {
         out += char(c);
      } else {
         out += '%';
         out += kDigits[c >> 4];
         out += kDigits[c & 15];
      }
   }
}

void putText(std::string &out, const char *s)
{
   if (s == nullptr) {
      out += kAbsent;
   } else if (*s == '\0') {
      out += kEmpty;
   } else {
      putField(out, s, strlen(s));
   }
}

KeyLocError exportNode(std::string &out, const KeyLocator *loc, int depth);

KeyLocError exportIndirect(std::string &out, const KeyLocator *loc)
{
   const KeyLocatorIndirect &ind = loc->indirect;
   putText(out, ind.uniqueId);
   out += '/';
   switch (loc->type) {
   case KEYLOCATOR_TYPE_PHRASE:
      putText(out, ind.phrase.params);
      break;
   case KEYLOCATOR_TYPE_LDAP:
      putText(out, ind.ldap.first);
      out += '/';
      putText(out, ind.ldap.second);
      out += '/';
      out += std::to_string(ind.ldap.port);
      out += ind.ldap.flag ? "/TRUE/" : "/FALSE/";
      putText(out, ind.ldap.third);
      break;
   case KEYLOCATOR_TYPE_SCRIPT:
      putText(out, ind.script.script);
      out += '/';
      // Reading adds a terminating NUL to the data; a trailing NUL is not written, so a
      // locator that was read writes back to the same text.
      if (ind.script.data == nullptr) {
         out += kAbsent;
      } else {
         size_t n = ind.script.dataLen;
         if (n > 0 && ind.script.data[n - 1] == 0) {
            n--;
         }
         if (n == 0) {
            out += kEmpty;
         } else {
            putField(out, reinterpret_cast<const char *>(ind.script.data), n);
         }
      }
      break;
   case KEYLOCATOR_TYPE_ROLE:
      putText(out, ind.role.role >= 0 && ind.role.role < 4 ? kRoleNames[ind.role.role] : nullptr);
      break;
   default:
      putText(out, ind.fqid.first);
      out += '/';
      putText(out, ind.fqid.second);
      break;
   }
   return KEYLOC_SUCCESS;
}

KeyLocError exportNode(std::string &out, const KeyLocator *loc, int depth)
{
   if (loc->type < KEYLOCATOR_TYPE_NULL || loc->type > KEYLOCATOR_TYPE_PAIR || depth > kMaxDepth) {
      return KEYLOC_BAD_URL_ELEMENT;
   }
   out += kTypeNames[loc->type - 1];
   out += '/';
   switch (loc->type) {
   case KEYLOCATOR_TYPE_NULL:
      putField(out, kEmpty, strlen(kEmpty));
      return KEYLOC_SUCCESS;
   case KEYLOCATOR_TYPE_RAWKEY: {
      std::string password = keyLocatorExportPassword();
      char *text = nullptr;
      size_t len = 0;
      CryptoError err = CryptoKey_Export(loc->key, password.c_str(), &text, &len);
      OPENSSL_cleanse(&password[0], password.size());
      if (err != CRYPTO_ERROR_SUCCESS) {
         return KEYLOC_CRYPTO;
      }
      putField(out, text, len);
      Crypto_Free(text, len);
      return KEYLOC_SUCCESS;
   }
   case KEYLOCATOR_TYPE_LIST: {
      out += '(';
      for (const KeyLocator *c = loc->first; c != nullptr; c = c->next) {
         if (c != loc->first) {
            out += ',';
         }
         KeyLocError err = exportNode(out, c, depth + 1);
         if (err != KEYLOC_SUCCESS) {
            return err;
         }
      }
      out += ')';
      return KEYLOC_SUCCESS;
   }
   case KEYLOCATOR_TYPE_PAIR: {
      if (loc->pair.locker == nullptr) {
         return KEYLOC_BAD_URL_ELEMENT;
      }
      out += '(';
      KeyLocError err = exportNode(out, loc->pair.locker, depth + 1);
      if (err != KEYLOC_SUCCESS) {
         return err;
      }
      out += ',';
      putText(out, CryptoKeyedHash_ToString(loc->pair.keyedHash));
      out += ',';
      char *b64 = nullptr;
      if (!Base64_EasyEncode(loc->pair.data, loc->pair.dataLen, &b64)) {
         return KEYLOC_MEM;
      }
      putText(out, b64);
      free(b64);
      out += ')';
      return KEYLOC_SUCCESS;
   }
   default:
      return exportIndirect(out, loc);
   }
}

// A decoded field: absent, or present (possibly empty).
struct Field {
   bool present = false;
   Cleansed text;
};

class Parser {
 public:
   explicit Parser(const char *text) : p_(text) {}

   // Reads one field up to "/", ",", "(", ")" or the end; false when it is malformed.
   bool field(Field &f)
   {
      const char *start = p_;
      std::string &out = f.text.s;
      while (*p_ != '\0' && *p_ != '/' && *p_ != ',' && *p_ != '(' && *p_ != ')') {
         if (*p_ == '%') {
            int hi = vlk::hexDigitValue(p_[1]);
            int lo = hi >= 0 ? vlk::hexDigitValue(p_[2]) : -1;
            if (lo < 0) {
               return false;
            }
            out += char(hi << 4 | lo);
            p_ += 3;
         } else {
            out += *p_++;
         }
      }
      if (p_ == start) {
         return false;
      }
      f.present = true;
      if (strcasecmp(out.c_str(), kAbsent) == 0) {
         f.present = false;
         out.clear();
      } else if (strcasecmp(out.c_str(), kEmpty) == 0) {
         out.clear();
      }
      return out.find('\0') == std::string::npos;
   }

   bool eat(char c)
   {
      if (*p_ != c) {
         return false;
      }
      p_++;
      return true;
   }

   bool atEnd() const { return *p_ == '\0'; }

   KeyLocError locator(KeyLocator **out, int depth)
   {
      *out = nullptr;
      if (depth > kMaxDepth) {
         return KEYLOC_INVALID_EXPORT;
      }
      const char *nameStart = p_;
      while (*p_ != '\0' && *p_ != '/') {
         p_++;
      }
      std::string name(nameStart, size_t(p_ - nameStart));
      int type = 0;
      for (int i = 0; i < 9; i++) {
         if (strcasecmp(name.c_str(), kTypeNames[i]) == 0) {
            type = i + 1;
         }
      }
      if (type == 0 || !eat('/')) {
         return KEYLOC_INVALID_EXPORT;
      }
      KeyLocator *loc = keyLocatorNew(KeyLocatorType(type));
      if (loc == nullptr) {
         return KEYLOC_MEM;
      }
      KeyLocError err = body(loc, depth);
      if (err != KEYLOC_SUCCESS) {
         KeyLocator_Destroy(loc);
         return err;
      }
      *out = loc;
      return KEYLOC_SUCCESS;
   }

 private:
   static char *dupField(const Field &f) { return f.present ? strdup(f.text.s.c_str()) : nullptr; }

   KeyLocError body(KeyLocator *loc, int depth)
   {
      switch (loc->type) {
      case KEYLOCATOR_TYPE_NULL: {
         Field f;
         return field(f) && f.present && f.text.s.empty() ? KEYLOC_SUCCESS : KEYLOC_INVALID_EXPORT;
      }
      case KEYLOCATOR_TYPE_RAWKEY: {
         Field f;
         if (!field(f) || !f.present) {
            return KEYLOC_INVALID_EXPORT;
         }
         std::string password = keyLocatorExportPassword();
         CryptoError err =
             CryptoKey_Import(f.text.s.c_str(), f.text.s.size(), password.c_str(), &loc->key);
         OPENSSL_cleanse(&password[0], password.size());
         return err == CRYPTO_ERROR_SUCCESS ? KEYLOC_SUCCESS : KEYLOC_CRYPTO;
      }
      case KEYLOCATOR_TYPE_LIST:
         return list(loc, depth);
      case KEYLOCATOR_TYPE_PAIR:
         return pair(loc, depth);
      default:
         return indirect(loc);
      }
   }

   KeyLocError list(KeyLocator *loc, int depth)
   {
      if (!eat('(')) {
         return KEYLOC_INVALID_EXPORT;
      }
      if (eat(')')) {
         return KEYLOC_SUCCESS;
      }
      for (;;) {
         KeyLocator *child = nullptr;
         KeyLocError err = locator(&child, depth + 1);
         if (err != KEYLOC_SUCCESS) {
            return err;
         }
         KeyLocator_ListAddLast(loc, child);
         if (eat(')')) {
            return KEYLOC_SUCCESS;
         }
         if (!eat(',')) {
            return KEYLOC_INVALID_EXPORT;
         }
      }
   }

   KeyLocError pair(KeyLocator *loc, int depth)
   {
      if (!eat('(')) {
         return KEYLOC_INVALID_EXPORT;
      }
      KeyLocError err = locator(&loc->pair.locker, depth + 1);
      if (err != KEYLOC_SUCCESS) {
         return err;
      }
      Field hashName, data;
      if (!eat(',') || !field(hashName) || !hashName.present || !eat(',') || !field(data) ||
          !data.present || !eat(')') ||
          CryptoKeyedHash_FromString(hashName.text.s.c_str(), &loc->pair.keyedHash) !=
              CRYPTO_ERROR_SUCCESS ||
          !Base64_EasyDecode(data.text.s.c_str(), &loc->pair.data, &loc->pair.dataLen)) {
         return KEYLOC_INVALID_EXPORT;
      }
      return KEYLOC_SUCCESS;
   }

   KeyLocError indirect(KeyLocator *loc)
   {
      KeyLocatorIndirect &ind = loc->indirect;
      Field id;
      if (!field(id) || (!id.present && loc->type != KEYLOCATOR_TYPE_FQID) || !eat('/')) {
         return KEYLOC_INVALID_EXPORT;
      }
      ind.uniqueId = dupField(id);
      Field a, b, c, d, e;
      switch (loc->type) {
      case KEYLOCATOR_TYPE_PHRASE:
         if (!field(a) || !a.present) {
            return KEYLOC_INVALID_EXPORT;
         }
         ind.phrase.params = dupField(a);
         break;
      case KEYLOCATOR_TYPE_LDAP: {
         if (!field(a) || !eat('/') || !field(b) || !eat('/') || !field(c) || !c.present ||
             !eat('/') || !field(d) || !d.present || !eat('/') || !field(e) || !e.present) {
            return KEYLOC_INVALID_EXPORT;
         }
         const std::string &port = c.text.s;
         if (port.empty() || port.size() > 10 ||
             port.find_first_not_of("0123456789") != std::string::npos ||
             std::stoull(port) > UINT32_MAX) {
            return KEYLOC_INVALID_EXPORT;
         }
         if (d.text.s != "TRUE" && d.text.s != "FALSE") {
            return KEYLOC_INVALID_EXPORT;
         }
         ind.ldap.first = dupField(a);
         ind.ldap.second = dupField(b);
         ind.ldap.port = uint32_t(std::stoull(port));
         ind.ldap.flag = d.text.s == "TRUE";
         ind.ldap.third = dupField(e);
         break;
      }
      case KEYLOCATOR_TYPE_SCRIPT:
         if (!field(a) || !a.present || !eat('/') || !field(b) || !b.present) {
            return KEYLOC_INVALID_EXPORT;
         }
         ind.script.script = dupField(a);
         ind.script.data = reinterpret_cast<uint8_t *>(dupField(b));
         ind.script.dataLen = b.text.s.size() + 1;
         break;
      case KEYLOCATOR_TYPE_ROLE: {
         if (!field(a) || !a.present) {
            return KEYLOC_INVALID_EXPORT;
         }
         int role = -1;
         for (int i = 0; i < 4; i++) {
            if (a.text.s == kRoleNames[i]) {
               role = i;
            }
         }
         if (role < 0) {
            return KEYLOC_INVALID_EXPORT;
         }
         ind.role.role = role;
         break;
      }
      default:
         if (!field(a) || !eat('/') || !field(b) || !b.present) {
            return KEYLOC_INVALID_EXPORT;
         }
         ind.fqid.first = dupField(a);
         ind.fqid.second = dupField(b);
         break;
      }
      return KEYLOC_SUCCESS;
   }

   const char *p_;
};

} // namespace

extern "C" {

KeyLocError KeyLocator_Export(const KeyLocator *loc, char **text)
{
   *text = nullptr;
   Cleansed out;
   out.s = kPrefix;
   out.s += '/';
   KeyLocError err = exportNode(out.s, loc, 0);
   if (err != KEYLOC_SUCCESS) {
      return err;
   }
   *text = static_cast<char *>(malloc(out.s.size() + 1));
   if (*text == nullptr) {
      return KEYLOC_MEM;
   }
   memcpy(*text, out.s.c_str(), out.s.size() + 1);
   return KEYLOC_SUCCESS;
}

KeyLocError KeyLocator_Import(const char *text, KeyLocator **out)
{
   *out = nullptr;
   size_t prefixLen = sizeof kPrefix - 1;
   if (text == nullptr || strncmp(text, kPrefix, prefixLen) != 0 || text[prefixLen] != '/') {
      return KEYLOC_INVALID_EXPORT;
   }
   Parser parser(text + prefixLen + 1);
   KeyLocator *loc = nullptr;
   KeyLocError err = parser.locator(&loc, 0);
   if (err != KEYLOC_SUCCESS) {
      return err;
   }
   // The top-level terminator is "/"; nothing may follow it.
   parser.eat('/');
   if (!parser.atEnd()) {
      KeyLocator_Destroy(loc);
      return KEYLOC_INVALID_EXPORT;
   }
   *out = loc;
   return KEYLOC_SUCCESS;
}

} // extern "C"
