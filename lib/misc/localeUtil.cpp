// The user's locale, interface language and localized error texts.

#include "localeUtil.h"
#include "err.h"
#include "log.h"
#include "util.h"

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

// Finds the user's locale and maps it to an interface language code, and produces error texts in
// the user's language. LocaleGetLocaleForCategory asks the C library, consulting the environment
// when the process still runs in the default locale; the language and numeric lookups both build
// on it, and the language lookup then searches kLanguages. Locale_Errno2LocalString works with a
// locale object of its own instead and leaves the process locale alone. The strings returned are
// heap copies that the caller frees.
struct LanguageEntry {
   const char *code;
   const char *locale;
};

// Searched in order; a bare language matches the first locale that begins with it.
constexpr LanguageEntry kLanguages[] = {
    {"de", "de_AT"}, {"de", "de_BE"}, {"de", "de_CH"},    {"de", "de_DE"},    {"de", "de_LI"},
    {"de", "de_LU"}, {"es", "es_AR"}, {"es", "es_BO"},    {"es", "es_CL"},    {"es", "es_CO"},
    {"es", "es_CR"}, {"es", "es_CU"}, {"es", "es_DO"},    {"es", "es_EC"},    {"es", "es_ES"},
    {"es", "es_GT"}, {"es", "es_HN"}, {"es", "es_MX"},    {"es", "es_NI"},    {"es", "es_PA"},
    {"es", "es_PE"}, {"es", "es_PR"}, {"es", "es_PY"},    {"es", "es_SV"},    {"es", "es_US"},
    {"es", "es_UY"}, {"es", "es_VE"}, {"fr", "fr_BE"},    {"fr", "fr_CA"},    {"fr", "fr_CH"},
    {"fr", "fr_FR"}, {"fr", "fr_LU"}, {"it", "it_CH"},    {"it", "it_IT"},    {"ja", "ja_JP"},
    {"ko", "ko_KR"}, {"nl", "nl_AW"}, {"nl", "nl_BE"},    {"nl", "nl_NL"},    {"pt_BR", "pt_BR"},
    {"ru", "ru_RU"}, {"ru", "ru_UA"}, {"zh_CN", "zh_CN"}, {"zh_TW", "zh_TW"},
};

std::atomic<bool> errnoLocaleLogged{false};

bool isDefaultLocale(const char *name)
{
   return strcmp(name, "C") == 0 || strcmp(name, "POSIX") == 0;
}

// Exactly len characters of the name against the entry: an entry shorter than len never
// matches, a longer one matches when it begins with them.
bool matchesExactly(const char *name, size_t len, const char *entry)
{
   // For "de_AT" (5 characters) the entry "de" ends too early and fails while "de_AT" matches; for
   // "pt" the longer entry "pt_BR" matches.
   return strncasecmp(name, entry, len) == 0;
}

} // namespace

extern "C" {

// Returns null when the locale cannot be read, or when the environment gives the default locale
// too. While the environment is consulted the locale changes for the whole process, other threads
// included, until it is put back.
char *LocaleGetLocaleForCategory(int category)
{
   const char *current = setlocale(category, nullptr);
   if (current == nullptr) {
      Log("LOCALE cannot get initial locale for category %d.\n", category);
      return nullptr;
   }
   if (!isDefaultLocale(current)) {
      return Util_SafeStrdup(current);
   }
   // Still the default locale: ask what the environment would give, then put it back.
   std::string saved = current;
   const char *fromEnv = setlocale(category, "");
   char *result = nullptr;
   if (fromEnv == nullptr) {
      Log("LOCALE cannot set default locale for category %d.\n", category);
   } else if (!isDefaultLocale(fromEnv)) {
      // Copied before the restoring call, because a later setlocale may overwrite the string
      // returned by an earlier one.
      result = Util_SafeStrdup(fromEnv);
   }
   setlocale(category, saved.c_str());
   return result;
}

char *Locale_GetUserLanguage(void)
{
   char *name = LocaleGetLocaleForCategory(LC_MESSAGES);
   if (name == nullptr) {
      return nullptr;
   }
   const char *dot = strchr(name, '.');
   // The encoding suffix is left out of the comparison: "de_AT.UTF-8" is matched as "de_AT" and
   // yields "de".
   size_t len = dot != nullptr ? static_cast<size_t>(dot - name) : strlen(name);
   const char *code = nullptr;
   for (const LanguageEntry &e : kLanguages) {
      if (matchesExactly(name, len, e.code) || matchesExactly(name, len, e.locale)) {
         code = e.code;
         break;
      }
   }
   Log("LOCALE %s -> %s\n", name, code != nullptr ? code : "NULL");
   free(name);
   // A language absent from the table gives null, for example "en_US"; the caller must handle that
   // as well as an unreadable locale.
   return code != nullptr ? Util_SafeStrdup(code) : nullptr;
}

char *Locale_GetUserNumericLocale(void)
{
   return LocaleGetLocaleForCategory(LC_NUMERIC);
}

char *Locale_Errno2LocalString(int errorNumber)
{
   // The exchange lets one caller through even when several threads arrive together, so these
   // diagnostics are logged once per process.
   if (!errnoLocaleLogged.exchange(true)) {
      const char *all = setlocale(LC_ALL, nullptr);
      const char *lcAll = getenv("LC_ALL");
      const char *lang = getenv("LANG");
      Log("%s: \"%s\" locale found. LC_ALL=%s, LANG=%s\n", __FUNCTION__,
          all != nullptr ? all : "(null)", lcAll != nullptr ? lcAll : "(null)",
          lang != nullptr ? lang : "(null)");
      const char *messages = setlocale(LC_MESSAGES, nullptr);
      Log("%s: locale(LC_ALL)=%s locale(LC_MESSAGES)=%s\n", __FUNCTION__,
          all != nullptr ? all : "(null)", messages != nullptr ? messages : "(null)");
   }
   locale_t loc = newlocale(LC_MESSAGES_MASK, "", static_cast<locale_t>(0));
   if (loc != static_cast<locale_t>(0)) {
      // The text may belong to the locale object, so it is copied before freelocale.
      const char *text = strerror_l(errorNumber, loc);
      char *copy = text != nullptr ? Util_SafeStrdup(text) : nullptr;
      freelocale(loc);
      if (copy != nullptr) {
         return copy;
      }
   }
   // Reached when the environment's locale cannot be created or yields no text.
   return Util_SafeStrdup(Err_Errno2String(errorNumber));
}

} // extern "C"
